// A sign-out and the sign-in after it: what the account leaves, which channel each place
// lands on, and that the heading, the messages and a send name one channel.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../src/api/client";
import { loadAccountData } from "../src/auth/login";
import { headedChannel, placeLanding, sendChannel, type HeadedInput } from "../src/chat/navigation";
import { signedOutState, watchSignOut } from "../src/root/signOut";
import { useStore } from "../src/store/store";
import type { DmChannel, Server } from "../src/store/types";
import { forgetOnce, once } from "../src/timing/timing";

const dm = (id: string, friendId: string, at: number): DmChannel => ({
  id,
  friendId,
  friendName: friendId,
  unreadCount: 0,
  member_count: 2,
  lastMessageAt: at,
});
const LIN = dm("dm-lin", "100002", 20);
const WEN = dm("dm-wen", "100003", 30);
const GROUP = { ...dm("g1", "g1", 10), member_count: 3 };
const SERVERS: Server[] = [
  {
    id: "s1",
    name: "社区",
    channels: [
      { id: "cat", name: "文字", type: "category", channels: [{ id: "zonghe", name: "综合", type: "text" }] },
      { id: "news", name: "公告", type: "text" },
    ],
  },
];

describe("the channel the heading names, and the only one a send goes to", () => {
  const base: HeadedInput = {
    workbenchOpen: false,
    dmMode: true,
    currentChannelId: LIN.id,
    servers: SERVERS,
    dmChannels: [LIN, WEN],
    groupChannels: [GROUP],
  };
  it.each([
    ["消息 with a DM", {}, LIN.id],
    ["消息 with a group chat", { currentChannelId: "g1" }, "g1"],
    // The state the report found: 消息 with a community's channel current.
    ["消息 with a community's channel", { currentChannelId: "zonghe" }, null],
    ["消息 with a conversation this account does not list", { currentChannelId: "dm-old" }, null],
    ["群组 with a channel inside a category", { dmMode: false, currentChannelId: "zonghe" }, "zonghe"],
    ["群组 with a DM", { dmMode: false }, null],
    ["群组 with a category", { dmMode: false, currentChannelId: "cat" }, null],
    ["the workbench with its DM", { workbenchOpen: true }, LIN.id],
    ["the workbench with a community's channel", { workbenchOpen: true, currentChannelId: "zonghe" }, null],
    ["nothing current", { currentChannelId: null }, null],
  ] as const)("%s", (_name, change, want) => {
    const s = { ...base, ...change };
    expect(headedChannel(s)).toBe(want);
    // A composer of any channel sends only to the headed one.
    for (const composer of [LIN.id, "g1", "zonghe", "dm-old", null])
      expect(sendChannel(composer, s)).toBe(composer !== null && composer === want ? composer : null);
  });
});

describe("where a place with no channel lands once its lists are in", () => {
  const base = {
    dmMode: true,
    currentChannelId: null,
    workbenchOpen: false,
    workOpen: false,
    currentServerId: "s1",
    lastCommunityChannelId: null,
    lastDMChannelId: null,
    servers: SERVERS,
    dmChannels: [LIN, WEN],
    groupChannels: [GROUP],
  };
  it.each([
    ["消息: the newest conversation", {}, WEN.id],
    ["消息: the last one, still listed", { lastDMChannelId: LIN.id }, LIN.id],
    ["消息: the last one, a group chat", { lastDMChannelId: "g1" }, "g1"],
    ["消息: the last one no longer listed", { lastDMChannelId: "dm-old" }, WEN.id],
    // The lists not in yet: nothing, never a community's channel.
    ["消息 before the DMs are in", { dmChannels: [], groupChannels: [] }, null],
    ["群组: the first channel, inside its category", { dmMode: false }, "zonghe"],
    ["群组: the last one, still there", { dmMode: false, lastCommunityChannelId: "news" }, "news"],
    ["群组 before the communities are in", { dmMode: false, servers: [] }, null],
    ["a channel already current", { currentChannelId: LIN.id }, null],
    ["the workbench open", { workbenchOpen: true }, null],
    ["the work page open", { workOpen: true }, null],
  ] as const)("%s", (_name, change, want) => {
    expect(placeLanding({ ...base, ...change })).toBe(want);
  });
});

