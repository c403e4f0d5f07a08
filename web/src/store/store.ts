// The page store: one observable state for every view of the main window, persisted in
// browser storage through a whitelist (store/persist.ts).
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { getLocalBotIds } from "./localBotCache";
import { addServerMessageTo, batchAddTo, markCancelled, shouldCancelQueuedMessage } from "./messages";
import { migratePersisted, PERSIST_KEY, PERSIST_VERSION, pickWhitelist, safeStorage } from "./persist";
import {
  isCategory,
  type Channel,
  type ChatMessage,
  type DmChannel,
  type Notification,
  type PendingFile,
  type Server,
  type ServerUser,
} from "./types";

export type { ChatMessage, Channel, DmChannel, Server, ServerUser, Notification } from "./types";

export const MAX_PENDING_FILES = 6;

export interface ApprovalPrompt {
  open: boolean;
  agent?: string;
  sessionId?: string;
  requestId?: string;
  tool?: string;
  summary?: string;
  timeoutSecs?: number;
  receivedAtMs?: number;
  queueLen?: number;
  pending?: number;
}

export interface PageState {
  // live link
  connected: boolean;
  connecting: boolean;
  setConnected(v: boolean): void;
  setConnecting(v: boolean): void;
  // communities
  servers: Server[];
  currentServerId: string | null;
  serverCommunities: unknown[];
  serverChannels: Record<string, Channel[]>;
  currentUserPermissionLevel: number;
  collapsedCategories: string[];
  setServers(list: Server[]): void;
  setServersOnly(list: Server[]): void;
  setServerCommunities(list: unknown[]): void;
  setServerChannels(id: string, channels: Channel[]): void;
  setCurrentServer(id: string | null): void;
  setServerName(id: string, name: string): void;
  setServerIcon(id: string, icon: string): void;
  setServerDescription(id: string, description: string): void;
  addChannel(serverId: string, channel: Channel): void;
  deleteChannel(serverId: string, channelId: string): void;
  renameChannel(serverId: string, channelId: string, name: string): void;
  setChannelDescription(serverId: string, channelId: string, description: string): void;
  addCategory(serverId: string, category: Channel): void;
  deleteCategory(serverId: string, categoryId: string): void;
  renameCategory(serverId: string, categoryId: string, name: string): void;
  toggleCategoryCollapse(id: string): void;
  // selection
  currentChannelId: string | null;
  viewMode: string;
  dmMode: boolean;
  lastDMChannelId: string | null;
  lastCommunityChannelId: string | null;
  channelScrollTop: Record<string, number>;
  setCurrentChannel(id: string | null): void;
  setViewMode(mode: string): void;
  setDmMode(on: boolean): void;
  rememberChannelScroll(id: string, top: number): void;
  // workbench and work page
  workbenchOpen: boolean;
  workbenchReturnChannelId: string | null;
  workOpen: boolean;
  // The user picked a view on the operation bar since signing in: the late landing leaves it.
  navigatedSinceSignIn: boolean;
  openWorkbench(channelId: string): void;
  closeWorkbench(): void;
  openWork(): void;
  closeWork(): void;
  // messages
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
  // people
  members: unknown[];
  membersVersion: number;
  memberSidebarOpen: boolean;
  memberAvatars: Record<string, Record<string, string>>;
  friends: unknown[];
  dmChannels: DmChannel[];
  groupChannels: DmChannel[];
  botOnlineStatuses: Record<string, string>;
  setMembers(list: unknown[]): void;
  refreshMembers(): void;
  toggleMemberSidebar(): void;
  setMemberAvatars(channelId: string, list: { user_id?: string; userId?: string; avatar?: string }[]): void;
  setFriends(list: unknown[]): void;
  setDmChannels(list: DmChannel[]): void;
  setGroupChannels(list: DmChannel[]): void;
  setBotOnlineStatus(id: string, status: string): void;
  setBotOnlineStatuses(map: Record<string, string>): void;
  // bot activity
  botThinkingChannels: Record<string, boolean>;
  botThinkingBots: Record<string, string[]>;
  botSessionMap: Record<string, unknown>;
  botRunMap: Record<string, unknown>;
  channelEventFeedbacks: Record<string, number>;
  channelBotRules: Record<string, Record<string, unknown>>;
  setBotThinking(channelId: string, on: boolean): void;
  setBotThinkingBots(channelId: string, ids: string[]): void;
  removeBotThinking(channelId: string, botId: string): void;
  removeBotSessions(ids: string[]): void;
  addChannelEventFeedback(channelId: string): void;
  resetChannelEventFeedback(channelId: string): void;
  clearChannelEventFeedback(channelId: string): void;
  setChannelBotRule(channelId: string, patch: Record<string, unknown>): void;
  // dialogs
  addMembersModal: { open: boolean; channelId?: string; channelName?: string };
  approvalPrompt: ApprovalPrompt;
  userSettingsOpen: boolean;
  userSettingsDefaultSection: string;
  botRiskTarget: { botId: string; name: string; bindingAgentId?: string | null } | null;
  setAddMembersModal(v: { open: boolean; channelId?: string; channelName?: string }): void;
  setApprovalPrompt(v: ApprovalPrompt): void;
  setUserSettingsOpen(open: boolean, section?: string): void;
  openBotRiskDialog(target: { botId: string; name: string; bindingAgentId?: string | null }): void;
  closeBotRiskDialog(): void;
  // account
  serverToken: string | null;
  serverUser: ServerUser | null;
  userStatus: string;
  totalExp: number;
  titleBarColor: { start: string; end: string } | null;
  deviceInfo: { machineHash: string; os: string; deviceName: string } | null;
  setServerAuth(token: string, user: ServerUser): void;
  clearServerAuth(): void;
  logout(): void;
  setUserStatus(s: string): void;
  addExp(n: number): void;
  setTotalExp(n: number): void;
  resetExp(): void;
  setTitleBarColor(c: { start: string; end: string } | null): void;
  setDeviceInfo(d: { machineHash: string; os: string; deviceName: string } | null): void;
  // notifications
  notifications: Notification[];
  addNotification(n: Notification): void;
  removeNotification(id: string): void;
  markAllNotificationsAsRead(): void;
  clearNotifications(): void;
}

