import { describe, expect, it } from "vitest";
import {
  groupName,
  isGatewayUnreachableError,
  listEntries,
  pickSupervisorChannel,
  resolveWorkbenchSupervisorDm,
  supervisorDmFailureMessage,
  unreadBadge,
  exportDefaultPath,
} from "../src/chat/DmList";
import { channelRows, moveToCategory, reorderChannels } from "../src/chat/Sidebar";
import { memberMenuItems } from "../src/chat/MemberMenu";
import { channelMember, groupChannelMembers } from "../src/chat/ChannelSettings";
import { avatarOf, senderNameOf } from "../src/chat/MessageList";
import { channelKindOf } from "../src/chat/composer";

const dm = (id: string, friendId: string, member_count = 2) => ({
  id,
  friendId,
  friendName: friendId,
  unreadCount: 0,
  member_count,
});

describe("supervisor channel", () => {
  it.each([
    ["one DM of the bot", "300000001", [], [dm("a", "300000001")], "a"],
    ["two DMs: none", "300000001", [], [dm("a", "300000001"), dm("b", "300000001")], null],
    ["not among a non-empty local list", "300000001", ["300000009"], [dm("a", "300000001")], null],
    ["a group with the bot does not count", "300000001", [], [dm("a", "300000001", 3)], null],
    ["blank bot", "  ", [], [dm("a", "")], null],
  ])("%s", (_n, botId, local, dms, want) =>
    expect(pickSupervisorChannel({ botId, localBotIds: local, dmChannels: dms })).toBe(want),
  );

  it.each([
    ["empty alias", "", {}, undefined, { ok: false, reason: "no_bot_id", start: "这个总管" }],
    [
      "no initiator",
      "ostrel",
      { ostrel: { bot_id: "300000001" } },
      undefined,
      { ok: false, reason: "gateway_unreachable" },
    ],
    [
      "failed to fetch, any case",
      "ostrel",
      { ostrel: { bot_id: "300000001" } },
      async () => {
        throw new Error("Failed To Fetch");
      },
      { ok: false, reason: "gateway_unreachable" },
    ],
    [
      "another error",
      "ostrel",
      { ostrel: { bot_id: "300000001" } },
      async () => {
        throw new Error("boom");
      },
      { ok: false, reason: "create_failed", end: "：boom。" },
    ],
    [
      "no id",
      "ostrel",
      { ostrel: { bot_id: "300000001" } },
      async () => ({}),
      { ok: false, reason: "create_failed", end: "：网关没有返回频道 id。" },
    ],
    [
      "created",
      "ostrel",
      { ostrel: { bot_id: "300000001" } },
      async () => ({ id: " d9 " }),
      { ok: true, created: true },
    ],
  ])("resolve: %s", async (_n, alias, identity, createDM, want: any) => {
    const r: any = await resolveWorkbenchSupervisorDm({
      alias,
      identity,
      dmChannels: [],
      initiatorId: createDM ? "200001" : null,
      createDM: createDM as any,
    });
    expect(r.ok).toBe(want.ok);
    if (want.reason) expect(r.reason).toBe(want.reason);
    if (want.start) expect(r.message.startsWith(want.start)).toBe(true);
    if (want.end) expect(r.message.endsWith(want.end)).toBe(true);
    if (want.created) expect([r.created, r.channelId]).toEqual([true, "d9"]);
  });
  it("failure texts and the unreachable test", () => {
    expect(supervisorDmFailureMessage("ostrel", "gateway_unreachable", "x")).toBe(
      "连不上网关，打不开「ostrel」的私聊：x。",
    );
    expect(supervisorDmFailureMessage("", "create_failed")).toBe("建这个总管的私聊失败：网关返回了错误。");
    expect(
      [
        new TypeError("x"),
        "ECONNREFUSED",
        "request timed out",
        "Unexpected token < in JSON",
        "网关未就绪",
        "bad input",
      ].map(isGatewayUnreachableError),
    ).toEqual([true, true, true, true, true, false]);
  });
});

