// The store's fields, actions and stored record as today's build has them: a stored state
// written by an earlier build loads unchanged, and every field still answers where it did.
import { beforeEach, describe, expect, it, vi } from "vitest";

const DATA_FIELDS = {
  addMembersModal: { open: false },
  appearance: { theme: "深色", compact: false, messageScale: 100, chatScale: 100 },
  approvalPrompt: { open: false },
  botOnlineStatuses: {},
  botRiskTarget: null,
  botRunMap: {},
  botSessionMap: {},
  botThinkingBots: {},
  botThinkingChannels: {},
  channelBotRules: {},
  channelEventFeedbacks: {},
  channelScrollTop: {},
  channelUnreadCounts: {},
  collapsedCategories: [],
  connected: false,
  connecting: false,
  currentChannelId: null,
  currentServerId: null,
  currentUserPermissionLevel: 0,
  deviceInfo: null,
  dmChannels: [],
  dmMode: false,
  drafts: {},
  friends: [],
  groupChannels: [],
  lastCommunityChannelId: null,
  lastDMChannelId: null,
  memberAvatars: {},
  memberSidebarOpen: true,
  members: [],
  membersVersion: 0,
  messages: {},
  navigatedSinceSignIn: false,
  notifications: [],
  pendingFiles: {},
  quotedMessage: null,
  serverChannels: {},
  serverCommunities: [],
  serverMessages: {},
  serverToken: null,
  serverUser: null,
  servers: [],
  syncHasMore: false,
  syncHasMoreOld: {},
  syncLoadingMore: {},
  titleBarColor: null,
  totalExp: 0,
  userSettingsDefaultSection: "profile",
  userSettingsOpen: false,
  userStatus: "online",
  viewMode: "channels",
  workOpen: false,
  workbenchOpen: false,
  workbenchReturnChannelId: null,
};

const ACTIONS = [
  "addCategory",
  "addChannel",
  "addChannelEventFeedback",
  "addExp",
  "addMessage",
  "addNotification",
  "addPendingFile",
  "addServerMessage",
  "batchAddServerMessages",
  "cancelPendingMessages",
  "clearChannelEventFeedback",
  "clearChannelUnread",
  "clearNotifications",
  "clearPendingFiles",
  "clearQuotedMessage",
  "clearServerAuth",
  "closeBotRiskDialog",
  "closeWork",
  "closeWorkbench",
  "deleteCategory",
  "deleteChannel",
  "forceAddMessage",
  "forgetChannelScroll",
  "incrementChannelUnread",
  "logout",
  "markAllNotificationsAsRead",
  "openBotRiskDialog",
  "openWork",
  "openWorkbench",
  "refreshMembers",
  "rememberChannelScroll",
  "removeBotSessions",
  "removeBotThinking",
  "removeNotification",
  "removePendingFile",
  "removeServerMessage",
  "renameCategory",
  "renameChannel",
  "resetChannelEventFeedback",
  "resetExp",
  "setAddMembersModal",
  "setAppearance",
  "setApprovalPrompt",
  "setBotOnlineStatus",
  "setBotOnlineStatuses",
  "setBotThinking",
  "setBotThinkingBots",
  "setChannelBotRule",
  "setChannelDescription",
  "setChannelUnreadCounts",
  "setConnected",
  "setConnecting",
  "setCurrentChannel",
  "setCurrentServer",
  "setDeviceInfo",
  "setDmChannels",
  "setDmMode",
  "setDraft",
  "setFriends",
  "setGroupChannels",
  "setMemberAvatars",
  "setMembers",
  "setMessages",
  "setQuotedMessage",
  "setServerAuth",
  "setServerChannels",
  "setServerCommunities",
  "setServerDescription",
  "setServerIcon",
  "setServerMessages",
  "setServerName",
  "setServers",
  "setServersOnly",
  "setSyncHasMoreOld",
  "setSyncLoadingMore",
  "setTitleBarColor",
  "setTotalExp",
  "setUserSettingsOpen",
  "setUserStatus",
  "setViewMode",
  "toggleCategoryCollapse",
  "toggleMemberSidebar",
  "updatePendingFileStatus",
  "updateServerMessage",
  "updateServerMessageId",
  "updateServerMessageStatus",
];

// A record exactly as the current build writes it under its key, with every stored field
// away from its default.
const STORED = {
  version: 1,
  state: {
    messages: {
      c1: [{ id: "m1", senderId: "u1", content: "早", timestamp: 1700000000000, status: "confirmed" }],
      d7: [{ id: "m2", senderId: "900000001", content: "好的", timestamp: 1700000001000, senderType: "bot" }],
    },
    currentServerId: "s2",
    currentChannelId: "c1",
    lastCommunityChannelId: "c1",
    lastDMChannelId: "d7",
    viewMode: "dm",
    dmMode: true,
    memberSidebarOpen: false,
    collapsedCategories: ["cat1", "cat3"],
    titleBarColor: { start: "#101010", end: "#202020" },
    appearance: { theme: "浅色", compact: true, messageScale: 90, chatScale: 110 },
    userStatus: "busy",
    channelBotRules: { c1: { allowBotAtMembers: false } },
    drafts: { c1: "还没写完", d7: "" },
  },
};

