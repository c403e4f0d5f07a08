// The page's careful layer over the gateway's agents and model providers: wrappers,
// the bot-to-agent lookup, the model switch proven by read-back, and plain texts.
import { invoke } from "../shell/shell";
import { errorText } from "../lib/errorText";
import { mainAgentAlias } from "./providers";
import type { AgentSummary, ProviderSummary } from "../shell/command-results";
export type { AgentSummary, ProviderSummary };

export const NOT_THIS_MACHINE = "非本机";

export interface ProviderInput {
  model: string;
  baseUrl?: string;
  apiKey: string;
  contextWindow?: number;
  maxTokens?: number;
}

export const agentsSetModel = (alias: string, providerRef: string) =>
  invoke("agents_set_model", { alias, providerRef });
export const providerCreate = (kind: string, alias: string, input: ProviderInput) =>
  invoke("provider_create", { kind, alias, input });
export const providerUpdate = (
  reference: string,
  input: Partial<Pick<ProviderInput, "model" | "baseUrl" | "apiKey">>,
) => invoke("provider_update", { reference, input });
export const providerDelete = (reference: string) => invoke("provider_delete", { reference });
export const setAgentModel = (alias: string, providerRef: string) => agentsSetModel(alias, providerRef);

export class AliasResolutionError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "AliasResolutionError";
  }
}

export class SwitchFailedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SwitchFailedError";
  }
}

const replaceAll = (text: string, part: string) => text.split(part).join("***");

export function redactSecret(text: string, secret: string | null | undefined): string {
  if (!text || !secret || secret.length < 4) return text;
  let out = replaceAll(text, secret);
  for (const part of [secret.slice(0, 8), secret.slice(-8)]) if (part.length >= 4) out = replaceAll(out, part);
  return out;
}

