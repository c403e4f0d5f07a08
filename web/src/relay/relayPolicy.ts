// Who may drive a local agent. The owner (the signed-in user) always; the logistics
// account's answer to a query this page sent always; anyone else only when the agent
// works under supervision ("supervised" or "readonly"), so a risky call waits for the
// owner's approval. An agent on "full" runs any command without asking: a stranger's
// message to it is not relayed.
import { useStore } from "../store/store";
import { toast } from "../widgets/toast";
import { invoke } from "../shell/shell";

export const LOGISTICS_ACCOUNT = "000031";
const GUARDED = new Set(["supervised", "readonly"]);

const refused = new Map<string, number>();
const noticed = new Set<string>();
const listeners = new Set<() => void>();

export const refusedCountOf = (botId: string) => refused.get(botId) ?? 0;
export function subscribeRefusedCounts(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}
export function resetRelayPolicyForTests() {
  refused.clear();
  noticed.clear();
}

export async function agentRiskLevel(alias: string): Promise<string | null> {
  try {
    const answer: { profile?: { level?: unknown } | null } | null = await invoke("risk_profile_get", { alias });
    const level = answer?.profile?.level;
    return typeof level === "string" ? level : null;
  } catch (e) {
    console.warn(`[relay] 读不到 ${alias} 的 AI 权限，按不放行处理:`, e);
    return null;
  }
}

export interface RelayAsk {
  senderId: string;
  alias: string;
  botId: string;
  botName?: string;
  channelId: string;
  isLogisticsAnswer?: boolean;
}

export type RelayVerdict = { relay: true; owner: boolean } | { relay: false };

export async function decideRelay(ask: RelayAsk): Promise<RelayVerdict> {
  const owner = String(useStore.getState().serverUser?.id ?? "");
  if (owner && ask.senderId === owner) return { relay: true, owner: true };
  if (ask.isLogisticsAnswer && ask.senderId === LOGISTICS_ACCOUNT) return { relay: true, owner: false };
  const level = await agentRiskLevel(ask.alias);
  if (level && GUARDED.has(level)) return { relay: true, owner: false };
  // Never the content: who, to which bot, where.
  console.warn(
    `[relay] 未转交：发送者 ${ask.senderId} → 机器人 ${ask.botId}（agent=${ask.alias}，AI 权限=${level ?? "未知"}），频道 ${ask.channelId}`,
  );
  refused.set(ask.botId, refusedCountOf(ask.botId) + 1);
  for (const l of [...listeners]) l();
  if (!noticed.has(ask.botId)) {
    noticed.add(ask.botId);
    const name = ask.botName ? `「${ask.botName}」` : ask.botId;
    toast(
      `有人给机器人${name}发了消息，但它的 AI 权限是「完全放行」（或未能读取），为安全起见没有转给它。想让别人也能和它对话，请在【设置 → 机器人 → AI 权限】把它改成「需审批」或「只读」。`,
      "info",
      { durationMs: 8000 },
    );
  }
  return { relay: false };
}

// The line that names the sender in front of every relayed turn.
export function senderLine(senderId: string, senderType: string | undefined, owner: boolean): string {
  if (senderType === "bot") return `[发送者：机器人 ${senderId}（不是人类用户）]\n`;
  if (owner) return `[发送者：主人 ${senderId}]\n`;
  return `[发送者：用户 ${senderId}（不是机器人的主人，涉及风险的操作需主人批准）]\n`;
}
