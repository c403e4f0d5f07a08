// The supervisor's direct message: finding or creating it for a supervisor alias.
import { supervisorBotIdFrom } from "../bots/localBots";
import type { DmChannel } from "../store/types";

type Json = any;

export function pickSupervisorChannel({ botId, localBotIds, dmChannels }: { botId: string | null | undefined; localBotIds: string[]; dmChannels: DmChannel[] }): string | null {
  const bot = (botId ?? "").trim();
  if (!bot) return null;
  const local = localBotIds.map((x) => String(x).trim()).filter(Boolean);
  if (local.length && !local.includes(bot)) return null;
  const hits = dmChannels.filter((d) => String(d.friendId ?? "").trim() === bot && d.member_count === 2);
  return hits.length === 1 ? hits[0].id : null;
}

export function supervisorErrorText(error: unknown): string {
  if (typeof error === "string") return error.trim();
  const m = (error as { message?: unknown })?.message;
  if (typeof m === "string" && m.trim()) return m.trim();
  try {
    return String(error).trim();
  } catch {
    return "";
  }
}

const UNREACHABLE = /failed to fetch|fetch failed|network\s*error|networkerror|econnrefused|econnreset|enotfound|connection refused|connection reset|connection closed|socket hang up|time ?out|timed ?out|unexpected token.*json|json parsing|invalid json|连不上|无法连接|网关未就绪/i;
export function isGatewayUnreachableError(error: unknown): boolean {
  if (error instanceof TypeError) return true;
  return UNREACHABLE.test(supervisorErrorText(error));
}

export function supervisorDmFailureMessage(alias: string, reason: string, detail = ""): string {
  const subject = alias.trim() ? `「${alias.trim()}」` : "这个总管";
  const d = detail ? `：${detail}` : "";
  if (reason === "no_bot_id") return `${subject}在本机 bot-identity.json 里没有条目或没有 bot_id，打不开私聊。`;
  if (reason === "gateway_unreachable") return `连不上网关，打不开${subject}的私聊${d}。`;
  return `建${subject}的私聊失败${d || "：网关返回了错误"}。`;
}

export type SupervisorDmResult =
  | { ok: true; channelId: string; botId: string; created: boolean; channel: DmChannel }
  | { ok: false; reason: "no_bot_id" | "gateway_unreachable" | "create_failed"; message: string };

export async function resolveWorkbenchSupervisorDm({
  alias, identity, dmChannels, initiatorId, createDM,
}: {
  alias: string;
  identity: Json;
  dmChannels: DmChannel[];
  initiatorId: string | null;
  createDM?: (initiator: string, participants: string[]) => Promise<Json>;
}): Promise<SupervisorDmResult> {
  const a = (alias ?? "").trim();
  const bot = supervisorBotIdFrom(identity, a);
  if (!bot) return { ok: false, reason: "no_bot_id", message: supervisorDmFailureMessage(a, "no_bot_id") };
  const found = pickSupervisorChannel({ botId: bot, localBotIds: [], dmChannels });
  if (found) {
    const channel = dmChannels.find((d) => d.id === found) ?? ({ id: found, friendId: bot, member_count: 2 } as DmChannel);
    return { ok: true, channelId: found, botId: bot, created: false, channel };
  }
  if (!initiatorId || !createDM) {
    return { ok: false, reason: "gateway_unreachable", message: supervisorDmFailureMessage(a, "gateway_unreachable", "当前账号未知（未登录或网关未就绪）") };
  }
  try {
    const made = await createDM(initiatorId, [bot]);
    const id = String(made?.id ?? "").trim();
    if (!id) return { ok: false, reason: "create_failed", message: supervisorDmFailureMessage(a, "create_failed", "网关没有返回频道 id") };
    const channel = { id, friendId: bot, friendName: made?.friendName ?? "", avatar: made?.avatar, member_count: made?.member_count ?? 2, unreadCount: 0 } as DmChannel;
    return { ok: true, channelId: id, botId: bot, created: true, channel };
  } catch (e) {
    const reason = isGatewayUnreachableError(e) ? "gateway_unreachable" : "create_failed";
    return { ok: false, reason, message: supervisorDmFailureMessage(a, reason, supervisorErrorText(e)) };
  }
}