describe("DM list", () => {
  it("groups and DMs together, newest first, without ids dropped", () => {
    const list = listEntries(
      [{ ...dm("a", "x"), lastMessageAt: 5 }, { ...dm("", "y") }],
      [{ ...dm("g", "g", 3), lastMessageAt: 9 }],
    );
    expect(list.map((e) => [e.id, e.kind])).toEqual([
      ["g", "group"],
      ["a", "dm"],
    ]);
  });
  it.each([
    [0, ""],
    [7, "7"],
    [99, "99"],
    [120, "99+"],
  ])("badge %i", (n, want) => expect(unreadBadge(n)).toBe(want));
  it("group names", () => {
    expect(groupName("", ["a", "b", "c", "d"])).toBe("群聊（a、b、c 等）");
    expect(groupName("", ["a", "b"])).toBe("群聊（a、b）");
    expect(groupName(" 团队 ", ["a"])).toBe("团队");
  });
  it("the export path uses the UTC date", () => {
    expect(exportDefaultPath("项目群", new Date("2026-12-19T23:30:00Z"))).toBe("~/Desktop/项目群_2026-12-19.txt");
  });
});

describe("channel kinds: the store's lists first", () => {
  const lists = {
    dmChannels: [{ id: "10000195300000001" }],
    groupChannels: [{ id: "2000019912" }],
    servers: [{ channels: [{ id: "cat", channels: [{ id: "100000000095" }] }] }],
  };
  it.each([
    ["a DM whose id holds 95", "10000195300000001", "dm"],
    ["a group whose id holds 99", "2000019912", "group"],
    ["a community channel holding 95", "100000000095", "community"],
    ["unknown, a DM shape", "30000000199200001", "dm"],
    ["unknown, a group shape", "200001951", "group"],
    ["unknown otherwise", "123", "community"],
  ])("%s", (_n, id, want) => expect(channelKindOf(id, lists as any)).toBe(want));
});

describe("sidebar ordering", () => {
  const server = {
    id: "s",
    name: "s",
    channels: [
      { id: "top", name: "top" },
      {
        id: "c1",
        name: "c1",
        type: "category",
        channels: [
          { id: "a", name: "a", category_id: "c1" },
          { id: "b", name: "b", category_id: "c1" },
        ],
      },
      { id: "c2", name: "c2", type: "category", channels: [{ id: "x", name: "x", category_id: "c2" }] },
    ],
  };
  it("rows: top-level channels first, then each category and its channels", () => {
    expect(channelRows(server as any).map((r) => `${r.type}:${r.channel.id}`)).toEqual([
      "group:top",
      "category:c1",
      "group:a",
      "group:b",
      "category:c2",
      "group:x",
    ]);
  });
  it("dragging onto a channel of another category changes the order, not the category", () => {
    const next = reorderChannels(server as any, "x", "a")!;
    expect(next.map((c) => [c.id, (c.channels ?? []).map((x) => x.id)])).toEqual([
      ["top", []],
      ["c1", ["a", "b"]],
      ["c2", ["x"]],
    ]);
    const within = reorderChannels(server as any, "b", "a")!;
    expect(within[1].channels!.map((c) => c.id)).toEqual(["b", "a"]);
    expect(reorderChannels(server as any, "a", "a")).toBeNull();
    expect(reorderChannels(server as any, "a", "nope")).toBeNull();
  });
  it("moving to a category, or to the top when none or unknown", () => {
    const moved = moveToCategory(server.channels as any, "top", "c2");
    expect(moved.find((c) => c.id === "c2")!.channels!.map((c) => c.id)).toEqual(["x", "top"]);
    const out = moveToCategory(server.channels as any, "a", null);
    expect(out.at(-1)).toMatchObject({ id: "a", category_id: null });
    expect(moveToCategory(server.channels as any, "a", "gone").at(-1)).toMatchObject({ id: "a", category_id: "gone" });
  });
});

