// Stopping the agents that work on a channel (or on every channel): each bot's session is
// aborted, and only the bots that really stopped lose their thinking state.
import type { PageState } from "../store/store";
import { clearChannelWork } from "./workLight";

export interface StopDeps {
  bots: string[];
  sessionOf(bot: string): string | null;
  agentOf(session: string): string | null;
  abort(agent: string): Promise<{ status?: string } | null>;
}
export interface StopResult {
  stopped: string[];
  failed: string[];
  statuses: Record<string, string>;
}
type StopStore = Pick<
  PageState,
  "setBotThinking" | "setBotThinkingBots" | "clearChannelEventFeedback" | "removeBotSessions" | "cancelPendingMessages"
>;

export const isStoppedStatus = (status: string | null | undefined) =>
  status === "aborted" || status === "no_active_response";
export const stopFailureMessage = (n: number) => `${n} 个未停下`;

export async function stopChannelWork(channelId: string, deps: StopDeps, store: StopStore): Promise<StopResult> {
  const statuses: Record<string, string> = {};
  const outcome = await Promise.all(
    deps.bots.map(async (bot) => {
      const session = deps.sessionOf(bot);
      const agent = session ? deps.agentOf(session) : null;
      if (!agent) {
        statuses[bot] = session ? "unaddressable" : "no-session";
        return false;
      }
      try {
        const answer = await deps.abort(agent);
        const status = answer?.status;
        if (isStoppedStatus(status)) {
          statuses[bot] = status!;
          return true;
        }
        statuses[bot] = answer ? `unexpected:${status}` : "no-session";
        return false;
      } catch (e) {
        statuses[bot] = `error:${e instanceof Error ? e.message : String(e)}`;
        return false;
      }
    }),
  );
  const stopped = deps.bots.filter((_, i) => outcome[i]);
  const failed = deps.bots.filter((_, i) => !outcome[i]);
  if (failed.length === 0) clearChannelWork(store, channelId);
  else {
    store.setBotThinkingBots(channelId, failed);
    store.setBotThinking(channelId, true);
  }
  if (stopped.length) store.removeBotSessions(stopped);
  if (Object.values(statuses).includes("aborted")) store.cancelPendingMessages(channelId);
  return { stopped, failed, statuses };
}

export function collectWorkingChannels(
  botThinkingBots: Record<string, string[]>,
): { channelId: string; bots: string[] }[] {
  return Object.entries(botThinkingBots ?? {})
    .filter(([, bots]) => Array.isArray(bots) && bots.length > 0)
    .map(([channelId, bots]) => ({ channelId, bots }));
}

export function globalStopScope(list: { channelId: string; bots: string[] }[]) {
  return { bots: new Set(list.flatMap((c) => c.bots)).size, channels: list.length };
}

export const globalStopConfirmText = (scope: { bots: number; channels: number }) =>
  `将停止 ${scope.bots} 个机器人（${scope.channels} 个频道）正在进行的工作。`;

export async function stopAllChannels(
  list: { channelId: string; bots: string[] }[],
  deps: Omit<StopDeps, "bots">,
  store: StopStore,
) {
  const results = await Promise.all(list.map((c) => stopChannelWork(c.channelId, { ...deps, bots: c.bots }, store)));
  const stopped: { channelId: string; botId: string }[] = [];
  const failed: { channelId: string; botId: string }[] = [];
  const statuses: Record<string, string> = {};
  results.forEach((r, i) => {
    const channelId = list[i].channelId;
    r.stopped.forEach((botId) => stopped.push({ channelId, botId }));
    r.failed.forEach((botId) => failed.push({ channelId, botId }));
    for (const [bot, s] of Object.entries(r.statuses)) statuses[`${channelId}/${bot}`] = s;
  });
  return { scope: globalStopScope(list), stopped, failed, statuses };
}

export function primaryActionFor(kind: string | null | undefined): { label: string; target: "settings" | "dismiss" } {
  switch (kind) {
    case "billing":
      return { label: "去充值 / 换 Key", target: "settings" };
    case "auth":
      return { label: "改 Key", target: "settings" };
    case "model":
      return { label: "换模型", target: "settings" };
    case "rate_limit":
    case "network":
      return { label: "知道了", target: "dismiss" };
    default:
      return { label: "打开模型配置", target: "settings" };
  }
}

// Up to three names joined, more as the first three and " 等多人".
export function thinkingNames(names: string[]): string {
  if (names.length <= 3) return names.join("、");
  return names.slice(0, 3).join("、") + " 等多人";
}
