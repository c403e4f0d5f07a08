// Where a signed-in user lands after start-up: the supervisor's workbench once its
// channel is known, else, after a short wait, the channel the place on screen picks.
import { channelName } from "../store/channelTree";

export { channelName };

export const LANDING_WAIT_MS = 3000;

export interface LandingInput {
  ready: boolean;
  userId: string | null | undefined;
  channelId: string | null | undefined;
  identitySettled: boolean;
  waitedMs: number;
  openedFor: string | null | undefined;
}

export type Landing = { landing: "pending" | "workbench" | "fallback"; reason: string };

const text = (v: unknown) => (v === null || v === undefined ? "" : String(v).trim());

export function decideBootLanding(input: LandingInput): Landing {
  const user = text(input.userId);
  if (!input.ready) return { landing: "pending", reason: "not_ready" };
  if (!user) return { landing: "pending", reason: "not_logged_in" };
  if (text(input.openedFor) === user) return { landing: "pending", reason: "already_landed" };
  if (text(input.channelId)) return { landing: "workbench", reason: "supervisor_channel_ready" };
  if (input.identitySettled === true) return { landing: "fallback", reason: "identity_settled_without_supervisor" };
  const waited = Number.isFinite(input.waitedMs) ? input.waitedMs : 0;
  if (waited >= LANDING_WAIT_MS) return { landing: "fallback", reason: "timeout_without_supervisor" };
  return { landing: "pending", reason: "waiting_for_supervisor" };
}

export function matchCount(v: unknown): number {
  const n = Number(v);
  return typeof v === "number" && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

export function supervisorPickFailureReason({
  botId,
  localBotIds,
  dmMatchCount,
}: {
  botId?: string | null;
  localBotIds?: string[];
  dmMatchCount?: unknown;
}) {
  const id = text(botId);
  if (!id) return "no_bot_id";
  if ((localBotIds ?? []).length > 0 && !(localBotIds ?? []).includes(id)) return "bot_not_local";
  if (matchCount(dmMatchCount) >= 2) return "dm_ambiguous";
  return "dm_not_found";
}

export function describeSupervisorPickFailure(args: {
  botId?: string | null;
  localBotIds?: string[];
  dmMatchCount?: unknown;
}): string {
  const id = text(args.botId);
  const n = matchCount(args.dmMatchCount);
  switch (supervisorPickFailureReason(args)) {
    case "no_bot_id":
      return "本机 bot-identity.json 里没有这一位的 bot_id，解析不出总管私聊";
    case "bot_not_local":
      return `bot_id ${id} 不在本机 bot_ids.json 里（本机已知：${(args.localBotIds ?? []).join("、")}），它不是这台机器的总管`;
    case "dm_ambiguous":
      return `bot_id ${id} 命中了 ${n} 条 member_count=2 的私聊，无法确定哪一条是总管（不猜）`;
    default:
      return `私聊列表里没有 bot_id ${id} 的单聊（要求 member_count=2，命中 ${n} 条）`;
  }
}
