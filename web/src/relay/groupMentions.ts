// Mentions of this device's bots in community channels and group chats: relayed to the
// bot's local agent, answered back into the channel as the bot. Also the mini-program
// path, which in this system always answers "agent error".
import { api } from "../api/client";
import type { BotBinding, OutgoingFrame } from "../api/records";
import { getMachineHash } from "../device/identity";
import { stripPrefix } from "../providers/models";
import { getLocalBotIds } from "../store/localBotCache";
import { useStore } from "../store/store";
import { sendFrame } from "./outbox";
import { toast } from "../widgets/toast";
import { doneTextOf, isAbortedFrame, mergeMentionIds, type Frame } from "./agentConnections";
import {
  acquireTurn,
  beginTurn,
  clearToolCards,
  ensureAgentListener,
  getInterruptWatchdog,
  ingestToolFrame,
  isToolFrame,
  newTurnId,
  registerInterruptSink,
  registerTurnSink,
  type TurnOwner,
} from "./agentTurn";
import { ingestApprovalFrame, isApprovalFrame } from "./approvals";
import { buildChatMessageWithAsr, transcribeVoiceUrl } from "./compose";
import { queueFullToast } from "./dmRelay";
import { decideRelay, senderLine } from "./relayPolicy";
import { agentSession, postAsBot, releaseTurn, sendTurn } from "./turnRelay";

// A mini-program message as the socket's "mp_message" frame carries it, every member a text.
export interface MpMessage {
  mp_msg_id: string;
  bot_id: string;
  agent_id: string;
  channel_key: string;
  from_openid: string;
  msg_type: string;
  content: string;
}

const messageOf = (e: unknown) => (e as { message?: unknown } | null | undefined)?.message;
export const TAKEN_IDS_MS = 60_000;
export const MSG_CONTINUE_MARKER = '{"msg_continue":"true"}';
export const MP_REPLY_TIMEOUT_MS = 120_000;

const processing = new Set<string>();
// The ids this relay took (the composer and the socket hand it the same id), for 60 s.
const takenIds = new Map<string, number>();
const groupTurns = new Map<string, { senderId: string; botId: string }>();

export function resetGroupMentionsForTests() {
  processing.clear();
  takenIds.clear();
  groupTurns.clear();
}

export function parseMsgContinue(text: string): { cleanContent: string; hasContinue: boolean } {
  const s = String(text ?? "");
  const tail = "\n" + MSG_CONTINUE_MARKER;
  if (s.endsWith(tail)) return { cleanContent: s.slice(0, -tail.length).replace(/\s+$/, ""), hasContinue: true };
  const lines = s.split("\n");
  if (lines.length >= 2 && lines[lines.length - 1] === MSG_CONTINUE_MARKER) {
    const before = lines.slice(0, -1);
    while (before.length && before[before.length - 1].trim() === "") before.pop();
    return { cleanContent: before.join("\n"), hasContinue: true };
  }
  return { cleanContent: s, hasContinue: false };
}

export function groupTrailer(senderId: string, mentionedIds: string[], channelId: string): string {
  return [
    "<!-- Ostrel多人频道消息 -->",
    `senderId: ${senderId}`,
    `mentionedIds: [${mentionedIds.join(", ")}]`,
    `channelId: ${channelId}`,
  ].join("\n");
}

export async function sendGroupReplyAsBot(
  alias: string,
  channelId: string,
  text: string,
  senderId: string,
  botId: string,
): Promise<boolean> {
  return postAsBot("GroupHandler", "sendGroupReplyAsBot", alias, channelId, text, "group", () =>
    mergeMentionIds(text, senderId, botId),
  );
}

export function finishGroupReply(alias: string, channelId: string, botId: string, turnId?: string | null) {
  getInterruptWatchdog().clear(alias);
  groupTurns.delete(alias);
  const st = useStore.getState();
  st.removeBotThinking(channelId, botId);
  st.removeBotSessions([botId]);
  if (!(useStore.getState().botThinkingBots[channelId]?.length ?? 0)) st.clearChannelEventFeedback(channelId);
  clearToolCards(channelId);
  if (!releaseTurn(alias, "group", channelId, turnId))
    console.warn("[GroupHandler] finishGroupReply 找不到对应回合，未释放归属:", alias, channelId);
}

export async function notifyGroupSendFailure(alias: string, channelId: string, botId: string, reason: string) {
  toast(`消息没有发出去：${reason}。请稍后重发。`, "error");
  const ok = await sendGroupReplyAsBot(
    alias,
    channelId,
    `⚠️ 这条消息没有发出去（${reason}）。请稍后重发一次。`,
    "",
    botId,
  ).catch(() => false);
  if (!ok) console.warn("[GroupHandler] 失败提示也没能发到群里:", channelId);
}

