// The page as the brain of this device's bots in direct messages: a user's message to a
// bot bound here goes to the bot's local agent, the agent's frames are followed (work
// light, tools, approvals), and its final reply is posted back as the bot.
import { api, generateMessageId } from "../api/client";
import type { DmMemberRecord } from "../api/records";
import { API_BASE } from "../api/base";
import { invoke as shellInvoke, listen } from "../shell/shell";
import { getMachineHash } from "../device/identity";
import { stripPrefix } from "../providers/models";
import { getLocalBotIds } from "../store/localBotCache";
import { useStore } from "../store/store";
import { sendFrame } from "./outbox";
import { toast } from "../widgets/toast";
import {
  abortAgent,
  applyBridgeState,
  droppedMessageNotice,
  isAbortedFrame,
  doneTextOf,
  onFrameFor,
  type ChatStatePayload,
  type Frame,
} from "./agentConnections";
import {
  acquireTurn,
  beginTurn,
  clearToolCards,
  dispatchTurnFrame,
  ensureAgentListener,
  getInterruptWatchdog,
  ingestToolFrame,
  isToolFrame,
  newTurnId,
  ownedAliases,
  ownerOf,
  registerInterruptSink,
  registerTurnSink,
  release,
  setFrameSubscriber,
  type TurnOwner,
} from "./agentTurn";
import { ingestApprovalFrame, isApprovalFrame, reconnectApproval } from "./approvals";
import { buildChatMessageWithAsr, transcribeVoiceUrl } from "./compose";
import { decideRelay, LOGISTICS_ACCOUNT, senderLine } from "./relayPolicy";
import { testSeam } from "./testSeams";
import { agentSession, postAsBot, releaseTurn, sendTurn } from "./turnRelay";
import {
  clearModelError,
  hardDeadlineMs,
  LightClock,
  reportModelErrorFromFrame,
  reportModelFailure,
  resetCountedToolCalls,
  scheduleFeedbackClear,
  shouldCountToolCall,
} from "./workLight";

export const NO_REPLY = "NO_REPLY";
export const RELAY_SENT_MS = 30_000;
export const HANDED_OFF_MS = 30_000;
export const LINK_END_SETTLE_MS = 2000;
export const failureToast = (reason: string) => `消息没有发出去：${reason}。请稍后重发。`;
export const failureNotice = (reason: string) => `⚠️ 这条消息没有发出去（${reason}）。请稍后重发一次。`;
export const NOT_READY_REASON = "连接没有就绪";
export const queueFullToast = (limit: number) => `机器人在忙（已排 ${limit} 条），这条没有发出去，请等前面的回复结束`;
export const LOGISTICS_PROMPT = "物流查询结果如下，请整理成自然语言回复用户：";
export const FAILED_RUN_HINT =
  "如果机器人一直不能回复，输入指示灯长时间没有新的表情包出现，可能是卡住了，请右键该私聊 → 卡死重置。若一直提示 the agent run failed，请检查模型和KEY。";

let limits = { toolIterations: 200, timeoutSecs: 1800 };
const sessions = new Map<string, { channelId: string; botId: string; agentId: string }>();
const clocks = new Map<string, LightClock>();
const handled = new Map<string, { channelId: string; botId: string }>();
const relaySent = new Map<string, number>();
const logistics = new Map<string, string>();

// Dedupe by id, never by words: every message id this relay has taken, for 30 s.
const seenIds = new Map<string, number>();
// The owner's own sends: what the composer handed over and what came back as its echo.
interface OwnSend {
  ids: Set<string>;
  serverId: string | null;
  channelId: string;
  senderId: string;
  content: string;
  source: "handoff" | "echo";
  matched: boolean;
  at: number;
}
let ownSends: OwnSend[] = [];

export function resetDmRelayForTests() {
  limits = { toolIterations: 200, timeoutSecs: 1800 };
  sessions.clear();
  for (const c of clocks.values()) c.stop();
  clocks.clear();
  handled.clear();
  relaySent.clear();
  logistics.clear();
  seenIds.clear();
  ownSends = [];
}

export function isDmChannel(channelId: string): boolean {
  const st = useStore.getState();
  if (st.dmChannels.some((c) => c.id === channelId)) return true;
  if (st.groupChannels.some((c) => c.id === channelId)) return false;
  return String(channelId).includes("99") && getLocalBotIds().length > 0;
}

