import { getLocalBotIds } from "../localBotCache";
import { addServerMessageTo, batchAddTo, markCancelled, shouldCancelQueuedMessage } from "../messages";
import type { ChatMessage, PendingFile } from "../types";
import type { Slice } from "./slice";

export const MAX_PENDING_FILES = 6;

// The channels' messages (as the server holds them and as shown), drafts, the quote and
// the attachments waiting to be sent.
export interface MessagesSlice {
  messages: Record<string, ChatMessage[]>;
  serverMessages: Record<string, ChatMessage[]>;
  drafts: Record<string, string>;
  quotedMessage: ChatMessage | null;
  pendingFiles: Record<string, PendingFile[]>;
  channelUnreadCounts: Record<string, number>;
  syncHasMore: boolean;
  // Per channel: after a switch, "load more" speaks of the channel on screen.
  syncLoadingMore: Record<string, boolean>;
  syncHasMoreOld: Record<string, boolean>;
  setSyncLoadingMore(channelId: string, on: boolean): void;
  setSyncHasMoreOld(channelId: string, on: boolean): void;
  addMessage(channelId: string, m: ChatMessage): void;
  forceAddMessage(channelId: string, m: ChatMessage): void;
  setMessages(channelId: string, list: ChatMessage[]): void;
  addServerMessage(channelId: string, m: ChatMessage): void;
  batchAddServerMessages(channelId: string, list: ChatMessage[]): void;
  setServerMessages(channelId: string, list: ChatMessage[]): void;
  removeServerMessage(channelId: string, id: string): void;
  updateServerMessage(channelId: string, id: string, patch: Partial<ChatMessage>): void;
  updateServerMessageStatus(channelId: string, id: string, status: string, error?: string): void;
  updateServerMessageId(channelId: string, tempId: string, serverId: string): void;
  cancelPendingMessages(channelId: string): void;
  addPendingFile(channelId: string, f: PendingFile): void;
  removePendingFile(channelId: string, id: string): void;
  clearPendingFiles(channelId: string): void;
  updatePendingFileStatus(channelId: string, id: string, status: string, extra?: Record<string, unknown>): void;
  setChannelUnreadCounts(map: Record<string, number>): void;
  clearChannelUnread(channelId: string): void;
  incrementChannelUnread(channelId: string): void;
  setDraft(channelId: string, text: string): void;
  setQuotedMessage(m: ChatMessage | null): void;
  clearQuotedMessage(): void;
}

function releasePreview(f: PendingFile) {
  if (f.previewUrl && typeof URL !== "undefined" && URL.revokeObjectURL) {
    try {
      URL.revokeObjectURL(f.previewUrl);
    } catch {
      /* already released */
    }
  }
}

