// One live WebSocket per page to the companion service: register after every open, a
// ping every 30 s, a reconnect 3 s after every close, and incoming frames into the store.
import { useEffect, useState } from "react";
import { api } from "../api/client";
import { wsUrl } from "../api/base";
import { currentLabel } from "../shell/shell";
import { getMachineHash } from "../device/identity";
import { getLocalBotIds } from "../store/localBotCache";
import { useStore } from "../store/store";
import type { ChatMessage, DmChannel, Mention } from "../store/types";
import type { OutgoingFrame, SyncFrame, WireMention } from "../api/records";
import { timingLog } from "../timing/timing";
import { getDmBotId, handleDmMessage, isDmChannel, isMessageSent } from "../relay/dmRelay";
import { handleGroupMention, handleMpMessage } from "../relay/groupMentions";
import { communityServer } from "../chat/sidebarLoad";
import { maybePlayNotify } from "../chat/sounds";
import { botTurnRunningIn } from "../relay/agentTurn";
import { botNameByIdFrom, setBotNames, updateBotName } from "../chat/botNames";
import { setFrameSender } from "../relay/outbox";

export const RECONNECT_MS = 3000;
export const PING_MS = 30_000;
export const RECENT_MS = 30_000;
export const SEND_DEDUPE_MS = 10_000;
export const READ_THROTTLE_MS = 1000;
export const BOT_NAME_REFRESH_MS = 2000;

let socket: WebSocket | null = null;
let connected = false;
let connecting = false;
let generation = 0;
let queue: string[] = [];
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
let pingTimer: ReturnType<typeof setInterval> | null = null;
let listener: ((open: boolean) => void) | null = null;
let lastUser: string | null = null;
let lastHash: string | null = null;
const sentIds = new Map<string, number>();
const readThrottle = new Map<string, number>();
let lastBotNameRefresh = Number.NEGATIVE_INFINITY;
let botNameTimer: ReturnType<typeof setTimeout> | null = null;

export function resetServerSyncForTests() {
  if (socket) detach(socket);
  socket?.close();
  socket = null;
  connected = connecting = false;
  queue = [];
  if (reconnectTimer) clearTimeout(reconnectTimer);
  if (pingTimer) clearInterval(pingTimer);
  reconnectTimer = pingTimer = null;
  sentIds.clear();
  readThrottle.clear();
  if (botNameTimer) clearTimeout(botNameTimer);
  botNameTimer = null;
  lastBotNameRefresh = Number.NEGATIVE_INFINITY;
}

export const isServerSyncConnected = () => connected;

function detach(ws: WebSocket) {
  ws.onopen = ws.onclose = ws.onerror = ws.onmessage = null;
}

function stopPing() {
  if (pingTimer) clearInterval(pingTimer);
  pingTimer = null;
}

function scheduleReconnect(userId: string, hash: string) {
  if (reconnectTimer) clearTimeout(reconnectTimer);
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    singletonConnect(userId, hash);
  }, RECONNECT_MS);
}

export function singletonConnect(userId: string, machineHash: string) {
  lastUser = userId;
  lastHash = machineHash;
  if (connecting || (socket && socket.readyState === WebSocket.OPEN)) return;
  connecting = true;
  if (socket) {
    detach(socket);
    try {
      socket.close();
    } catch {
      /* already closed */
    }
    socket = null;
  }
  stopPing();
  if (reconnectTimer) clearTimeout(reconnectTimer);
  reconnectTimer = null;
  const gen = ++generation;
  let ws: WebSocket;
  try {
    ws = new WebSocket(wsUrl(api.baseUrl));
  } catch (e) {
    // Live sync must not stay gone: the same 3 s retry as after a close.
    console.error("[ServerSync] 无法创建 WebSocket:", e);
    connecting = false;
    scheduleReconnect(userId, machineHash);
    return;
  }
  socket = ws;
  ws.onopen = () => {
    if (gen !== generation) return;
    connected = true;
    connecting = false;
    useStore.getState().setConnected(true);
    listener?.(true);
    if (lastUser && lastHash) ws.send(JSON.stringify({ type: "register", user_id: lastUser, machine_hash: lastHash }));
    singletonFlushQueue();
    pingTimer = setInterval(() => {
      if (socket?.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: "ping" }));
    }, PING_MS);
  };
  ws.onclose = () => {
    if (gen !== generation) return;
    connected = false;
    stopPing();
    connecting = false;
    useStore.getState().setConnected(false);
    listener?.(false);
    scheduleReconnect(userId, machineHash);
  };
  ws.onerror = (e) => {
    if (gen !== generation) return;
    console.warn("[ServerSync] socket error:", e);
    connecting = false;
  };
  ws.onmessage = (e) => {
    if (gen !== generation) return;
    handleIncoming(typeof e.data === "string" ? e.data : "");
  };
}