export function getDmBotId(channelId: string): string | null {
  const dm = useStore.getState().dmChannels.find((c) => c.id === channelId);
  if (dm) {
    const f = String(dm.friendId ?? "");
    return f && f.length !== 6 ? f : null;
  }
  const head = String(channelId).slice(0, 9);
  return getLocalBotIds().includes(head) ? head : null;
}

export function isMessageSent(messageId: string, now = Date.now()): boolean {
  const at = relaySent.get(messageId);
  if (at === undefined) return false;
  if (now - at >= RELAY_SENT_MS) {
    relaySent.delete(messageId);
    return false;
  }
  return true;
}
export function markMessageSent(messageId: string, now = Date.now()) {
  relaySent.set(messageId, now);
  if (relaySent.size > 200) for (const [id, at] of relaySent) if (now - at > RELAY_SENT_MS) relaySent.delete(id);
}

// Relative "/uploads/files/" addresses and absolute ones on the companion service count as one.
export function normalizeContentUrls(content: string, base: string = API_BASE): string {
  const b = base.replace(/\/+$/, "");
  return String(content ?? "").replace(/(^|[\s(])(\/uploads\/files\/)/g, `$1${b}$2`);
}

function prune(now: number) {
  for (const [id, at] of seenIds) if (now - at >= HANDED_OFF_MS) seenIds.delete(id);
  ownSends = ownSends.filter((e) => now - e.at < HANDED_OFF_MS);
}

function seen(id: string | undefined, now: number): boolean {
  return Boolean(id) && seenIds.has(id!) && now - seenIds.get(id!)! < HANDED_OFF_MS;
}

// The composer's answer from the service: the server's id joins the hand-off, and from
// then on only that id makes its echo.
export function noteHandedOffServerId(localId: string, serverId: string) {
  const now = Date.now();
  if (serverId) seenIds.set(serverId, now);
  const entry = ownSends.find((e) => e.ids.has(localId));
  if (entry && serverId) {
    entry.ids.add(serverId);
    entry.serverId = serverId;
  }
}

// One own send seen from both sides is one message: the second side is its echo.
function claimOwnSend(
  source: "handoff" | "echo",
  id: string | undefined,
  channelId: string,
  senderId: string,
  content: string,
  now: number,
): boolean {
  const other = source === "handoff" ? "echo" : "handoff";
  const normalized = normalizeContentUrls(content).trim();
  const byId = id ? ownSends.find((e) => e.source === other && e.ids.has(id)) : undefined;
  const match =
    byId ??
    ownSends.find(
      (e) =>
        e.source === other &&
        !e.matched &&
        e.serverId === null &&
        e.channelId === channelId &&
        e.senderId === senderId &&
        e.content === normalized,
    );
  if (match) {
    match.matched = true;
    if (id) {
      match.ids.add(id);
      seenIds.set(id, now);
    }
    return true;
  }
  ownSends.push({
    ids: new Set(id ? [id] : []),
    serverId: null,
    channelId,
    senderId,
    content: normalized,
    source,
    matched: false,
    at: now,
  });
  if (id) seenIds.set(id, now);
  return false;
}

export interface DmMeta {
  messageId?: string;
  senderType?: string;
  // The composer's own send, handed over before its echo comes back.
  handedOff?: boolean;
}

// A message id this relay should not take again (its echo, a repeated broadcast).
export function shouldSkipDm(
  channelId: string,
  content: string,
  senderId: string,
  meta: DmMeta,
  now = Date.now(),
): boolean {
  prune(now);
  const owner = String(useStore.getState().serverUser?.id ?? "");
  if (meta.messageId && seen(meta.messageId, now)) return true;
  if (meta.handedOff) return claimOwnSend("handoff", meta.messageId, channelId, senderId, content, now);
  if (owner && senderId === owner) return claimOwnSend("echo", meta.messageId, channelId, senderId, content, now);
  if (meta.messageId) seenIds.set(meta.messageId, now);
  return false;
}

export function parseLogisticsQuery(text: string): Record<string, unknown> | null {
  try {
    const v = JSON.parse(String(text ?? "").trim());
    return v && typeof v === "object" && v.op === "query" ? v : null;
  } catch {
    return null;
  }
}
export function extractLogisticsRequestId(text: string): string | null {
  try {
    const v = JSON.parse(String(text ?? "").trim());
    return v && typeof v === "object" && v.op === "query_result" && typeof v.request_id === "string" && v.request_id
      ? v.request_id
      : null;
  } catch {
    return null;
  }
}
export const isAgentRunFailed = (text: string) =>
  String(text ?? "").includes("The agent run failed before producing a reply") ||
  String(text ?? "").includes("LLM request failed");

export async function refreshLimits() {
  try {
    const r = await shellInvoke("task_limits_get");
    if (!r || typeof r !== "object") return;
    const n = typeof r.toolIterations === "number" && r.toolIterations > 0 ? r.toolIterations : 200;
    const m = typeof r.timeoutMinutes === "number" && r.timeoutMinutes > 0 ? r.timeoutMinutes : 30;
    limits = { toolIterations: n, timeoutSecs: m * 60 };
  } catch (e) {
    console.warn("[DMHandler] task_limits_get 失败，沿用上次的上限:", e);
  }
}
export const currentLimits = () => ({ ...limits });

export async function getDmChannelBotCount(channelId: string): Promise<number> {
  try {
    const members = await api.getDmChannelMembers(channelId);
    return (members ?? []).filter((m) => m?.member_type === "bot").length;
  } catch {
    return 0;
  }
}

export function ensureChannelSubscription(channelId: string, botId: string) {
  handled.set(channelId, { channelId, botId });
}

export function stopLightClock(channelId: string) {
  const c = clocks.get(channelId);
  if (c) {
    clocks.delete(channelId);
    c.stop();
  }
}

function clearChannel(channelId: string) {
  stopLightClock(channelId);
  const st = useStore.getState();
  st.setBotThinking(channelId, false);
  st.setBotThinkingBots(channelId, []);
  st.clearChannelEventFeedback(channelId);
}

export function markQueued(channelId: string, botId: string) {
  const st = useStore.getState();
  st.setBotThinking(channelId, true);
  st.setBotThinkingBots(channelId, [botId]);
}
export function unmarkQueued(channelId: string) {
  const st = useStore.getState();
  st.setBotThinking(channelId, false);
  st.setBotThinkingBots(channelId, []);
}

export async function sendAsBot(alias: string, channelId: string, text: string): Promise<boolean> {
  return postAsBot("DMHandler", "sendAsBot", stripPrefix(alias), channelId, text, "dm");
}

export function finishReply(alias: string, channelId: string, botId: string, turnId?: string | null) {
  const st = useStore.getState();
  st.setBotThinking(channelId, false);
  st.setBotThinkingBots(channelId, []);
  scheduleFeedbackClear(() => useStore.getState().clearChannelEventFeedback(channelId));
  if (botId) st.removeBotSessions([botId]);
  stopLightClock(channelId);
  getInterruptWatchdog().clear(alias);
  if (!releaseTurn(alias, "dm", channelId, turnId))
    console.warn(`[DMHandler] finishReply 找不到对应回合，未释放归属（alias=${alias}, channel=${channelId}）`);
}

export async function notifySendFailure(alias: string, channelId: string, botId: string, reason: string) {
  toast(failureToast(reason), "error");
  try {
    if (!(await sendAsBot(alias, channelId, failureNotice(reason)))) console.warn("[DMHandler] 失败提示没能发到私聊");
  } catch (e) {
    console.warn("[DMHandler] 失败提示没能发到私聊:", e);
  }
  if (botId) useStore.getState().removeBotSessions([botId]);
}

export async function forwardLogisticsQuery(botId: string, botName: string, content: string, askingChannel: string) {
  const requestId = `lg_${Date.now()}_${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}`;
  let body = content;
  try {
    const v = JSON.parse(content);
    if (v && typeof v === "object") body = JSON.stringify({ ...v, request_id: requestId });
  } catch {
    /* not JSON: sent as it is */
  }
  logistics.set(requestId, askingChannel);
  let dmId = "";
  try {
    const answer = await api.request<{ data?: { dm_id?: string } } | null>("/api/dm/find-or-create", {
      method: "POST",
      body: JSON.stringify({ user_id: botId, target_id: LOGISTICS_ACCOUNT }),
    });
    dmId = String(answer?.data?.dm_id ?? "").trim();
  } catch (e) {
    console.warn("[DMHandler] 物流私聊没建起来:", e);
  }
  if (!dmId) {
    logistics.delete(requestId);
    return;
  }
  const id = generateMessageId();
  markMessageSent(id);
  sendFrame({
    type: "sync_message",
    message_id: id,
    channel_id: dmId,
    bot_id: botId,
    sender_id: botId,
    sender_type: "bot",
    sender_name: botName,
    content: body,
    timestamp: Date.now(),
    mentioned_ids: [],
  });
}

async function botDisplayName(botId: string): Promise<string> {
  try {
    const self = useStore.getState().serverUser;
    if (!self) return "Bot";
    const answer = await api.getBots(String(self.id));
    for (const d of answer?.devices ?? [])
      for (const b of d?.bots ?? []) if (String(b?.bot_id) === botId && b?.name) return String(b.name);
  } catch {
    /* the default name does */
  }
  return "Bot";
}

export async function handleAgentReplyContent(channelId: string, botId: string, text: string, alias: string) {
  const st = useStore.getState();
  if (text.trim() === NO_REPLY) {
    clearChannel(channelId);
    return;
  }
  st.addChannelEventFeedback(channelId);
  if (parseLogisticsQuery(text)) {
    await forwardLogisticsQuery(botId, await botDisplayName(botId), text, channelId);
    clearChannel(channelId);
    useStore.getState().removeBotSessions([botId]);
    return;
  }
  await sendAsBot(alias, channelId, text);
  if (isAgentRunFailed(text)) await sendAsBot(alias, channelId, FAILED_RUN_HINT);
}

export async function deliverAgentReply(channelId: string, botId: string, text: string, alias: string, turnId: string) {
  if (!alias) {
    console.warn("[DMHandler] deliverAgentReply 没有 alias，回复丢弃");
    return;
  }
  try {
    await handleAgentReplyContent(channelId, botId, text, alias);
  } finally {
    finishReply(alias, channelId, botId, turnId);
  }
}

export function handleDmTurnFrame(alias: string, owner: TurnOwner, frame: Frame) {
  const clock = clocks.get(owner.channelId);
  if (isApprovalFrame(frame)) {
    void ingestApprovalFrame(alias, frame);
    return;
  }
  if (isToolFrame(frame)) {
    clock?.touch();
    ingestToolFrame(owner.channelId, frame);
    return;
  }
  if (frame.type === "chunk") {
    clock?.touch();
    return;
  }
  const text = doneTextOf(frame);
  if (text === null) {
    if (frame.type === "error") void reportModelErrorFromFrame(frame);
    if (frame.type === "done" || frame.type === "error") finishReply(alias, owner.channelId, owner.botId, owner.turnId);
    return;
  }
  if (isAgentRunFailed(text)) void reportModelFailure(text, null);
  else clearModelError();
  void deliverAgentReply(owner.channelId, owner.botId, text, alias, owner.turnId);
}

export function subscribeAgentFrames(alias: string): Promise<() => void> {
  return onFrameFor(alias, (frame) => {
    const owner = ownerOf(alias);
    if (!owner) {
      console.warn(`[DMHandler] ${alias} 的帧没有回合归属，丢弃:`, frame.type);
      return;
    }
    if (owner.kind === "dm" && shouldCountToolCall(owner.channelId, frame))
      useStore.getState().addChannelEventFeedback(owner.channelId);
    if (isAbortedFrame(frame) && owner.kind === "dm") {
      getInterruptWatchdog().feed(alias, frame);
      finishReply(alias, owner.channelId, owner.botId, owner.turnId);
      return;
    }
    getInterruptWatchdog().feed(alias, frame);
    dispatchTurnFrame(alias, frame, owner);
  });
}

async function runTurn(alias: string, owner: TurnOwner, input: string, sourceChannel: string) {
  const channels = [...new Set([owner.channelId, sourceChannel])];
  for (const c of channels) {
    beginTurn(c);
    resetCountedToolCalls(c);
  }
  try {
    const sessionId = await agentSession(alias);
    if (!sessionId) {
      console.warn(`[DMHandler] ${alias} 连上了但没拿到 serverSessionId`);
      await notifySendFailure(alias, owner.channelId, owner.botId, NOT_READY_REASON);
      finishReply(alias, owner.channelId, owner.botId, owner.turnId);
      return;
    }
    if (!(await ensureAgentListener(alias))) console.warn("[DMHandler] 帧订阅没挂上，回复可能回不来");
    await refreshLimits();
    await sendTurn(alias, owner, input);
    const st = useStore.getState();
    for (const c of channels) {
      st.setBotThinkingBots(c, [owner.botId]);
      stopLightClock(c);
      const clock = new LightClock({
        light: () => useStore.getState().setBotThinking(c, true),
        dark: () => {
          const s = useStore.getState();
          s.setBotThinking(c, false);
          s.setBotThinkingBots(c, []);
          s.clearChannelEventFeedback(c);
        },
        hardMs: hardDeadlineMs(limits.timeoutSecs, limits.toolIterations, 4),
      });
      clock.start();
      clocks.set(c, clock);
    }
    sessions.set(sessionId, { channelId: owner.channelId, botId: owner.botId, agentId: alias });
    useStore.setState((s) => ({ botSessionMap: { ...s.botSessionMap, [owner.botId]: sessionId } }));
  } catch (e) {
    console.warn("[DMHandler] 回合启动失败:", e);
    getInterruptWatchdog().clear(alias);
    const message = (e as { message?: unknown } | null | undefined)?.message;
    await notifySendFailure(alias, owner.channelId, owner.botId, String(message ?? e ?? "未知错误"));
    finishReply(alias, owner.channelId, owner.botId, owner.turnId);
  }
}

export async function handleDmMessage(
  channelId: string,
  content: string,
  suggestedBotId: string | null | undefined,
  senderId: string,
  meta: DmMeta = {},
) {
  try {
    if (!content || !String(content).trim()) return;
    // Service notices are never a turn of the conversation, whoever passes them on.
    if (meta.senderType === "system") return;
    if (shouldSkipDm(channelId, content, senderId, meta)) return;

    let botId = suggestedBotId && String(suggestedBotId).length === 9 ? String(suggestedBotId) : "";
    let members: DmMemberRecord[] | null = null;
    if (!botId) {
      try {
        members = await api.getDmChannelMembers(channelId);
      } catch {
        members = null;
      }
      botId = String((members ?? []).find((m) => m?.member_type === "bot")?.user_id ?? "");
    }
    let count = members
      ? members.filter((m) => m?.member_type === "bot").length
      : await getDmChannelBotCount(channelId);
    if (count === 0 && botId.length === 9) count = 1;
    if (count > 1) return;
    if (!botId) {
      if (useStore.getState().botThinkingChannels[channelId]) clearChannel(channelId);
      return;
    }
    ensureChannelSubscription(channelId, botId);

    const hash = await getMachineHash().catch(() => "");
    const binding = await api.getBotAgentBinding(botId, hash || undefined);
    if (!binding?.bound || !binding?.agent_id) {
      console.log("[DMHandler] 机器人没有绑定 agent，跳过:", botId);
      return;
    }
    if (hash && binding.device_id && String(binding.device_id) !== hash) {
      console.log("[DMHandler] 机器人的 agent 在别的设备上，由那台设备回复:", botId);
      return;
    }
    const alias = stripPrefix(binding.agent_id);

    let replyChannel = channelId;
    let input: string;
    const requestId = extractLogisticsRequestId(content);
    const logisticsAnswer = Boolean(requestId && logistics.has(requestId));
    const verdict = await decideRelay({
      senderId,
      alias,
      botId,
      channelId,
      isLogisticsAnswer: logisticsAnswer && senderId === LOGISTICS_ACCOUNT,
    });
    if (!verdict.relay) return;
    if (logisticsAnswer) {
      replyChannel = logistics.get(requestId!)!;
      logistics.delete(requestId!);
      input = `${LOGISTICS_PROMPT}\n${content}`;
    } else {
      input = await buildChatMessageWithAsr(content, transcribeVoiceUrl);
      if (!input.trim()) return;
      input = senderLine(senderId, meta.senderType, verdict.owner) + input;
    }

    const owner: TurnOwner = {
      kind: "dm",
      channelId: replyChannel,
      botId,
      senderId,
      turnId: newTurnId("dm", replyChannel),
    };
    const run = () => runTurn(alias, owner, input, channelId);
    const got = acquireTurn(alias, owner, run);
    if (got.status === "running") await run();
    else if (got.status === "queued") markQueued(replyChannel, botId);
    else {
      unmarkQueued(replyChannel);
      toast(queueFullToast(got.limit), "error");
    }
  } catch (e) {
    console.warn("[DMHandler] 处理私聊失败:", e);
  }
}

// The composer's hand-off of the user's own DM (its local id), before its echo returns.
export function handOffDmMessage(args: {
  localId: string;
  channelId: string;
  content: string;
  botId: string | null;
  senderId: string;
}) {
  return handleDmMessage(args.channelId, args.content, args.botId, args.senderId, {
    messageId: args.localId,
    handedOff: true,
  });
}

export async function handleLinkEnd(agent?: string) {
  const wd = getInterruptWatchdog();
  const aliases = [...new Set([...wd.pendingAliases(), ...ownedAliases()])].filter((a) => !agent || a === agent);
  for (const alias of aliases) {
    const owner = ownerOf(alias);
    const out = wd.peek(alias)?.turnId;
    setTimeout(() => {
      // Only the turn that was out on the ended link is answered for; one sent since, or one
      // still on its way to the new link, goes on.
      const settling = out === undefined ? Promise.resolve(false) : wd.settle(alias, out);
      void settling.then((settled) => {
        if (!settled && owner && ownerOf(alias)?.turnId === owner.turnId && !wd.isPending(alias))
          finishReply(alias, owner.channelId, owner.botId, owner.turnId);
      });
    }, LINK_END_SETTLE_MS);
  }
}

function onBridgeState(payload: ChatStatePayload | null) {
  const dropped = droppedMessageNotice(payload);
  if (dropped) {
    toast(dropped, "error", { durationMs: 8000 });
    return;
  }
  applyBridgeState(payload ?? {});
  const state = payload?.state;
  if (state === "disconnected" || state === "failed")
    void handleLinkEnd(typeof payload?.agent === "string" ? payload.agent : undefined);
  else if (state === "connected") {
    void reconnectApproval().catch(() => undefined);
    for (const { channelId } of handled.values()) {
      clearChannel(channelId);
      clearToolCards(channelId);
    }
    sessions.clear();
    for (const entry of [...handled.values()]) ensureChannelSubscription(entry.channelId, entry.botId);
  }
}

let cleanupInstalled = false;
export async function setupReconnectCleanup() {
  if (cleanupInstalled) return;
  cleanupInstalled = true;
  try {
    const seam = testSeam<(event: string, cb: (p: ChatStatePayload | null) => void) => unknown>("__BQ_LISTEN__");
    if (typeof seam === "function") seam("bq:state", onBridgeState);
    else await listen<ChatStatePayload | null>("bq:state", (e) => onBridgeState(e.payload));
  } catch (e) {
    cleanupInstalled = false;
    console.warn("[DMHandler] bq:state 监听没挂上，断线后的清理不会发生:", e);
  }
}

export async function resetDmChannel(channelId: string): Promise<boolean> {
  const found = [...sessions].filter(([, s]) => s.channelId === channelId);
  for (const alias of ownedAliases()) {
    const o = ownerOf(alias);
    if (o?.kind === "dm" && o.channelId === channelId) release(alias, o);
  }
  const bots: string[] = [];
  for (const [sid, s] of found) {
    bots.push(s.botId);
    try {
      await abortAgent(s.agentId);
    } catch (e) {
      console.warn("[DMHandler] 卡死重置时中断失败，继续:", e);
    }
    sessions.delete(sid);
  }
  if (bots.length) useStore.getState().removeBotSessions(bots);
  clearChannel(channelId);
  clearToolCards(channelId);
  return found.length > 0;
}

let installed = false;
// Registrations of the relay, done once by the main window (the canvas window loads the
// same bundle and must not relay).
export function installDmRelay() {
  if (installed) return;
  installed = true;
  registerInterruptSink("dm", {
    send: (alias, channelId, text) => sendAsBot(alias, channelId, text),
    finish: (alias, channelId, botId, turnId) => finishReply(alias, channelId, botId, turnId),
    warn: (text) => console.warn(text),
  });
  registerTurnSink("dm", handleDmTurnFrame);
  setFrameSubscriber(subscribeAgentFrames);
  void setupReconnectCleanup();
}
export function resetDmRelayInstallForTests() {
  installed = false;
  cleanupInstalled = false;
}