export const createMessagesSlice: Slice<MessagesSlice> = (set) => {
  const bothLists = (channelId: string, fn: (m: ChatMessage) => ChatMessage) =>
    set((st) => {
      if (!st.serverMessages[channelId]) return {};
      return {
        serverMessages: { ...st.serverMessages, [channelId]: st.serverMessages[channelId].map(fn) },
        messages: { ...st.messages, [channelId]: (st.messages[channelId] ?? []).map(fn) },
      };
    });
  return {
    messages: {},
    serverMessages: {},
    drafts: {},
    quotedMessage: null,
    pendingFiles: {},
    channelUnreadCounts: {},
    syncHasMore: false,
    syncLoadingMore: {},
    syncHasMoreOld: {},
    setSyncLoadingMore: (channelId, on) =>
      set((st) => ({ syncLoadingMore: { ...st.syncLoadingMore, [channelId]: on } })),
    setSyncHasMoreOld: (channelId, on) => set((st) => ({ syncHasMoreOld: { ...st.syncHasMoreOld, [channelId]: on } })),
    addMessage: (channelId, m) =>
      set((st) => {
        const list = st.messages[channelId] ?? [];
        if (list.some((x) => x.id === m.id)) return {};
        return { messages: { ...st.messages, [channelId]: [...list, m] } };
      }),
    forceAddMessage: (channelId, m) =>
      set((st) => ({ messages: { ...st.messages, [channelId]: [...(st.messages[channelId] ?? []), m] } })),
    setMessages: (channelId, list) => set((st) => ({ messages: { ...st.messages, [channelId]: list } })),
    addServerMessage: (channelId, m) =>
      set((st) => {
        const next = addServerMessageTo(
          { server: st.serverMessages[channelId] ?? [], display: st.messages[channelId] ?? [] },
          { channelId, ...m },
          { localBotIds: getLocalBotIds(), selfId: st.serverUser ? String(st.serverUser.id) : null },
        );
        return {
          serverMessages: { ...st.serverMessages, [channelId]: next.server },
          messages: { ...st.messages, [channelId]: next.display },
        };
      }),
    batchAddServerMessages: (channelId, list) =>
      set((st) => ({
        serverMessages: {
          ...st.serverMessages,
          [channelId]: batchAddTo(st.serverMessages[channelId] ?? [], list, getLocalBotIds()),
        },
      })),
    setServerMessages: (channelId, list) =>
      set((st) => ({ serverMessages: { ...st.serverMessages, [channelId]: list } })),
    removeServerMessage: (channelId, id) =>
      set((st) => ({
        serverMessages: {
          ...st.serverMessages,
          [channelId]: (st.serverMessages[channelId] ?? []).filter((m) => m.id !== id),
        },
        messages: { ...st.messages, [channelId]: (st.messages[channelId] ?? []).filter((m) => m.id !== id) },
      })),
    updateServerMessage: (channelId, id, patch) => bothLists(channelId, (m) => (m.id === id ? { ...m, ...patch } : m)),
    updateServerMessageStatus: (channelId, id, status, error) =>
      bothLists(channelId, (m) => (m.id === id ? { ...m, status, ...(error !== undefined ? { error } : {}) } : m)),
    updateServerMessageId: (channelId, tempId, serverId) =>
      bothLists(channelId, (m) => (m.id === tempId ? { ...m, id: serverId } : m)),
    cancelPendingMessages: (channelId) => {
      let n = 0;
      set((st) => {
        const fix = (list: ChatMessage[] | undefined) =>
          (list ?? []).map((m) => {
            if (!shouldCancelQueuedMessage(m)) return m;
            n++;
            return markCancelled(m);
          });
        return {
          serverMessages: { ...st.serverMessages, [channelId]: fix(st.serverMessages[channelId]) },
          messages: { ...st.messages, [channelId]: fix(st.messages[channelId]) },
        };
      });
      if (n > 0) console.log(`[cancelPendingMessages] ${channelId}: ${n} 条标为已取消`);
    },
    addPendingFile: (channelId, f) =>
      set((st) => {
        const list = st.pendingFiles[channelId] ?? [];
        if (list.length >= MAX_PENDING_FILES) return {};
        return { pendingFiles: { ...st.pendingFiles, [channelId]: [...list, f] } };
      }),
    removePendingFile: (channelId, id) =>
      set((st) => {
        const list = st.pendingFiles[channelId] ?? [];
        list.filter((f) => f.id === id).forEach(releasePreview);
        return { pendingFiles: { ...st.pendingFiles, [channelId]: list.filter((f) => f.id !== id) } };
      }),
    clearPendingFiles: (channelId) =>
      set((st) => {
        (st.pendingFiles[channelId] ?? []).forEach(releasePreview);
        return { pendingFiles: { ...st.pendingFiles, [channelId]: [] } };
      }),
    updatePendingFileStatus: (channelId, id, status, extra = {}) =>
      set((st) => ({
        pendingFiles: {
          ...st.pendingFiles,
          [channelId]: (st.pendingFiles[channelId] ?? []).map((f) => (f.id === id ? { ...f, ...extra, status } : f)),
        },
      })),
    setChannelUnreadCounts: (map) => set((st) => ({ channelUnreadCounts: { ...st.channelUnreadCounts, ...map } })),
    clearChannelUnread: (channelId) =>
      set((st) => ({ channelUnreadCounts: { ...st.channelUnreadCounts, [channelId]: 0 } })),
    incrementChannelUnread: (channelId) =>
      set((st) => ({
        channelUnreadCounts: {
          ...st.channelUnreadCounts,
          [channelId]: (st.channelUnreadCounts[channelId] ?? 0) + 1,
        },
      })),
    setDraft: (channelId, text) => set((st) => ({ drafts: { ...st.drafts, [channelId]: text } })),
    setQuotedMessage: (quotedMessage) => set({ quotedMessage }),
    clearQuotedMessage: () => set({ quotedMessage: null }),
  };
};
