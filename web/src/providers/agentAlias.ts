// Which local agent serves a bot, the checked model switch, and who may edit a bot's risk level.
import { invoke } from "../bridge/shell";
import { mainAgentAlias, type AgentSummary } from "./providers";

type Json = any;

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

export const agentsSetModel = (alias: string, providerRef: string) => invoke("agents_set_model", { alias, providerRef });
export const setAgentModel = agentsSetModel;

export const stripPrefix = (id: string | null | undefined) => String(id ?? "").trim().replace(/^harrowen\//, "");

export async function resolveLocalAlias(
  { botId, bindingAgentId }: { botId: unknown; bindingAgentId?: string | null },
  { readIdentity, listAgents }: { readIdentity: () => Promise<Json>; listAgents: () => Promise<AgentSummary[]> },
): Promise<string> {
  const id = String(botId ?? "").trim();
  if (!id) throw new AliasResolutionError("缺少机器人 id，无法定位本地智能体");
  let map: Json = null;
  try {
    map = await readIdentity();
  } catch {
    map = null;
  }
  const hits =
    map && typeof map === "object"
      ? Object.entries(map)
          .filter(([, v]) => v && typeof v === "object" && String((v as Json).bot_id ?? "").trim() === id)
          .map(([k]) => k)
      : [];
  if (hits.length === 1) return hits[0];
  if (hits.length > 1) throw new AliasResolutionError(`bot-identity.json 里有多个本地智能体都指向这个机器人（${hits.join("、")}），无法确定用哪个；先清理重复条目`);
  const fromBinding = stripPrefix(bindingAgentId);
  if (fromBinding) {
    let agents: AgentSummary[] = [];
    try {
      agents = (await listAgents()) ?? [];
    } catch {
      agents = [];
    }
    if (agents.some((a) => a.alias === fromBinding)) return fromBinding;
  }
  throw new AliasResolutionError("找不到本地智能体，绑定可能已失效（重新绑定机器人后再试）");
}

export async function switchAgentModel(
  alias: string,
  providerRef: string,
  { setModel, listAgents }: { setModel: (alias: string, ref: string) => Promise<unknown>; listAgents: () => Promise<{ alias: string; providerRef?: string }[]> },
): Promise<void> {
  await setModel(alias, providerRef);
  const agent = (await listAgents()).find((a) => a.alias === alias);
  if (!agent) throw new SwitchFailedError(`写入后回读不一致：本地找不到智能体「${alias}」`);
  if (agent.providerRef !== providerRef) {
    throw new SwitchFailedError(`写入后回读不一致：目标是「${providerRef}」，读回来是「${agent.providerRef ?? "空"}」。没有生效，不要当成功`);
  }
}

export function isMainBot(botId: unknown, identity: Json, alias = mainAgentAlias): boolean {
  const id = String(botId ?? "").trim();
  if (!id) return false;
  const main = String(identity?.[alias]?.bot_id ?? "").trim();
  return Boolean(main) && main === id;
}

export function canEditBotRisk(botId: string, deviceOf: Record<string, string>, currentDeviceId: string): boolean {
  const d = deviceOf[botId];
  return d === undefined || d === currentDeviceId;
}
