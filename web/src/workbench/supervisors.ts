// Of the supervisor table's module: the local alias → bot id map and the worker labels
// (agent alias → the name of the bot bound to it).
import { invoke } from "../bridge/shell";

type Json = any;

export async function readLocalBotAliasMap(): Promise<Record<string, { bot_id: string }> | null> {
  try {
    const identity = await invoke<Json>("read_pindle_config", { key: "bot-identity" });
    if (!identity || typeof identity !== "object") return null;
    const out: Record<string, { bot_id: string }> = {};
    for (const [alias, entry] of Object.entries<Json>(identity)) {
      const id = entry?.bot_id;
      if (id !== undefined && id !== null && String(id).trim()) out[alias] = { bot_id: String(id).trim() };
    }
    return out;
  } catch {
    return null;
  }
}

export const stripAgentPrefix = (agentId: string) => String(agentId ?? "").replace(/^(ostrelai|harrowen)\//, "");

export function buildWorkerLabels(bots: Json[], bindings: Record<string, Json>, preferred?: Record<string, string> | null): Record<string, string> {
  const labels: Record<string, string> = {};
  const nameOf = new Map<string, string>();
  for (const b of bots) nameOf.set(String(b?.id ?? b?.bot_id ?? ""), String(b?.name ?? "").trim());
  for (const b of bots) {
    const id = String(b?.id ?? b?.bot_id ?? "");
    const binding = bindings?.[id];
    if (!binding?.bound || !binding.agent_id) continue;
    const alias = stripAgentPrefix(String(binding.agent_id));
    const name = nameOf.get(id);
    if (name && !(alias in labels)) labels[alias] = name;
  }
  for (const [alias, botId] of Object.entries(preferred ?? {})) {
    const name = nameOf.get(String(botId));
    const binding = bindings?.[String(botId)];
    if (name && binding?.bound && stripAgentPrefix(String(binding.agent_id ?? "")) === alias) labels[alias] = name;
  }
  return labels;
}

export async function loadWorkerLabels(deps: {
  getBots: () => Promise<Json>;
  getBatchBotBindings: (ids: string[]) => Promise<Json>;
  getPreferred?: () => Promise<Record<string, string> | null>;
}): Promise<Record<string, string>> {
  try {
    const answer = await deps.getBots();
    const devices: Json[] = Array.isArray(answer?.devices) ? answer.devices : [];
    const seen = new Set<string>();
    const bots: Json[] = [];
    for (const d of devices)
      for (const b of Array.isArray(d?.bots) ? d.bots : []) {
        const id = String(b?.id ?? b?.bot_id ?? "");
        if (id && !seen.has(id)) {
          seen.add(id);
          bots.push(b);
        }
      }
    if (!bots.length) return {};
    const bindings = (await deps.getBatchBotBindings([...seen])) ?? {};
    let preferred: Record<string, string> | null = null;
    try {
      preferred = deps.getPreferred ? await deps.getPreferred() : null;
    } catch {
      preferred = null;
    }
    return buildWorkerLabels(bots, bindings, preferred);
  } catch {
    return {};
  }
}
