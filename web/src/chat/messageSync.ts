// Messages of a channel from the companion service: the latest page once per channel and
// page load, older pages on demand. "More to load" and "loading" are kept per channel.
import { useEffect } from "react";
import { api, type SyncedMessage } from "../api/client";
import { useStore } from "../store/store";
import type { ChatMessage } from "../store/types";
import { once, onceKey, stepViewSwitch } from "../timing/timing";

export const PAGE_SIZE = 30;

function toMs(t: unknown): number {
  if (typeof t === "number") return t < 1e12 ? t * 1000 : t;
  const n = Number(t);
  if (Number.isFinite(n) && String(t).trim() !== "") return n < 1e12 ? n * 1000 : n;
  const d = Date.parse(String(t));
  return Number.isFinite(d) ? d : 0;
}

export function shapeSynced(m: SyncedMessage): ChatMessage {
  return {
    id: String(m.id),
    senderId: String(m.senderId ?? m.sender_id ?? ""),
    senderName: m.senderName ?? m.sender_name,
    senderAvatar: m.senderAvatar ?? m.sender_avatar,
    senderType: m.senderType ?? m.sender_type,
    content: String(m.content ?? ""),
    timestamp: toMs(m.timestamp),
    quotedId: m.quotedId ?? m.quoted_id ?? undefined,
    mentionedIds: Array.isArray(m.mentionedIds) ? m.mentionedIds.map(String) : undefined,
    mentions: Array.isArray(m.mentions) ? m.mentions : undefined,
    userXp: m.userXp,
  };
}

export async function loadLatestMessages(channelId: string): Promise<void> {
  const user = useStore.getState().serverUser;
  if (!user || !channelId) return;
  try {
    const started = performance.now();
    const result = await once(onceKey.channelLatest(String(user.id), channelId), () =>
      api.syncMessages(channelId, PAGE_SIZE),
    );
    if (result.skipped) return;
    const list = result.value.messages.map(shapeSynced);
    const st = useStore.getState();
    st.batchAddServerMessages(channelId, list);
    st.setSyncHasMoreOld(channelId, list.length >= PAGE_SIZE);
    stepViewSwitch("t4", { view: "messages", ipcMs: Math.round(performance.now() - started), n: list.length });
  } catch (e) {
    console.warn("[MessageSync] 拉取最新消息失败:", e);
  }
}

export async function loadOlderMessages(channelId: string): Promise<void> {
  const st = useStore.getState();
  if (!channelId || st.syncLoadingMore[channelId]) return;
  st.setSyncLoadingMore(channelId, true);
  try {
    const stored = st.serverMessages[channelId] ?? [];
    if (stored.length === 0) {
      st.setSyncHasMoreOld(channelId, false);
      return;
    }
    const oldest = Math.min(...stored.map((m) => m.timestamp));
    const answer = await api.syncMessages(channelId, PAGE_SIZE, new Date(oldest).toISOString());
    const known = new Set((useStore.getState().serverMessages[channelId] ?? []).map((m) => m.id));
    const fresh = answer.messages.map(shapeSynced).filter((m) => !known.has(m.id));
    if (fresh.length) useStore.getState().batchAddServerMessages(channelId, fresh);
    useStore.getState().setSyncHasMoreOld(channelId, fresh.length >= PAGE_SIZE);
  } catch (e) {
    console.warn("[MessageSync] 拉取更早消息失败:", e);
  } finally {
    useStore.getState().setSyncLoadingMore(channelId, false);
  }
}

export function useMessageSync() {
  const channelId = useStore((s) => s.currentChannelId);
  const userId = useStore((s) => (s.serverUser ? String(s.serverUser.id) : null));
  const hasMoreOld = useStore((s) => (channelId ? Boolean(s.syncHasMoreOld[channelId]) : false));
  const loadingMore = useStore((s) => (channelId ? Boolean(s.syncLoadingMore[channelId]) : false));
  useEffect(() => {
    if (channelId && userId) void loadLatestMessages(channelId);
  }, [channelId, userId]);
  return { loadLatestMessages, loadOlderMessages, hasMoreOld, loadingMore };
}

export function windowedMessages<T>(sorted: T[], count: number): T[] {
  if (!Number.isFinite(count) || count <= 0 || count >= sorted.length) return sorted;
  return sorted.slice(sorted.length - Math.floor(count));
}
