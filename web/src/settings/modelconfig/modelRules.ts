// Rules of the model configuration section, apart from its views.
import { errorText } from "../../auth/login";
import {
  redactSecret,
  resolveMainAgent,
  deriveAlias,
  type AgentSummary,
  type ProviderInput,
  type ProviderSummary,
} from "../../providers/models";

import { SECRET_MASK } from "../mask";

export const MASK = SECRET_MASK;
export const MAX_VIDEO_MODELS = 10;

export interface CatalogueModel {
  id: string;
  name?: string;
  kind?: string;
  contextWindow?: number;
  maxTokens?: number;
}

export interface CatalogueEntry {
  id: string;
  name?: string;
  baseUrl?: string;
  apiType?: string;
  authHeader?: boolean;
  docsUrl?: string;
  homepage?: string;
  models?: CatalogueModel[];
}

// A provider's name as the catalogue gives it, else its id.
export const catalogueName = (catalogue: CatalogueEntry[], id: string) =>
  catalogue.find((c) => c.id === id)?.name || id;

export const CUSTOM_ENTRY: CatalogueEntry = {
  id: "custom",
  name: "自定义",
  baseUrl: "",
  apiType: "openai-completions",
  authHeader: false,
  docsUrl: "",
  models: [],
};

export const HOMEPAGES: Record<string, string> = {
  minimax: "https://www.minimaxi.com/",
  deepseek: "https://www.deepseek.com/",
  moonshot: "https://www.moonshot.cn/",
  qwen: "https://tongyi.aliyun.com/",
  zhipu: "https://www.zhipuai.cn/",
  anthropic: "https://www.anthropic.com/",
  openai: "https://openai.com/",
  pavo: "https://pavo.ai/",
  jimeng: "https://jimeng.jianying.com/",
};

export function homepageFor(providerId: string, catalogue: CatalogueEntry[]): string | undefined {
  return catalogue.find((c) => c.id === providerId)?.homepage || HOMEPAGES[providerId];
}

export interface ModelRow {
  reference: string;
  provider: string;
  model: string;
  baseUrl: string;
  name: string;
  apiKeyMasked: string;
  isDefault: boolean;
  // False only when the native side says no key is stored.
  hasKey: boolean;
}

export function toModelRow(p: ProviderSummary): ModelRow {
  return {
    reference: String(p.reference ?? ""),
    provider: String(p.kind ?? ""),
    model: typeof p.model === "string" ? p.model : "",
    baseUrl: typeof p.baseUrl === "string" ? p.baseUrl : "",
    name: String(p.alias ?? ""),
    apiKeyMasked: p.keyHint ? MASK + p.keyHint : "",
    isDefault: Boolean(p.isDefault),
    hasKey: p.hasKey !== false,
  };
}

// What the row shows after "API Key：".
export const rowKeyText = (row: ModelRow) => (row.hasKey ? row.apiKeyMasked : "未配置");