const mapChannels = (list: Channel[], fn: (c: Channel) => Channel | null): Channel[] =>
  list.flatMap((c) => {
    const mapped = fn(c);
    if (!mapped) return [];
    return mapped.channels ? [{ ...mapped, channels: mapChannels(mapped.channels, fn) }] : [mapped];
  });

export const useStore = create<PageState>()(
  persist(
    (set) => {
      const onServer = (serverId: string, fn: (s: Server) => Server) =>
        set((st) => ({ servers: st.servers.map((s) => (s.id === serverId ? fn(s) : s)) }));
      const onChannels = (serverId: string, fn: (c: Channel) => Channel | null) =>
        onServer(serverId, (s) => ({ ...s, channels: mapChannels(s.channels ?? [], fn) }));
      const bothLists = (channelId: string, fn: (m: ChatMessage) => ChatMessage) =>
        set((st) => {
          if (!st.serverMessages[channelId]) return {};
          return {
            serverMessages: { ...st.serverMessages, [channelId]: st.serverMessages[channelId].map(fn) },
            messages: { ...st.messages, [channelId]: (st.messages[channelId] ?? []).map(fn) },
          };
        });
      return {
        connected: false,
        connecting: false,
        setConnected: (connected) => set({ connected }),
        setConnecting: (connecting) => set({ connecting }),

        servers: [],
        currentServerId: null,
        serverCommunities: [],
        serverChannels: {},
        currentUserPermissionLevel: 0,
        collapsedCategories: [],
        setServers: (list) => set({ servers: list, currentServerId: list[0]?.id ?? null, currentChannelId: null }),
        setServersOnly: (list) => set({ servers: list }),
        setServerCommunities: (serverCommunities) => set({ serverCommunities }),
        setServerChannels: (id, channels) =>
          set((st) => ({ serverChannels: { ...st.serverChannels, [id]: channels } })),
        setCurrentServer: (currentServerId) => set({ currentServerId }),
        setServerName: (id, name) => onServer(id, (s) => ({ ...s, name })),
        setServerIcon: (id, icon) => onServer(id, (s) => ({ ...s, icon })),
        setServerDescription: (id, description) => onServer(id, (s) => ({ ...s, description })),
        addChannel: (serverId, channel) =>
          onServer(serverId, (s) => {
            const list = s.channels ?? [];
            const parent = list.find((c) => c.id === channel.category_id && isCategory(c));
            if (!parent) return { ...s, channels: [...list, channel] };
            return {
              ...s,
              channels: list.map((c) => (c === parent ? { ...c, channels: [...(c.channels ?? []), channel] } : c)),
            };
          }),
        deleteChannel: (serverId, channelId) => onChannels(serverId, (c) => (c.id === channelId ? null : c)),
        renameChannel: (serverId, channelId, name) =>
          onChannels(serverId, (c) => (c.id === channelId ? { ...c, name } : c)),
        setChannelDescription: (serverId, channelId, description) =>
          onChannels(serverId, (c) => (c.id === channelId ? { ...c, description } : c)),
        addCategory: (serverId, category) =>
          onServer(serverId, (s) => ({
            ...s,
            channels: [...(s.channels ?? []), { channels: [], type: "category", ...category }],
          })),
        deleteCategory: (serverId, id) =>
          onServer(serverId, (s) => ({ ...s, channels: (s.channels ?? []).filter((c) => c.id !== id) })),
        renameCategory: (serverId, id, name) =>
          onServer(serverId, (s) => ({
            ...s,
            channels: (s.channels ?? []).map((c) => (c.id === id ? { ...c, name } : c)),
          })),
        toggleCategoryCollapse: (id) =>
          set((st) => ({
            collapsedCategories: st.collapsedCategories.includes(id)
              ? st.collapsedCategories.filter((x) => x !== id)
              : [...st.collapsedCategories, id],
          })),

        currentChannelId: null,
        viewMode: "channels",
        dmMode: false,
        lastDMChannelId: null,
        lastCommunityChannelId: null,
        channelScrollTop: {},
        setCurrentChannel: (id) => set({ currentChannelId: id, workbenchOpen: false, workbenchReturnChannelId: null }),
        setViewMode: (viewMode) => set({ viewMode }),
        setDmMode: (dmMode) => set({ dmMode }),
        rememberChannelScroll: (id, top) => set((st) => ({ channelScrollTop: { ...st.channelScrollTop, [id]: top } })),

        workbenchOpen: false,
        workbenchReturnChannelId: null,
        workOpen: false,
        navigatedSinceSignIn: false,
        openWorkbench: (channelId) =>
          set((st) => ({
            workbenchOpen: true,
            workOpen: false,
            workbenchReturnChannelId: st.workbenchOpen ? st.workbenchReturnChannelId : st.currentChannelId,
            currentChannelId: channelId,
          })),
        closeWorkbench: () =>
          set((st) => ({
            workbenchOpen: false,
            currentChannelId: st.workbenchReturnChannelId ?? st.currentChannelId,
            workbenchReturnChannelId: null,
          })),
        openWork: () => set({ workOpen: true, workbenchOpen: false, userSettingsOpen: false }),
        closeWork: () => set({ workOpen: false }),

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
        setSyncHasMoreOld: (channelId, on) =>
          set((st) => ({ syncHasMoreOld: { ...st.syncHasMoreOld, [channelId]: on } })),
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
        updateServerMessage: (channelId, id, patch) =>
          bothLists(channelId, (m) => (m.id === id ? { ...m, ...patch } : m)),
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
              [channelId]: (st.pendingFiles[channelId] ?? []).map((f) =>
                f.id === id ? { ...f, ...extra, status } : f,
              ),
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

        members: [],
        membersVersion: 0,
        memberSidebarOpen: true,
        memberAvatars: {},
        friends: [],
        dmChannels: [],
        groupChannels: [],
        botOnlineStatuses: {},
        setMembers: (members) => set({ members }),
        refreshMembers: () => set((st) => ({ membersVersion: st.membersVersion + 1 })),
        toggleMemberSidebar: () => set((st) => ({ memberSidebarOpen: !st.memberSidebarOpen })),
        setMemberAvatars: (channelId, list) =>
          set((st) => {
            const map: Record<string, string> = {};
            for (const e of list) {
              const id = e.user_id ?? e.userId;
              if (id && e.avatar) map[String(id)] = e.avatar;
            }
            return { memberAvatars: { ...st.memberAvatars, [channelId]: map } };
          }),
        setFriends: (friends) => set({ friends }),
        setDmChannels: (dmChannels) => set({ dmChannels }),
        setGroupChannels: (groupChannels) => set({ groupChannels }),
        setBotOnlineStatus: (id, status) =>
          set((st) => ({ botOnlineStatuses: { ...st.botOnlineStatuses, [id]: status } })),
        setBotOnlineStatuses: (map) => set((st) => ({ botOnlineStatuses: { ...st.botOnlineStatuses, ...map } })),

        botThinkingChannels: {},
        botThinkingBots: {},
        botSessionMap: {},
        botRunMap: {},
        channelEventFeedbacks: {},
        channelBotRules: {},
        setBotThinking: (channelId, on) =>
          set((st) => ({ botThinkingChannels: { ...st.botThinkingChannels, [channelId]: on } })),
        setBotThinkingBots: (channelId, ids) =>
          set((st) => ({ botThinkingBots: { ...st.botThinkingBots, [channelId]: ids } })),
        removeBotThinking: (channelId, botId) =>
          set((st) => {
            const left = (st.botThinkingBots[channelId] ?? []).filter((b) => b !== botId);
            const next = { ...st.botThinkingBots };
            if (left.length) next[channelId] = left;
            else delete next[channelId];
            return { botThinkingBots: next };
          }),
        removeBotSessions: (ids) =>
          set((st) => {
            const sessions = { ...st.botSessionMap };
            const runs = { ...st.botRunMap };
            for (const id of ids) {
              delete sessions[id];
              delete runs[id];
            }
            return { botSessionMap: sessions, botRunMap: runs };
          }),
        addChannelEventFeedback: (channelId) =>
          set((st) => {
            if (!st.botThinkingChannels[channelId] && !(st.botThinkingBots[channelId]?.length ?? 0)) return {};
            return {
              channelEventFeedbacks: {
                ...st.channelEventFeedbacks,
                [channelId]: (st.channelEventFeedbacks[channelId] ?? 0) + 1,
              },
            };
          }),
        resetChannelEventFeedback: (channelId) =>
          set((st) => ({ channelEventFeedbacks: { ...st.channelEventFeedbacks, [channelId]: 0 } })),
        clearChannelEventFeedback: (channelId) =>
          set((st) => {
            const next = { ...st.channelEventFeedbacks };
            delete next[channelId];
            return { channelEventFeedbacks: next };
          }),
        setChannelBotRule: (channelId, patch) =>
          set((st) => ({
            channelBotRules: { ...st.channelBotRules, [channelId]: { ...st.channelBotRules[channelId], ...patch } },
          })),

        addMembersModal: { open: false },
        approvalPrompt: { open: false },
        userSettingsOpen: false,
        userSettingsDefaultSection: "profile",
        botRiskTarget: null,
        setAddMembersModal: (addMembersModal) => set({ addMembersModal }),
        setApprovalPrompt: (approvalPrompt) => set({ approvalPrompt }),
        setUserSettingsOpen: (open, section) =>
          set({ userSettingsOpen: open, userSettingsDefaultSection: section ?? "profile" }),
        openBotRiskDialog: (botRiskTarget) => set({ botRiskTarget }),
        closeBotRiskDialog: () => set({ botRiskTarget: null }),

        serverToken: null,
        serverUser: null,
        userStatus: "online",
        totalExp: 0,
        titleBarColor: null,
        deviceInfo: null,
        setServerAuth: (serverToken, serverUser) => set({ serverToken, serverUser, navigatedSinceSignIn: false }),
        clearServerAuth: () => set({ serverToken: null, serverUser: null }),
        logout: () =>
          set({
            serverToken: null,
            serverUser: null,
            connected: false,
            servers: [],
            currentServerId: null,
            currentChannelId: null,
            messages: {},
            notifications: [],
          }),
        setUserStatus: (userStatus) => set({ userStatus }),
        addExp: (n) => set((st) => ({ totalExp: st.totalExp + n })),
        setTotalExp: (totalExp) => set({ totalExp }),
        resetExp: () => set({ totalExp: 0 }),
        setTitleBarColor: (titleBarColor) => set({ titleBarColor }),
        setDeviceInfo: (deviceInfo) => set({ deviceInfo }),

        notifications: [],
        addNotification: (n) =>
          set((st) => (st.notifications.some((x) => x.id === n.id) ? {} : { notifications: [n, ...st.notifications] })),
        removeNotification: (id) => set((st) => ({ notifications: st.notifications.filter((n) => n.id !== id) })),
        markAllNotificationsAsRead: () =>
          set((st) => ({ notifications: st.notifications.map((n) => ({ ...n, isRead: true })) })),
        clearNotifications: () => set({ notifications: [] }),
      };
    },
    {
      name: PERSIST_KEY,
      version: PERSIST_VERSION,
      storage: createJSONStorage(() => safeStorage),
      partialize: (state) => pickWhitelist(state as unknown as Record<string, unknown>) as Partial<PageState>,
      migrate: (persisted) => migratePersisted(persisted) as unknown as PageState,
      // Whatever a stored record holds, sign-in never comes back from it.
      merge: (persisted, current) => ({ ...current, ...pickWhitelist(persisted as Record<string, unknown>) }),
    },
  ),
);

function releasePreview(f: PendingFile) {
  if (f.previewUrl && typeof URL !== "undefined" && URL.revokeObjectURL) {
    try {
      URL.revokeObjectURL(f.previewUrl);
    } catch {
      /* already released */
    }
  }
}

export const storeApi = useStore;