export async function deliverGroupReply(
  channelId: string,
  botId: string,
  senderId: string,
  text: string,
  alias: string,
  turnId: string,
) {
  const { cleanContent, hasContinue } = parseMsgContinue(text);
  if (cleanContent.trim() === "NO_REPLY" || !cleanContent.trim()) {
    console.log("[GroupHandler] NO_REPLY filtered out:", channelId);
    finishGroupReply(alias, channelId, botId, turnId);
    return;
  }
  if (hasContinue) useStore.getState().setBotThinkingBots(channelId, [botId]);
  if (!(await sendGroupReplyAsBot(alias, channelId, cleanContent, senderId, botId)))
    console.warn("[GroupHandler] 回复没能发出（见上一条 warn）:", channelId);
  if (!hasContinue) finishGroupReply(alias, channelId, botId, turnId);
}

export function handleGroupTurnFrame(alias: string, owner: TurnOwner, frame: Frame) {
  if (isAbortedFrame(frame)) return finishGroupReply(alias, owner.channelId, owner.botId, owner.turnId);
  if (isApprovalFrame(frame)) return void ingestApprovalFrame(alias, frame);
  if (isToolFrame(frame)) return ingestToolFrame(owner.channelId, frame);
  const text = doneTextOf(frame);
  if (text !== null) void deliverGroupReply(owner.channelId, owner.botId, owner.senderId, text, alias, owner.turnId);
  else if (frame.type === "done" || frame.type === "error")
    finishGroupReply(alias, owner.channelId, owner.botId, owner.turnId);
}

async function runGroupTurn(alias: string, owner: TurnOwner, text: string) {
  beginTurn(owner.channelId);
  if (!(await ensureAgentListener(alias))) console.warn("[GroupHandler] 帧订阅没挂上，这个群的回复可能回不来:", alias);
  let sessionId: string | null = null;
  try {
    sessionId = await agentSession(alias);
  } catch (e) {
    await notifyGroupSendFailure(alias, owner.channelId, owner.botId, String(messageOf(e) ?? "连接失败"));
    finishGroupReply(alias, owner.channelId, owner.botId, owner.turnId);
    return;
  }
  if (!sessionId) {
    await notifyGroupSendFailure(alias, owner.channelId, owner.botId, "连接没有就绪");
    finishGroupReply(alias, owner.channelId, owner.botId, owner.turnId);
    return;
  }
  try {
    await sendTurn(alias, owner, text);
  } catch (e) {
    console.warn("[GroupHandler] sendTo 失败:", e);
    await notifyGroupSendFailure(alias, owner.channelId, owner.botId, String(messageOf(e) ?? "消息没有发出去"));
    finishGroupReply(alias, owner.channelId, owner.botId, owner.turnId);
    return;
  }
  groupTurns.set(alias, { senderId: owner.senderId, botId: owner.botId });
  useStore.setState((s) => ({ botSessionMap: { ...s.botSessionMap, [owner.botId]: sessionId } }));
  console.log("[GroupHandler] 已转给 agent:", alias, owner.channelId);
}

