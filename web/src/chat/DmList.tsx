// Of the direct-message list's module: finding or creating a supervisor's (or any local
// agent's) direct message.
import { supervisorBotIdFrom } from "../bots/localBots";

type Json = any;

export function pickSupervisorChannel({ botId, localBotIds, dmChannels }: { botId: string | null | undefined; localBotIds: string[]; dmChannels: Json[] }): string | null {
  const bot = String(botId ?? "").trim();
  if (!bot) return null;
  const local = localBotIds.map((i) => String(i).trim()).filter(Boolean);
  if (local.length && !local.includes(bot)) return null;
  const hits = dmChannels.filter((d) => String(d?.friendId ?? "").trim() === bot && d?.member_count === 2);
  return hits.length === 1 ? hits[0].id : null;
}

export function supervisorErrorText(e: unknown): string {
  if (typeof e === "string") return e.trim();
  const m = (e as any)?.message;
  if (typeof m === "string" && m.trim()) return m.trim();
  try {
    return String(e).trim();
  } catch {
    return "";
  }
}

export function isGatewayUnreachableError(e: unknown): boolean {
  if (e instanceof TypeError) return true;
  return /failed to fetch|fetch failed|network\s*error|networkerror|econnrefused|econnreset|enotfound|connection refused|connection reset|connection closed|socket hang up|time ?out|timed ?out|unexpected token.*json|json parsing|invalid json|连不上|无法连接|网关未就绪/i.test(
    supervisorErrorText(e),
  );
}

export function supervisorDmFailureMessage(alias: string, reason: string, detail = ""): string {
  const subject = String(alias ?? "").trim() ? `「${alias}」` : "这个总管";
  const tail = detail ? `：${detail}` : "";
  if (reason === "no_bot_id") return `${subject}在本机 bot-identity.json 里没有条目或没有 bot_id，打不开私聊。`;
  if (reason === "gateway_unreachable") return `连不上网关，打不开${subject}的私聊${tail}。`;
  return `建${subject}的私聊失败${tail || "：网关返回了错误"}。`;
}

export type SupervisorDmResult =
  | { ok: true; channelId: string; botId: string; created: boolean; channel: Json }
  | { ok: false; reason: "no_bot_id" | "gateway_unreachable" | "create_failed"; message: string };

export async function resolveWorkbenchSupervisorDm({
  alias,
  identity,
  dmChannels,
  initiatorId,
  createDM,
}: {
  alias: string;
  identity: Json;
  dmChannels: Json[];
  initiatorId?: string | null;
  createDM?: (initiator: string, ids: string[]) => Promise<Json>;
}): Promise<SupervisorDmResult> {
  const a = String(alias ?? "").trim();
  const botId = supervisorBotIdFrom(identity, a);
  if (!botId) return { ok: false, reason: "no_bot_id", message: supervisorDmFailureMessage(a, "no_bot_id") };
  const found = pickSupervisorChannel({ botId, localBotIds: [], dmChannels });
  if (found) {
    const channel = dmChannels.find((d) => d.id === found) ?? { id: found, friendId: botId, member_count: 2 };
    return { ok: true, channelId: found, botId, created: false, channel };
  }
  if (!initiatorId || !createDM) {
    return { ok: false, reason: "gateway_unreachable", message: supervisorDmFailureMessage(a, "gateway_unreachable", "当前账号未知（未登录或网关未就绪）") };
  }
  try {
    const c = await createDM(initiatorId, [botId]);
    const id = String(c?.id ?? "").trim();
    if (!id) return { ok: false, reason: "create_failed", message: supervisorDmFailureMessage(a, "create_failed", "网关没有返回频道 id") };
    return { ok: true, channelId: id, botId, created: true, channel: { id, friendId: botId, friendName: c.friendName, avatar: c.avatar, member_count: c.member_count ?? 2 } };
  } catch (e) {
    const reason = isGatewayUnreachableError(e) ? "gateway_unreachable" : "create_failed";
    return { ok: false, reason, message: supervisorDmFailureMessage(a, reason, supervisorErrorText(e)) };
  }
}