export function singletonSendWsMessage(frame: OutgoingFrame) {
  const now = Date.now();
  const id = frame.message_id ? String(frame.message_id) : "";
  if (id) {
    // A repeat of the same message, not a repeat of the same words.
    const at = sentIds.get(id);
    if (at !== undefined && now - at < SEND_DEDUPE_MS) return;
    sentIds.set(id, now);
  }
  const text = JSON.stringify(frame);
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
  else queue.push(text);
}
setFrameSender(singletonSendWsMessage);

export function singletonFlushQueue() {
  const held = queue;
  queue = [];
  for (let i = 0; i < held.length; i++) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(held[i]);
    else {
      queue = [...held.slice(i), ...queue];
      return;
    }
  }
}

export function singletonRegister(userId: string, machineHash: string) {
  singletonSendWsMessage({ type: "register", user_id: userId, machine_hash: machineHash });
}

export function normalizeMentionedIds(value: unknown): string[] {
  if (Array.isArray(value)) return value as string[];
  if (typeof value === "string") {
    try {
      const parsed = JSON.parse(value);
      return Array.isArray(parsed) ? parsed : [];
    } catch {
      return [];
    }
  }
  return [];
}

export function normalizeMentions(value: unknown): Mention[] {
  let list: unknown = value;
  if (typeof value === "string") {
    try {
      list = JSON.parse(value);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(list)) return [];
  return (list as (Partial<WireMention> | null)[]).map((m) => ({
    userId: m?.user_id,
    name: m?.name,
    offset: m?.offset,
    length: m?.length,
  })) as Mention[];
}

export const isChatMessage = (f: SyncFrame) => Boolean(f && f.channel_id && f.sender_id && f.content);

export function shouldCallReadStatus(channelId: string, now = Date.now()): boolean {
  const at = readThrottle.get(channelId);
  if (at !== undefined && now - at < READ_THROTTLE_MS) return false;
  readThrottle.set(channelId, now);
  return true;
}

const MSG_CONTINUE = /\n?\s*\{"msg_continue"\s*:\s*"true"\}\s*$/;
function parseMsgContinue(content: string): { content: string; more: boolean } {
  if (MSG_CONTINUE.test(content)) return { content: content.replace(MSG_CONTINUE, ""), more: true };
  return { content, more: false };
}

const isRecent = (id: string, now: number) => {
  const at = sentIds.get(id);
  return at !== undefined && now - at < RECENT_MS;
};

function moveToTop(list: DmChannel[], channelId: string, content: string, isCurrent: boolean): DmChannel[] | null {
  const entry = list.find((c) => c.id === channelId);
  if (!entry) return null;
  const moved = {
    ...entry,
    lastMessageAt: Date.now(),
    lastMessage: content,
    unreadCount: isCurrent ? entry.unreadCount : (entry.unreadCount ?? 0) + 1,
  };
  return [moved, ...list.filter((c) => c !== entry)];
}

function onChat(frame: SyncFrame) {
  const st = useStore.getState();
  const now = Date.now();
  const { content, more } = parseMsgContinue(String(frame.content));
  const channelId = String(frame.channel_id);
  const senderId = String(frame.sender_id);
  const message: ChatMessage = {
    id: frame.message_id ? String(frame.message_id) : `msg-${now}`,
    channelId,
    senderId,
    senderName: frame.sender_name || "Unknown",
    senderAvatar: frame.sender_avatar,
    content,
    timestamp: typeof frame.timestamp === "number" ? frame.timestamp : now,
    senderType: frame.sender_type || "user",
    userXp: frame.user_xp,
    // Kept as the history keeps it, so a reply shows its quote whichever way it arrived.
    quotedId: frame.quoted_id ?? undefined,
    mentionedIds: normalizeMentionedIds(frame.mentioned_ids),
    mentions: normalizeMentions(frame.mentions),
  };
  const recent = isRecent(message.id, now);
  const existing = (st.serverMessages[channelId] ?? []).find((m) => m.id === message.id);
  if (existing) {
    if (existing.status !== "confirmed") st.updateServerMessageStatus(channelId, message.id, "confirmed");
  } else if (!recent) {
    st.addServerMessage(channelId, message);
  }
  void timingLog("ws-recv", {
    type: frame.type ?? null,
    msgTs: frame.timestamp ?? null,
    now,
    ageMs: typeof frame.timestamp === "number" ? now - frame.timestamp : -1,
  });
  maybePlayNotify({
    senderId,
    selfId: st.serverUser ? String(st.serverUser.id) : null,
    msgAgeMs: typeof frame.timestamp === "number" ? now - frame.timestamp : -1,
  });

  const self = st.serverUser ? String(st.serverUser.id) : null;
  const fromOther = senderId !== self;
  const isCurrent = st.currentChannelId === channelId;
  const inDms = st.dmChannels.some((c) => c.id === channelId);
  const inGroups = st.groupChannels.some((c) => c.id === channelId);
  if (fromOther && isCurrent && self) {
    if (inDms) {
      if (shouldCallReadStatus(channelId))
        void api.updateReadStatus(channelId, message.id).catch((e) => console.warn("[ServerSync] 标记已读失败:", e));
      st.setDmChannels(useStore.getState().dmChannels.map((c) => (c.id === channelId ? { ...c, unreadCount: 0 } : c)));
    } else if ((st.channelUnreadCounts[channelId] ?? 0) > 0 && shouldCallReadStatus(channelId)) {
      void api
        .updateChannelReadStatus(channelId, message.id)
        .catch((e) => console.warn("[ServerSync] 标记已读失败:", e));
      st.clearChannelUnread(channelId);
    }
  }
  if (fromOther) {
    // Filed by membership of the two lists, never guessed from the digits of the id.
    const s = useStore.getState();
    if (inDms) {
      const next = moveToTop(s.dmChannels, channelId, content, isCurrent);
      if (next) s.setDmChannels(next);
    } else if (inGroups) {
      const next = moveToTop(s.groupChannels, channelId, content, isCurrent);
      if (next) s.setGroupChannels(next);
    }
  }
  if (frame.user_xp !== undefined && frame.user_xp !== null && !fromOther)
    useStore.getState().setTotalExp(Number(frame.user_xp));
  if (getLocalBotIds().includes(senderId)) {
    if (more) useStore.getState().setBotThinkingBots(channelId, [senderId]);
    // A relay turn that goes on posts its parts without the marker: it keeps its mark.
    else if (!botTurnRunningIn(channelId, senderId)) useStore.getState().removeBotThinking(channelId, senderId);
  }
  if (!existing && !recent) sentIds.set(message.id, now);
  const mentioned = message.mentionedIds ?? [];
  if (mentioned.length && frame.message_id) sentIds.set(String(frame.message_id), now);
  const localBots = getLocalBotIds();
  const dmBot = isDmChannel(channelId) ? getDmBotId(channelId) : null;
  let relayed = false;
  // A service notice (sender type "system") is the service talking, never the user: it is
  // shown, not handed to an agent.
  const notice = frame.sender_type === "system";
  if (
    dmBot &&
    !notice &&
    !localBots.includes(senderId) &&
    !recent &&
    !isMessageSent(message.id) &&
    frame.sender_type !== "bot"
  ) {
    relayed = true;
    void handleDmMessage(channelId, String(frame.content ?? ""), dmBot, senderId, {
      messageId: frame.message_id ? String(frame.message_id) : undefined,
      senderType: frame.sender_type,
    });
  }
  if (relayed || notice || isMessageSent(message.id)) return;
  const botMentions = [...new Set(mentioned.map(String).filter((id) => id !== senderId && localBots.includes(id)))];
  if (!botMentions.length) return;
  void (async () => {
    let members: string[] | null = null;
    try {
      const list = await api.getChannelMembers(channelId);
      members = (list ?? []).map((m) => String(m?.member_id ?? m?.user_id));
    } catch {
      members = null;
    }
    await handleGroupMention(
      message.id,
      channelId,
      String(frame.content ?? ""),
      botMentions,
      senderId,
      mentioned.map(String),
      members,
      frame.sender_type === "bot" ? "bot" : "user",
    );
  })();
}

async function mergeList(kind: "group" | "dm", id: string) {
  const st = useStore.getState();
  const self = st.serverUser ? String(st.serverUser.id) : null;
  if (!self) return;
  const held = kind === "group" ? st.groupChannels : st.dmChannels;
  if (held.some((c) => c.id === id)) return;
  try {
    const fetched = kind === "group" ? await api.getGroups(self) : await api.getDMs(self);
    const now = useStore.getState();
    const current = kind === "group" ? now.groupChannels : now.dmChannels;
    const known = new Set(current.map((c) => c.id));
    const merged = [...fetched.filter((c) => !known.has(c.id)), ...current];
    if (kind === "group") now.setGroupChannels(merged);
    else now.setDmChannels(merged);
  } catch (e) {
    console.warn(`[ServerSync] 刷新${kind === "group" ? "群聊" : "私聊"}列表失败:`, e);
  }
}

// A frame's `uid` never picks whose data is fetched: only the signed-in user's.
function ownUid(frame: SyncFrame): string | null {
  const self = useStore.getState().serverUser;
  const selfId = self ? String(self.id) : null;
  if (!selfId) return null;
  if (frame.uid !== undefined && frame.uid !== null && frame.uid !== "" && String(frame.uid) !== selfId) {
    console.warn(`[ServerSync] ${frame.type} 的 uid ${frame.uid} 不是当前用户，忽略`);
    return null;
  }
  return selfId;
}

export async function refreshCommunityStructure() {
  const self = useStore.getState().serverUser;
  if (!self) return;
  try {
    const communities = await api.getCommunitiesWithPermission(String(self.id));
    const servers = await Promise.all(
      communities.map(async (c) =>
        communityServer(
          c,
          (await api.getChannels(String(c.id))).map((ch) => ({
            ...ch,
            type: ch.type ?? ch.channel_type ?? (Array.isArray(ch.channels) ? "category" : "group"),
            allow_bot_at_members: ch.allow_bot_at_members,
          })),
        ),
      ),
    );
    useStore.getState().setServersOnly(servers);
  } catch (e) {
    console.warn("[ServerSync] 刷新社区结构失败:", e);
  }
}

// The whole bot-name cache from the user's devices; a failure keeps the names it had.
export async function refreshBotNames(userId: string) {
  lastBotNameRefresh = Date.now();
  try {
    const answer = await api.getBots(userId);
    const self = useStore.getState().serverUser;
    if (!self || String(self.id) !== userId) return;
    setBotNames(botNameByIdFrom(answer?.devices));
  } catch (e) {
    console.warn("[ServerSync] 刷新机器人名字失败:", e);
  }
}

// At most one refresh per 2 s; calls inside the window share one pending refresh, which
// reads the names of whoever is signed in when it fires.
export function scheduleBotNameRefresh(userId: string) {
  const since = Date.now() - lastBotNameRefresh;
  if (since >= BOT_NAME_REFRESH_MS) {
    void refreshBotNames(userId);
    return;
  }
  if (botNameTimer) return;
  botNameTimer = setTimeout(() => {
    botNameTimer = null;
    const self = useStore.getState().serverUser;
    if (self) void refreshBotNames(String(self.id));
  }, BOT_NAME_REFRESH_MS - since);
}

function handleFrame(frame: SyncFrame) {
  const st = useStore.getState();
  switch (frame.type) {
    case "member_joined": {
      const ids = (Array.isArray(frame.joined_member_ids) ? frame.joined_member_ids : []).map(String);
      const self = st.serverUser ? String(st.serverUser.id) : null;
      if (ids.length && ids.some((id: string) => id === self || getLocalBotIds().includes(id)))
        void refreshCommunityStructure();
      if (frame.channel_id) st.refreshMembers();
      return;
    }
    case "community_changed":
      console.log("[ServerSync] community_changed", frame.community_id);
      void refreshCommunityStructure();
      return;
    case "new_group":
      void mergeList("group", String(frame.group_id ?? ""));
      return;
    case "new_dm":
      void mergeList("dm", String(frame.dm_id ?? ""));
      return;
    case "new_bot":
      console.log("[ServerSync] new_bot", frame.bot_id);
      return;
    case "bot_deleted": {
      const uid = ownUid(frame);
      if (uid)
        void api.getDMs(uid).then(
          (list) => useStore.getState().setDmChannels(list),
          (e) => console.warn("[ServerSync] 刷新私聊列表失败:", e),
        );
      return;
    }
    case "bot_updated": {
      const uid = ownUid(frame);
      if (!uid) return;
      const name = typeof frame.name === "string" ? frame.name.trim() : "";
      const botId =
        typeof frame.bot_id === "string" || typeof frame.bot_id === "number" ? String(frame.bot_id).trim() : "";
      if (name && botId) updateBotName(botId, name);
      else scheduleBotNameRefresh(uid);
      return;
    }
    case "message_deleted":
      if (frame.channel_id && frame.message_id)
        st.removeServerMessage(String(frame.channel_id), String(frame.message_id));
      return;
    case "message_pinned":
    case "message_unpinned":
      if (frame.channel_id && frame.message_id)
        st.updateServerMessage(String(frame.channel_id), String(frame.message_id), {
          isPinned: frame.type === "message_pinned",
        });
      return;
    case "ack":
      console.log("[ServerSync] ack", frame);
      return;
    case "mp_message": {
      const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
      const m = {
        mp_msg_id: text(frame.mp_msg_id),
        bot_id: text(frame.bot_id),
        agent_id: text(frame.agent_id),
        channel_key: text(frame.channel_key),
        from_openid: text(frame.from_openid),
        msg_type: text(frame.msg_type) || "text",
        content: text(frame.content),
      };
      if (m.mp_msg_id && m.content) void handleMpMessage(m);
      return;
    }
    default:
      console.log("[ServerSync] Unknown message type", frame.type);
  }
}

export function handleIncoming(text: string) {
  let frame: SyncFrame;
  try {
    frame = JSON.parse(text);
  } catch {
    console.warn("[ServerSync] 不是 JSON 的帧，丢弃:", text.slice(0, 200));
    return;
  }
  if (!frame || typeof frame !== "object") return;
  if (isChatMessage(frame)) onChat(frame);
  else handleFrame(frame);
}

export function cleanupMessageIdTimestamps(now = Date.now()) {
  for (const [id, at] of sentIds) if (now - at > RECENT_MS) sentIds.delete(id);
}

let sweep: ReturnType<typeof setInterval> | null = null;
// Script-load work of the main window only: the canvas window loads the same bundle.
export function startServerSyncSweep() {
  if (sweep || currentLabel() !== "main") return;
  sweep = setInterval(() => cleanupMessageIdTimestamps(), 60_000);
}

// The hook's actions read the signed-in user when they run, so they are the same functions
// on every render.
const connect = async () => {
  const u = useStore.getState().serverUser;
  if (!u) return;
  singletonConnect(String(u.id), await getMachineHash());
};
const register = async () => {
  const u = useStore.getState().serverUser;
  if (!u) return;
  singletonRegister(String(u.id), await getMachineHash());
};
const syncMessage = (m: {
  messageId?: string;
  channelId: string;
  botId: string;
  senderType?: string;
  senderName?: string;
  content: string;
}) => {
  const id = m.messageId ?? `msg_${Date.now()}_${Math.random().toString(36).slice(2, 11)}`;
  const senderType = m.senderType ?? "user";
  singletonSendWsMessage({
    type: "sync_message",
    message_id: id,
    channel_id: m.channelId,
    bot_id: m.botId,
    sender_id: useStore.getState().serverUser?.id,
    sender_type: senderType,
    sender_name: m.senderName ?? (senderType === "bot" ? "Bot" : "Tovin"),
    content: m.content,
    timestamp: Date.now(),
  });
  return id;
};

export function useServerSync() {
  const user = useStore((s) => s.serverUser);
  const [isConnected, setIsConnected] = useState(connected);
  useEffect(() => {
    listener = setIsConnected;
    return () => {
      if (listener === setIsConnected) listener = null;
    };
  }, []);
  const userId = user ? String(user.id) : null;
  useEffect(() => {
    if (userId !== null) void connect();
  }, [userId]);
  return { isConnected, connect, register, syncMessage };
}