describe("member menu rights", () => {
  const state = (items: ReturnType<typeof memberMenuItems>) =>
    Object.fromEntries(items.map((i) => [i.key, i.disabled ? "off" : i.locked ? "locked" : "on"]));
  it.each([
    [
      "owner on an admin",
      "owner",
      { id: "b", name: "b", memberType: "user", permissionLevel: 4 },
      { profile: "on", copy: "on", level: "on", group: "on", removeChannel: "on", removeCommunity: "on", mute: "on" },
    ],
    [
      "member on an admin",
      "member",
      { id: "b", name: "b", memberType: "user", permissionLevel: 4 },
      {
        profile: "on",
        copy: "on",
        level: "locked",
        group: "locked",
        removeChannel: "locked",
        removeCommunity: "locked",
        mute: "locked",
      },
    ],
    [
      "on oneself",
      "member",
      { id: "me", name: "me", memberType: "user", permissionLevel: 2 },
      {
        profile: "on",
        copy: "on",
        level: "off",
        group: "on",
        removeChannel: "off",
        removeCommunity: "off",
        mute: "on",
      },
    ],
    [
      "a bot's level",
      "owner",
      { id: "300000001", name: "o", memberType: "bot" },
      { profile: "on", copy: "on", level: "off", group: "on", removeChannel: "on", removeCommunity: "on", mute: "on" },
    ],
  ])("%s", (_n, role, member, want) => expect(state(memberMenuItems(role, member as any, "me"))).toEqual(want));
});

describe("channel members", () => {
  it("names, owners first, groups by sort order, online first, ungrouped last", () => {
    const raw = [
      { user_id: "1", name: "Unknown", username: "u1", permission_level: 5 },
      {
        user_id: "2",
        name: "b",
        identity_group_id: "g2",
        identity_group_name: "二组",
        identity_group_sort_order: 2,
        online_status: "offline",
      },
      { user_id: "3", name: "c", identity_group_id: "g2", identity_group_sort_order: 2, online_status: "online" },
      { user_id: "4", name: "d", identity_group_id: "g1", identity_group_sort_order: 1 },
      { member_id: "5", user_id: "x", name: "", member_type: "bot" },
    ].map(channelMember);
    expect(raw[0].name).toBe("u1");
    expect(raw[4]).toMatchObject({ id: "5", name: "未知", memberType: "bot", status: "offline" });
    const g = groupChannelMembers(raw);
    expect(g.owners.map((m) => m.id)).toEqual(["1"]);
    expect(g.groups.map((x) => [x.id, x.name, x.members.map((m) => m.id)])).toEqual([
      ["g1", "g1", ["4"]],
      ["g2", "二组", ["3", "2"]],
    ]);
    expect(g.ungrouped.map((m) => m.id)).toEqual(["5"]);
  });
});

describe("message sender and avatar", () => {
  const m = (patch: any) => ({ id: "1", senderId: "300000001", content: "x", timestamp: 0, ...patch });
  it.each([
    ["bot with a name", { senderType: "bot", senderName: "Ostrel" }, "Ostrel"],
    ["bot named Bot takes the DM peer name", { senderType: "bot", senderName: "Bot" }, "小助手"],
    ["person without a name", { senderType: "user", senderName: "" }, "用户"],
  ])("%s", (_n, patch, want) =>
    expect(senderNameOf(m(patch) as any, [{ friendId: "300000001", friendName: "小助手" }])).toBe(want),
  );
  it.each([
    ["own http avatar", { senderAvatar: "https://x/a.png" }, {}, "https://x/a.png"],
    ["a javascript: avatar is never an image", { senderAvatar: "javascript:alert(1)" }, {}, null],
    ["system sender", { senderType: "system" }, { memberAvatar: "/avatars/m.png" }, null],
    ["member avatar path onto the base", {}, { memberAvatar: "/avatars/m.png" }, "/avatars/m.png"],
    ["bot in a DM without an avatar: the default", { senderType: "bot" }, { dm: { avatar: "" } }, "/ostrel_avatar.png"],
    ["bot outside DMs", { senderType: "bot" }, {}, "/ostrel_avatar.png"],
    ["a person outside DMs", {}, {}, null],
  ])("%s", (_n, patch, ctx, want) => {
    const got = avatarOf(m(patch) as any, ctx as any);
    if (want && want.startsWith("/avatars")) expect(got).toMatch(/\/avatars\/m\.png$/);
    else expect(got).toBe(want);
  });
});