describe("signing out", () => {
  const signedIn = () =>
    useStore.setState({
      serverUser: { id: "100001", username: "demo" },
      serverToken: "T",
      dmMode: true,
      workbenchOpen: false,
      workOpen: false,
      currentChannelId: LIN.id,
      lastDMChannelId: null,
      lastCommunityChannelId: null,
      servers: SERVERS,
      currentServerId: "s1",
      dmChannels: [LIN, WEN],
      groupChannels: [GROUP],
      serverMessages: { [LIN.id]: [{ id: "m1", senderId: "100002", content: "周末见？", timestamp: 1 }] },
      messages: { [LIN.id]: [] },
      members: [{ user_id: "100002", name: "lin" }],
      memberAvatars: { [LIN.id]: { "100002": "a.png" } },
      pendingFiles: { [LIN.id]: [{ id: "f1", file: new File(["x"], "a.txt"), status: "pending" }] },
      drafts: { [LIN.id]: "写到一半", zonghe: "大家好" },
      quotedMessage: { id: "m1", senderId: "100002", content: "周末见？", timestamp: 1 },
      channelUnreadCounts: { zonghe: 3 },
    } as never);

  it.each([
    ["消息 with a DM: remembered as the last conversation", {}, { lastDMChannelId: LIN.id }],
    [
      "群组 with a channel: remembered as the last community channel",
      { dmMode: false, currentChannelId: "zonghe" },
      { lastCommunityChannelId: "zonghe" },
    ],
    ["the workbench: nothing remembered", { workbenchOpen: true }, {}],
  ] as const)("%s", (_name, change, remembered) => {
    signedIn();
    useStore.setState(change);
    const left = signedOutState(useStore.getState());
    expect(left).toMatchObject({
      currentChannelId: null,
      servers: [],
      dmChannels: [],
      groupChannels: [],
      serverMessages: {},
      messages: {},
      members: [],
      memberAvatars: {},
      pendingFiles: {},
      quotedMessage: null,
    });
    expect(left).not.toHaveProperty("drafts");
    for (const key of ["lastDMChannelId", "lastCommunityChannelId"] as const)
      if (key in remembered) expect(left[key]).toBe(remembered[key as keyof typeof remembered]);
      else expect(left).not.toHaveProperty(key);
  });

  let stop: () => void = () => undefined;
  afterEach(() => stop());
  it.each([
    ["settings' 退出登录", () => useStore.getState().logout()],
    ["the operation bar's 退出登录, or a refused token", () => useStore.getState().clearServerAuth()],
  ])("through %s: the account's view goes, and the loads of a sign-in run again", async (name, signOut) => {
    signedIn();
    stop = watchSignOut();
    const load = vi.fn(async () => "ok");
    const key = `dm-list:${name}`;
    await once(key, load);
    await once(key, load);
    expect(load).toHaveBeenCalledTimes(1);
    signOut();
    const st = useStore.getState();
    expect([st.currentChannelId, st.dmChannels, st.serverMessages, st.members]).toEqual([null, [], {}, []]);
    expect(st.pendingFiles).toEqual({});
    expect(st.lastDMChannelId).toBe(LIN.id);
    expect(st.drafts).toEqual({ [LIN.id]: "写到一半", zonghe: "大家好" });
    await once(key, load);
    expect(load).toHaveBeenCalledTimes(2);
    // A sign-in is no sign-out: nothing is cleared then.
    useStore.setState({ currentChannelId: LIN.id });
    useStore.getState().setServerAuth("T2", { id: "100001", username: "demo" });
    expect(useStore.getState().currentChannelId).toBe(LIN.id);
  });
});

describe("the next sign-in's lists keep only its own channels' drafts and files", () => {
  beforeEach(() => {
    // Each case is a sign-in of its own: the once-per-sign-in loads start afresh, as a
    // sign-out makes them.
    forgetOnce();
    useStore.setState({
      drafts: { [LIN.id]: "写到一半", zonghe: "大家好", "dm-old": "上一个账号的", g1: "群里的" },
      pendingFiles: { "dm-old": [{ id: "f1", file: new File(["x"], "a.txt"), status: "pending" }] } as never,
    });
    vi.spyOn(api, "getUserXP").mockResolvedValue({ exp: 5 } as never);
    vi.spyOn(api, "getCommunitiesWithPermission").mockResolvedValue([{ id: "s1", name: "社区" }] as never);
    vi.spyOn(api, "getChannels").mockResolvedValue(SERVERS[0].channels as never);
    vi.spyOn(api, "getDMs").mockResolvedValue([LIN, WEN] as never);
    vi.spyOn(api, "getGroups").mockResolvedValue([GROUP] as never);
  });
  afterEach(() => vi.restoreAllMocks());

  it("all lists in: another account's draft and files go", async () => {
    await loadAccountData("100001");
    expect(useStore.getState().drafts).toEqual({ [LIN.id]: "写到一半", zonghe: "大家好", g1: "群里的" });
    expect(useStore.getState().pendingFiles).toEqual({});
    expect(useStore.getState().groupChannels.map((g) => g.id)).toEqual(["g1"]);
  });

  it.each([
    ["the communities", "getCommunitiesWithPermission"],
    ["the DMs", "getDMs"],
    ["the group chats", "getGroups"],
  ] as const)("%s not read: every draft stays", async (_name, call) => {
    vi.spyOn(api, call).mockRejectedValue(new Error("down"));
    await loadAccountData("100001");
    expect(Object.keys(useStore.getState().drafts)).toHaveLength(4);
  });
});