const originOf = (url: string): string | null => {
  try {
    const u = new URL(url.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u.origin : null;
  } catch {
    return null;
  }
};

// Scheme, host and port; an address that cannot be read shares an origin with nothing.
export const sameOrigin = (a: string, b: string) => {
  const left = originOf(a);
  return left !== null && left === originOf(b);
};

// Why the edit dialog needs a key before it saves: none is stored, or the address moves to
// another origin (the stored key stays with the address it was given for).
export type KeyNeed = "missing" | "moved" | null;
export function editKeyNeed(initialBaseUrl: string, baseUrl: string, hasKey: boolean): KeyNeed {
  if (!hasKey) return "missing";
  const next = baseUrl.trim();
  if (!next || next === initialBaseUrl.trim()) return null;
  return sameOrigin(initialBaseUrl, next) ? null : "moved";
}

export const KEY_NEED_NOTES: Record<"missing" | "moved", string> = {
  missing: "这个模型还没有 API Key，请填写",
  moved: "地址的协议、主机或端口变了，已保存的 Key 不会带过去：请填写这个地址的 API Key",
};

// The line under the edit dialog's key field: asking (orange) only while the key it asks
// for is not typed yet.
export function editKeyNote(need: KeyNeed, typedKey: string): { ask: boolean; text: string } {
  if (!need) return { ask: false, text: "已保存的 Key 不会回显；留空 = 不改" };
  if (typedKey.trim()) return { ask: false, text: "保存时使用新填写的 Key" };
  return { ask: true, text: KEY_NEED_NOTES[need] };
}

export type RuntimeStatusValue = null | { state: "failed" | "pending" | "started"; reason?: string; label?: string };

// "设为默认": the main agent switched, proven by read-back, then the runtime restarted.
export async function makeDefault(
  reference: string,
  deps: {
    listAgents: () => Promise<AgentSummary[]>;
    setModel: (alias: string, ref: string) => Promise<unknown>;
    reloadRows: () => Promise<unknown>;
    restart: () => Promise<unknown>;
    onStatus: (s: RuntimeStatusValue) => void;
  },
): Promise<void> {
  try {
    const main = resolveMainAgent(await deps.listAgents());
    if (!main.ok) return deps.onStatus({ state: "failed", label: main.message });
    await deps.setModel(main.alias, reference);
    const after = (await deps.listAgents()).find((a) => a?.alias === main.alias);
    if (after?.providerRef !== reference) {
      return deps.onStatus({
        state: "failed",
        label: `已提交切换，但回读不一致：${main.alias} 仍绑定 ${after?.providerRef || "（空）"}`,
      });
    }
    await deps.reloadRows();
    deps.onStatus({ state: "pending" });
    try {
      await deps.restart();
      deps.onStatus({ state: "started" });
    } catch (e) {
      deps.onStatus({ state: "failed", reason: errorText(e, "") });
    }
  } catch (e) {
    deps.onStatus({ state: "failed", reason: errorText(e, "") });
  }
}

// The status after a model was added, the typed key masked out of any runtime error.
// What `provider_create` answers about the runtime taking the new model.
export interface ProviderCreated {
  adopted?: unknown;
  runtimeStarted?: unknown;
  runtimeError?: unknown;
}

export function addedStatus(result: ProviderCreated | null | undefined, key: string): RuntimeStatusValue | undefined {
  if (!result?.adopted) return null;
  if (result.runtimeStarted) return { state: "started" };
  return { state: "failed", reason: redactSecret(String(result.runtimeError || "原因未知"), key) };
}

export interface AddForm {
  entry: CatalogueEntry;
  modelId: string;
  customModel: string;
  baseUrl: string;
  apiKey: string;
}

export const isCustom = (e: CatalogueEntry | undefined) => e?.id === "custom";

// The address the add form starts with for an entry: the local server's own for the local
// preset (an entry of the custom kind that names its address), else none to type.
export const offeredBaseUrl = (e: CatalogueEntry | undefined): string => (isCustom(e) ? (e?.baseUrl ?? "").trim() : "");
// And the model it names first (the local server's own list), for the model ID field.
export const offeredModelId = (e: CatalogueEntry | undefined): string =>
  isCustom(e) ? (chatModelsOf(e)[0]?.id ?? "") : "";

// The first problem of the add form, or the provider_create arguments.
export function checkAdd(f: AddForm): { error: string } | { kind: string; alias: string; input: ProviderInput } {
  const key = f.apiKey.trim();
  if (!key) return { error: "请输入 API Key" };
  const custom = isCustom(f.entry);
  const base = custom ? f.baseUrl.trim() : (f.entry.baseUrl ?? "").trim();
  if (custom && !base) return { error: "自定义模式需要填写 API Base URL" };
  let modelId: string;
  let model: CatalogueModel | undefined;
  if (custom) {
    modelId = f.customModel.trim();
    if (!modelId) return { error: "请填写模型 ID" };
  } else {
    model = (f.entry.models ?? []).find((m) => m.id === f.modelId);
    if (!model) return { error: "请选择一个模型" };
    modelId = model.id;
  }
  let alias: string;
  try {
    alias = deriveAlias(modelId);
  } catch (e) {
    return { error: errorText(e, "无法生成别名") };
  }
  const input: ProviderInput = { model: modelId, apiKey: key };
  if (base) input.baseUrl = base;
  if (model?.contextWindow !== undefined) input.contextWindow = model.contextWindow;
  if (model?.maxTokens !== undefined) input.maxTokens = model.maxTokens;
  return { kind: f.entry.id, alias, input };
}

export function testError(e: unknown): string {
  return errorText(e, "连接测试失败");
}

export interface VideoModel {
  provider: string;
  model: string;
  name?: string;
  apiKeyMasked?: string;
}

export function videoOptions(catalogue: CatalogueEntry[]): { provider: string; model: string; name: string }[] {
  return catalogue.flatMap((c) =>
    (c.models ?? [])
      .filter((m) => m.kind === "video")
      .map((m) => ({ provider: c.id, model: m.id, name: m.name ?? m.id })),
  );
}

export function groupVideoOptions(
  options: { provider: string; model: string; name: string }[],
  catalogue: CatalogueEntry[],
) {
  const groups: { provider: string; label: string; models: { provider: string; model: string; name: string }[] }[] = [];
  for (const o of options) {
    let g = groups.find((x) => x.provider === o.provider);
    if (!g) {
      g = { provider: o.provider, label: catalogue.find((c) => c.id === o.provider)?.name || o.provider, models: [] };
      groups.push(g);
    }
    g.models.push(o);
  }
  return groups.map((g) => ({ ...g, label: `${g.label}（${g.models.length} 个模型）` }));
}

export function videoPayload(models: VideoModel[], keyAt?: number, apiKey?: string) {
  return {
    models: models.map((m, i) => {
      const entry: Record<string, unknown> = { provider: m.provider, model: m.model, name: m.name ?? m.model };
      if (i === keyAt && apiKey) entry.apiKey = apiKey;
      return entry;
    }),
  };
}

export const moveToFront = <T>(list: T[], index: number): T[] => [list[index], ...list.filter((_, i) => i !== index)];

export interface KeyRow {
  capability: string;
  provider: string;
  mode: string;
  configured?: boolean;
  inherited?: boolean;
  note?: string;
  masked?: string;
  env?: string;
}

export function keyRowState(r: KeyRow): string {
  if (r.mode === "elsewhere") return "在别处配置";
  if (r.configured) return "已配置";
  if (r.inherited) return "沿用视频配置";
  return "未配置";
}

export function keyRowLine(r: KeyRow): string {
  return [r.note ?? "", r.masked ? r.masked : "", r.env ? `变量 ${r.env}` : ""].filter(Boolean).join(" · ");
}

// The models a provider offers for chat; a model that names no kind is one.
export const chatModelsOf = <M extends { kind?: string }>(p: { models?: M[] } | undefined): M[] =>
  (p?.models ?? []).filter((m) => (m.kind ?? "chat") === "chat");

// The one message a model dialog shows under its fields: the newest of the connection
// test's outcome and the save's refusal, so a stale one never stands over a new one.
// A message about one field ("请先输入 API Key") names it, and goes when that field is edited.
export type DialogField = "key" | "url" | "model";
export type DialogMessage = null | {
  from: "test" | "save";
  tone: "ok" | "error";
  text: string;
  field?: DialogField;
};
export type DialogEvent =
  | { kind: "test-start" }
  | { kind: "test-ok" }
  | { kind: "test-failed"; text: string; field?: DialogField }
  | { kind: "save-refused"; text: string }
  | { kind: "saved" }
  // A field changed: a new key makes both outdated, another field only the save's refusal
  // and a message about that field.
  | { kind: "edited"; field: DialogField | "other" };

export function nextDialogMessage(current: DialogMessage, event: DialogEvent): DialogMessage {
  switch (event.kind) {
    case "test-start":
    case "saved":
      return null;
    case "test-ok":
      return { from: "test", tone: "ok", text: "连接测试通过" };
    case "test-failed":
      return event.field
        ? { from: "test", tone: "error", text: event.text, field: event.field }
        : { from: "test", tone: "error", text: event.text };
    case "save-refused":
      return { from: "save", tone: "error", text: event.text };
    case "edited":
      return event.field === "key" || current?.from === "save" || current?.field === event.field ? null : current;
  }
}

// The provider chip of a row. The catalogue's name may carry the address it offers
// ("本地模型 (127.0.0.1:8080)"); a row saved at another address says its own.
export function rowProviderLabel(row: Pick<ModelRow, "provider" | "baseUrl">, catalogue: CatalogueEntry[]): string {
  const name = catalogueName(catalogue, row.provider);
  const offered = catalogue.find((c) => c.id === row.provider)?.baseUrl ?? "";
  if (!row.baseUrl.trim() || !offered.trim() || sameOrigin(offered, row.baseUrl)) return name;
  const host = hostOf(row.baseUrl);
  if (!host) return name;
  const offeredHost = hostOf(offered);
  if (offeredHost && name.endsWith(`(${offeredHost})`))
    return `${name.slice(0, name.length - offeredHost.length - 2)}(${host})`;
  return `${name} (${host})`;
}

const hostOf = (url: string): string | null => {
  try {
    const u = new URL(url.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u.host : null;
  } catch {
    return null;
  }
};

// Whether the answer of `pending_restart_check` holds a model setting the running runtime
// uses and does not have yet: the address, model or key of a provider one of its agents
// uses (any provider when who uses which is not known, `inUse` null), a provider it still
// has, or an agent's provider. Risk levels are the AI 权限 dialog's own; an answer that
// cannot be judged (the runtime down, another shape) shows nothing.
const PROVIDER_KINDS = ["provider-model", "provider-uri", "provider-key", "provider-extra"];
export function modelRestartPending(report: unknown, inUse: ReadonlySet<string> | null = null): boolean {
  if (!report || typeof report !== "object") return false;
  const r = report as { state?: unknown; items?: unknown };
  if (r.state !== "diverged" || !Array.isArray(r.items)) return false;
  return r.items.some((item) => {
    if (!item || typeof item !== "object") return false;
    const { kind, key } = item as { kind?: unknown; key?: unknown };
    if (kind === "agent-model-provider") return true;
    if (typeof kind !== "string" || !PROVIDER_KINDS.includes(kind)) return false;
    return inUse === null || (typeof key === "string" && inUse.has(key));
  });
}

// Whether a saved edit changes what the running runtime uses: it reads its providers only
// when it starts, and uses the default one and those its agents name.
export const editNeedsRestart = (
  patch: Record<string, unknown>,
  row: Pick<ModelRow, "reference" | "isDefault">,
  agents: AgentSummary[] | null,
) =>
  Object.keys(patch).length > 0 &&
  (row.isDefault || agents === null || agents.some((a) => a?.providerRef === row.reference));