export const stripPrefix = (agentId: unknown) =>
  String(agentId ?? "")
    .trim()
    .replace(/^harrowen\//, "");

export async function resolveLocalAlias(
  { botId, bindingAgentId }: { botId: unknown; bindingAgentId?: unknown },
  { readIdentity, listAgents }: { readIdentity: () => Promise<unknown>; listAgents: () => Promise<AgentSummary[]> },
): Promise<string> {
  const id = String(botId ?? "").trim();
  if (!id) throw new AliasResolutionError("缺少机器人 id，无法定位本地智能体");
  let map: Record<string, { bot_id?: unknown } | null> | null = null;
  try {
    map = (await readIdentity()) as typeof map;
  } catch {
    map = null;
  }
  const hits =
    map && typeof map === "object"
      ? Object.keys(map).filter((k) => {
          const entry: unknown = map?.[k];
          return (
            Boolean(entry) &&
            typeof entry === "object" &&
            String((entry as { bot_id?: unknown }).bot_id ?? "").trim() === id
          );
        })
      : [];
  if (hits.length === 1) return hits[0];
  if (hits.length > 1)
    throw new AliasResolutionError(
      `bot-identity.json 里有多个本地智能体都指向这个机器人（${hits.join("、")}），无法确定用哪个；先清理重复条目`,
    );
  const alias = stripPrefix(bindingAgentId);
  if (alias) {
    let agents: AgentSummary[] = [];
    try {
      const list = await listAgents();
      agents = Array.isArray(list) ? list : [];
    } catch {
      agents = [];
    }
    if (agents.some((a) => a?.alias === alias)) return alias;
  }
  throw new AliasResolutionError("找不到本地智能体，绑定可能已失效（重新绑定机器人后再试）");
}

export async function switchAgentModel(
  alias: string,
  providerRef: string,
  {
    setModel,
    listAgents,
  }: { setModel: (alias: string, ref: string) => Promise<unknown>; listAgents: () => Promise<AgentSummary[]> },
): Promise<void> {
  await setModel(alias, providerRef);
  const list = await listAgents();
  const agent = (Array.isArray(list) ? list : []).find((a) => a?.alias === alias);
  if (!agent) throw new SwitchFailedError(`写入后回读不一致：本地找不到智能体「${alias}」`);
  if (agent.providerRef !== providerRef)
    throw new SwitchFailedError(
      `写入后回读不一致：目标是「${providerRef}」，读回来是「${agent.providerRef ?? "空"}」。没有生效，不要当成功`,
    );
}

export function resolveMainAgent(
  list: AgentSummary[] | null | undefined,
): { ok: true; alias: string } | { ok: false; message: string } {
  const agents = Array.isArray(list) ? list : [];
  if (agents.length === 0) return { ok: false, message: "找不到主机器人：还没有任何智能体，先去「机器人」里建一个" };
  if (agents.some((a) => a?.alias === mainAgentAlias)) return { ok: true, alias: mainAgentAlias };
  return {
    ok: false,
    message: `找不到主机器人「${mainAgentAlias}」：它应该由首启自动创建，当前配置里没有。请检查初始化流程是否完成`,
  };
}

export function isMainBot(botId: unknown, identity: unknown, alias: string = mainAgentAlias): boolean {
  const id = String(botId ?? "").trim();
  if (!id) return false;
  const entry = (identity as Record<string, { bot_id?: unknown } | null> | null | undefined)?.[alias];
  const mine = String(entry?.bot_id ?? "").trim();
  return mine !== "" && mine === id;
}

export function canEditBotRisk(
  botId: string,
  deviceOf: Record<string, string | undefined> | Map<string, string>,
  currentDeviceId: string,
): boolean {
  const device = deviceOf instanceof Map ? deviceOf.get(botId) : deviceOf[botId];
  return !device || device === currentDeviceId;
}

export function deriveAlias(modelId: unknown): string {
  const id = String(modelId ?? "")
    .trim()
    .toLowerCase();
  if (!id) throw new Error("模型 id 为空，无法生成别名");
  const alias = id
    .replace(/[^a-z0-9_]+/g, "_")
    .replace(/_+/g, "_")
    .replace(/^_+|_+$/g, "")
    .slice(0, 64)
    .replace(/_+$/, "");
  if (!alias) throw new Error(`模型 id「${String(modelId ?? "").trim()}」里没有可用字符，无法生成别名`);
  return alias;
}

export function buildModelPatch(
  initial: { model?: string | null; baseUrl?: string | null },
  edited: { model?: string; baseUrl?: string; apiKey?: string },
): { model?: string; baseUrl?: string; apiKey?: string } {
  const patch: { model?: string; baseUrl?: string; apiKey?: string } = {};
  const model = (edited.model ?? "").trim();
  const base = (edited.baseUrl ?? "").trim();
  const key = (edited.apiKey ?? "").trim();
  if (model && model !== (initial.model ?? "").trim()) patch.model = model;
  if (base && base !== (initial.baseUrl ?? "").trim()) patch.baseUrl = base;
  if (key) patch.apiKey = key;
  return patch;
}

export function friendlyProviderError(e: unknown): string {
  const text = errorText(e, "");
  const low = text.toLowerCase();
  const has = (...words: string[]) => words.some((w) => low.includes(w.toLowerCase()));
  if (has("已经存在", "already exists")) return "这个模型已经添加过了";
  if (has("没有提供方", "provider-not-found", "not found")) return "这个模型已经不在列表里了，刷新再看";
  if (has("正被这些 agent 使用", "in use", "in_use", "使用中")) {
    const at = text.indexOf("使用");
    const m = at >= 0 ? /^[^：:。]*[：:]\s*([^。]*)/.exec(text.slice(at + 2)) : null;
    const names = m?.[1]?.trim();
    return names
      ? `这个模型正被这些机器人使用：${names}。先给它们换模型，或先删掉这些机器人`
      : "这个模型正被机器人使用，先换掉再删";
  }
  if (has("no map-keyed/list section")) return "这个厂商的配置段还不支持，换一个厂商试试";
  if (has("invalid character", "must start with", "must not contain"))
    return "模型名里有不能用作别名的字符，换个模型试试";
  if (!text.trim() || text === "[object Object]")
    return "操作失败，但没拿到具体原因。刷新后再试一次；还不行就把这个操作告诉我们";
  return text;
}