export async function handleGroupMention(
  messageId: string,
  channelId: string,
  content: string,
  mentionedBotIds: string[],
  senderId: string,
  mentionedIds: string[] = [],
  channelMemberIds?: string[] | null,
  senderType = "user",
) {
  const now = Date.now();
  for (const [id, at] of takenIds) if (now - at >= TAKEN_IDS_MS) takenIds.delete(id);
  if (messageId && (processing.has(messageId) || takenIds.has(messageId))) {
    console.log("[GroupHandler] 这条已经在处理或处理过，跳过:", messageId);
    return;
  }
  if (messageId) {
    processing.add(messageId);
    takenIds.set(messageId, now);
  }
  try {
    const local = getLocalBotIds();
    let bots = [...new Set((mentionedBotIds ?? []).map(String))].filter((b) => local.includes(b));
    if (channelMemberIds && channelMemberIds.length) {
      const members = new Set(channelMemberIds.map(String));
      const before = bots.length;
      bots = bots.filter((b) => members.has(b));
      if (before !== bots.length) console.log("[GroupHandler] 不在频道里的机器人已去掉:", before - bots.length);
    }
    if (!bots.length) {
      console.log("[GroupHandler] No actual bots to mention, skipping");
      return;
    }
    useStore.getState().setBotThinkingBots(channelId, bots);
    const hash = await getMachineHash().catch(() => "");
    for (const botId of bots) {
      let binding: BotBinding | null;
      try {
        binding = await api.getBotAgentBinding(botId, hash || undefined);
      } catch (e) {
        console.warn("[GroupHandler] Bot binding lookup failed:", botId, e);
        useStore.getState().removeBotThinking(channelId, botId);
        continue;
      }
      if (!binding?.bound || !binding?.agent_id) {
        console.log("[GroupHandler] Bot not bound to any agent:", botId);
        useStore.getState().removeBotThinking(channelId, botId);
        continue;
      }
      if (binding.device_id && String(binding.device_id) !== hash) {
        console.log("[GroupHandler] Bot on remote device, skipping:", botId);
        useStore.getState().removeBotThinking(channelId, botId);
        continue;
      }
      const alias = stripPrefix(binding.agent_id);
      const verdict = await decideRelay({ senderId, alias, botId, channelId });
      if (!verdict.relay) {
        useStore.getState().removeBotThinking(channelId, botId);
        continue;
      }
      try {
        const sid = await agentSession(alias);
        if (!sid) {
          console.warn("[GroupHandler] 连上了但没拿到 serverSessionId，放弃本次发送:", alias);
          useStore.getState().removeBotThinking(channelId, botId);
          continue;
        }
      } catch (e) {
        console.warn("[GroupHandler] 连接 agent 失败，本条消息未送达:", e);
        useStore.getState().removeBotThinking(channelId, botId);
        continue;
      }
      const body = await buildChatMessageWithAsr(content, transcribeVoiceUrl);
      const text =
        senderLine(senderId, senderType, verdict.owner) +
        body +
        "\n\n" +
        groupTrailer(senderId, mentionedIds ?? [], channelId);
      const owner: TurnOwner = { kind: "group", channelId, botId, senderId, turnId: newTurnId("group", channelId) };
      const run = () => runGroupTurn(alias, owner, text);
      const got = acquireTurn(alias, owner, run);
      if (got.status === "queued")
        console.log("[GroupHandler] 该 agent 正在别的频道回复，本条已排队，位置:", got.position);
      else if (got.status === "rejected") {
        console.warn("[GroupHandler] 排队已满，这条没有发出去:", alias);
        useStore.getState().removeBotThinking(channelId, botId);
        toast(queueFullToast(got.limit), "error");
      } else await run();
    }
  } catch (e) {
    console.error("[GroupHandler] Failed to handle group mention:", e);
  } finally {
    if (messageId) processing.delete(messageId);
  }
}

// Mini-program messages go through the earlier gateway's client, which this system
// never connects: every such message is answered "agent error".
export function sendMpReply(mpMsgId: string, content: string, error: string | null) {
  const frame: OutgoingFrame = { type: "mp_reply", mp_msg_id: mpMsgId, content };
  if (error) frame.error = error;
  sendFrame(frame);
}

export async function handleMpMessage(message: MpMessage | null | undefined) {
  if (!message?.mp_msg_id || !message?.content) return;
  try {
    const hash = await getMachineHash().catch(() => "");
    let binding: BotBinding | null;
    try {
      binding = await api.getBotAgentBinding(String(message.bot_id), hash || undefined);
    } catch (e) {
      console.warn("[MpHandler] binding lookup failed, skip:", e);
      return;
    }
    if (!binding?.bound) return void console.log("[MpHandler] bot not bound, skip:", message.bot_id);
    if (binding.device_id && String(binding.device_id) !== hash)
      return void console.log("[MpHandler] bot on remote device, skip:", message.bot_id);
    // The earlier gateway's client is never authenticated here: its chat request fails.
    throw new Error("Gateway not connected");
  } catch (e) {
    console.warn("[MpHandler] handleMpMessage failed:", e);
    sendMpReply(String(message.mp_msg_id), "", "agent error");
  }
}

let installed = false;
export function installGroupRelay() {
  if (installed) return;
  installed = true;
  console.log("[GroupHandler] ask_user 在 AI 版暂不支持（Brindlex 无 question.resolve），已跳过群聊卡片交互");
  registerTurnSink("group", handleGroupTurnFrame);
  registerInterruptSink("group", {
    send: async (alias, channelId, text) => {
      const t = groupTurns.get(alias);
      const mention = t?.senderId ? `@${t.senderId} ` : "";
      return sendGroupReplyAsBot(alias, channelId, mention + text, t?.senderId ?? "", t?.botId ?? "");
    },
    finish: (alias, channelId, botId, turnId) => finishGroupReply(alias, channelId, botId, turnId),
    warn: (text) => console.warn(text),
  });
}
export function resetGroupRelayInstallForTests() {
  installed = false;
}