function memoryStorage(data: Map<string, string>) {
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

describe("the store's shape", () => {
  beforeEach(() => vi.resetModules());

  it("holds every field with its default and every action", async () => {
    vi.stubGlobal("localStorage", memoryStorage(new Map()));
    const { useStore } = await import("../src/store/store");
    const st = useStore.getState() as unknown as Record<string, unknown>;
    const data = Object.fromEntries(Object.entries(st).filter(([, v]) => typeof v !== "function"));
    const actions = Object.keys(st)
      .filter((k) => typeof st[k] === "function")
      .sort();
    expect(data).toEqual(DATA_FIELDS);
    expect(actions).toEqual(ACTIONS);
    vi.unstubAllGlobals();
  });

  it("loads a stored record of today's build unchanged and writes it back the same", async () => {
    const data = new Map([["pindle-state", JSON.stringify(STORED)]]);
    vi.stubGlobal("localStorage", memoryStorage(data));
    const { useStore } = await import("../src/store/store");
    const st = useStore.getState() as unknown as Record<string, unknown>;
    for (const [field, value] of Object.entries(STORED.state)) expect(st[field], field).toEqual(value);
    // Fields outside the record keep their defaults.
    expect(st.servers).toEqual([]);
    expect(st.workbenchOpen).toBe(false);
    useStore.getState().setConnected(true);
    expect(JSON.parse(data.get("pindle-state")!)).toEqual(STORED);
    vi.unstubAllGlobals();
  });
});

describe("actions that reach across the store", () => {
  beforeEach(() => vi.resetModules());

  it.each([
    [
      "picking servers leaves no channel selected",
      (s: any) => (s.setCurrentChannel("c1"), s.setServers([{ id: "s1", name: "一", channels: [] }])),
      { currentServerId: "s1", currentChannelId: null },
    ],
    [
      "picking a channel closes the workbench",
      (s: any) => (s.setCurrentChannel("c1"), s.openWorkbench("d1"), s.setCurrentChannel("c2")),
      { currentChannelId: "c2", workbenchOpen: false, workbenchReturnChannelId: null },
    ],
    [
      "closing the workbench returns to the channel it opened over",
      (s: any) => (s.setCurrentChannel("c1"), s.openWorkbench("d1"), s.openWorkbench("d2"), s.closeWorkbench()),
      { currentChannelId: "c1", workbenchOpen: false },
    ],
    [
      "the work page closes settings and the workbench",
      (s: any) => (s.setUserSettingsOpen(true, "voice"), s.openWorkbench("d1"), s.openWork()),
      { workOpen: true, workbenchOpen: false, userSettingsOpen: false, userSettingsDefaultSection: "voice" },
    ],
    [
      "signing in starts a new landing",
      (s: any) => (s.openWork(), s.setServerAuth("t", { id: "u1" })),
      { serverToken: "t", navigatedSinceSignIn: false },
    ],
    [
      "signing out empties what belonged to the account",
      (s: any) => (
        s.setConnected(true),
        s.setServers([{ id: "s1", name: "一", channels: [] }]),
        s.setCurrentChannel("c1"),
        s.setMessages("c1", [{ id: "m", senderId: "u", content: "x", timestamp: 1 }]),
        s.addNotification({ id: "n1" }),
        s.setDraft("c1", "kept"),
        s.logout()
      ),
      {
        connected: false,
        servers: [],
        currentServerId: null,
        currentChannelId: null,
        messages: {},
        notifications: [],
        drafts: { c1: "kept" },
      },
    ],
    [
      "feedback counts only while a bot is thinking",
      (s: any) => (
        s.addChannelEventFeedback("c1"),
        s.setBotThinkingBots("c2", ["b1"]),
        s.addChannelEventFeedback("c2"),
        s.addChannelEventFeedback("c2")
      ),
      { channelEventFeedbacks: { c2: 2 } },
    ],
    [
      "one's own echo confirms the pending message once signed in",
      (s: any) => (
        s.setServerAuth("t", { id: "100001" }),
        s.addServerMessage("c1", { id: "tmp", senderId: "100001", content: "继续", timestamp: 1, status: "pending" }),
        s.addServerMessage("c1", { id: "s-1", senderId: "100001", content: "继续", timestamp: 2 })
      ),
      { messages: { c1: [expect.objectContaining({ id: "s-1", status: "confirmed" })] } },
    ],
    [
      "a category move keeps the channel inside the category",
      (s: any) => (
        s.setServers([
          { id: "s1", name: "一", channels: [{ id: "k1", name: "分类", type: "category", channels: [] }] },
        ]),
        s.addChannel("s1", { id: "c9", name: "新", type: "group", category_id: "k1" }),
        s.renameChannel("s1", "c9", "改")
      ),
      {
        servers: [
          {
            id: "s1",
            name: "一",
            channels: [
              { id: "k1", name: "分类", type: "category", channels: [expect.objectContaining({ name: "改" })] },
            ],
          },
        ],
      },
    ],
  ])("%s", async (_, run, expected) => {
    vi.stubGlobal("localStorage", memoryStorage(new Map()));
    const { useStore } = await import("../src/store/store");
    run(useStore.getState());
    expect(useStore.getState()).toMatchObject(expected);
    vi.unstubAllGlobals();
  });
});
