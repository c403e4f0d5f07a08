// Which local agents the signed-in user's bots on this device are bound to.
type Json = any;

const stripAgentPrefix = (id: unknown) => String(id ?? "").trim().replace(/^(ostrelai|harrowen)\//, "");
const errText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : String((e as Json)?.message ?? e));

export interface BoundAgents {
  aliasSet: Set<string>;
  degraded: boolean;
  reason?: string;
}

export async function resolveBoundAgents(
  userId: string | null | undefined,
  deps: { getMachineHash: () => Promise<string>; getBots: (user: string, machineHash: string) => Promise<Json>; getBatchBotBindings: (ids: string[]) => Promise<Json> },
): Promise<BoundAgents> {
  const aliasSet = new Set<string>();
  if (!userId) return { aliasSet, degraded: false };
  let botIds: string[];
  try {
    const hash = await deps.getMachineHash();
    const answer = await deps.getBots(userId, hash);
    const devices: Json[] = Array.isArray(answer?.devices) ? answer.devices : [];
    const mine = devices.find((d) => String(d?.device_id ?? "") === hash);
    botIds = (Array.isArray(mine?.bots) ? mine.bots : []).map((b: Json) => String(b?.bot_id ?? "")).filter(Boolean);
  } catch (e) {
    return { aliasSet, degraded: true, reason: "读不到本机机器人列表：" + errText(e) };
  }
  if (botIds.length === 0) return { aliasSet, degraded: false };
  try {
    const map = await deps.getBatchBotBindings(botIds);
    const record = map?.data && typeof map.data === "object" ? map.data : map;
    for (const id of botIds) {
      const b = record?.[id];
      if (b?.bound && b.agent_id) {
        const alias = stripAgentPrefix(b.agent_id);
        if (alias) aliasSet.add(alias);
      }
    }
  } catch (e) {
    return { aliasSet, degraded: true, reason: "读不到机器人绑定关系：" + errText(e) };
  }
  return { aliasSet, degraded: false };
}

export function filterByBound<T extends { alias: string; enabled?: boolean }>(rows: T[], bound: BoundAgents): { rows: T[]; degraded: boolean } {
  const enabled = rows.filter((r) => r.enabled !== false);
  if (bound.degraded) return { rows: enabled, degraded: true };
  return { rows: enabled.filter((r) => bound.aliasSet.has(r.alias)), degraded: false };
}
