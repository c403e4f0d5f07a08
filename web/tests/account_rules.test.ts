import { describe, expect, it } from "vitest";
import {
  applyPresence,
  groupMembers,
  shapeChannelMember,
  shapeDmMember,
  absoluteAvatar,
} from "../src/members/memberRules";
import type { Member } from "../src/chat/channelMembers";
import {
  canChangePassword,
  canSendBindCode,
  codeDigits,
  isCurrentSession,
  osIcon,
  sessionName,
  sessionSubline,
} from "../src/settings/account/accountRules";
import { clampMenu, groupBotsByDevice, maskToken, newestFirst } from "../src/settings/bots/botRules";
import {
  computeIntroPopoverRect,
  introLines,
  toPinyin,
  templateIdentityContent,
} from "../src/settings/bots/templateRules";
import { shapeFriends, shapeStaff, matchesQuery } from "../src/settings/friends/friendRules";
import { legacyListsNote, errText } from "../src/settings/risk/riskRules";

const m = (id: string, extra: Partial<Member> = {}): Member => ({
  id,
  name: id,
  memberType: "user",
  status: "online",
  ...extra,
});

describe("member shaping", () => {
  it.each([
    [
      "nine-digit id without type is a bot",
      { user_id: "123456789", name: "B" },
      { memberType: "bot", status: "online" },
    ],
    [
      "ten digits stay a user, offline",
      { user_id: "1234567890", name: "U" },
      { memberType: "user", status: "offline" },
    ],
    ["member_type bot wins", { user_id: "u1", member_type: "bot", username: "x" }, { memberType: "bot", name: "x" }],
    ["no names at all", { user_id: "u2" }, { name: "未知用户" }],
  ])("dm: %s", (_, raw, want) => {
    expect(shapeDmMember(raw)).toMatchObject(want);
  });

  it.each([
    ["Unknown is a missing account", { member_id: "7", name: "Unknown" }, "账号不存在"],
    ["empty is a missing account", { member_id: "7" }, "账号不存在"],
    ["a name stays", { member_id: "7", name: "Ann" }, "Ann"],
  ])("channel: %s", (_, raw, name) => {
    expect(shapeChannelMember(raw).name).toBe(name);
  });

  it("presence: users from the batch (missing = offline), bots from the store, missing accounts offline, failed batch keeps", () => {
    const list = [
      m("u1"),
      m("u2"),
      m("b1", { memberType: "bot" }),
      m("b2", { memberType: "bot" }),
      m("x", { name: "账号不存在" }),
    ];
    const got = applyPresence(list, { u1: "busy" }, { b1: "online" });
    expect(got.map((x) => x.status)).toEqual(["busy", "offline", "online", "offline", "offline"]);
    expect(applyPresence([m("u1")], null, {})[0].status).toBe("online");
  });
});

describe("member grouping", () => {
  const list = [
    m("a", { identityGroupId: "g2", identityGroupName: "Late", identityGroupSortOrder: 5, status: "offline" }),
    m("owner", { permissionLevel: 5, status: "offline" }),
    m("b", { identityGroupId: "g9", status: "online" }),
    m("c", {
      identityGroupId: "g1",
      identityGroupName: "Early",
      identityGroupColor: "#f00",
      identityGroupSortOrder: 1,
    }),
    m("d", { status: "offline" }),
    m("e", { status: "idle" }),
    m("f", { status: "online" }),
    m("owner2", { permissionLevel: 5 }),
    m("h", { identityGroupId: "g2", identityGroupSortOrder: 5, status: "busy" }),
  ];
  it("owner alone on top, groups by sort order (missing 999), ungrouped last, status order inside", () => {
    const { owner, groups } = groupMembers(list, "");
    expect(owner?.id).toBe("owner");
    expect(groups.map((g) => g.title)).toEqual(["Early", "Late", "g9", "— 未分组 —"]);
    expect(groups[0].color).toBe("#f00");
    expect(groups[2].color).toBe("var(--text-muted)");
    expect(groups[3].color).toBe("var(--text-muted)");
    expect(groups[1].members.map((x) => x.id)).toEqual(["h", "a"]);
    expect(groups[3].members.map((x) => x.id)).toEqual(["f", "owner2", "e", "d"]);
  });
  it("search is case-insensitive and can drop the owner", () => {
    const { owner, groups } = groupMembers([m("Alice", { permissionLevel: 5 }), m("bob"), m("ALbert")], "al");
    expect(owner?.id).toBe("Alice");
    expect(groups.flatMap((g) => g.members.map((x) => x.id))).toEqual(["ALbert"]);
    expect(groupMembers([m("Alice", { permissionLevel: 5 })], "zz").owner).toBeNull();
  });
  it.each([
    ["/a.png", "https://s/a.png"],
    ["a.png", "https://s/a.png"],
    ["http://x/y.png", "http://x/y.png"],
    ["data:image/png;base64,AA", "data:image/png;base64,AA"],
    ["javascript:alert(1)", undefined],
    ["file:///etc/passwd", undefined],
    ["", undefined],
  ])("avatar %s", (p, want) => expect(absoluteAvatar(p, "https://s/")).toBe(want));
});

describe("account input rules", () => {
  it.each([
    ["phone", "1380013800", 0, false],
    ["phone", "13800138000", 0, true],
    ["phone", "13800138000", 12, false],
    ["email", "a@b", 0, true],
    ["email", "ab", 0, false],
  ] as const)("%s %s countdown %d → %s", (kind, v, cd, ok) => expect(canSendBindCode(kind, v, cd)).toBe(ok));
  it.each([
    ["12a3b4", "1234"],
    ["1234567", "123456"],
    ["abc", ""],
  ])("code %s → %s", (raw, want) => expect(codeDigits(raw)).toBe(want));
  it.each([
    ["code", "123456", "pw1", "pw1", true],
    ["code", "12345", "pw1", "pw1", false],
    ["old_password", "old", "pw1", "pw2", false],
    ["old_password", "", "pw1", "pw1", false],
    ["old_password", "old", "", "", false],
  ] as const)("password %s proof %s", (mode, proof, a, b, ok) => expect(canChangePassword(mode, proof, a, b)).toBe(ok));
  it.each([
    ["Windows 11", "desktop"],
    ["macOS", "desktop"],
    ["Darwin", "desktop"],
    ["Ubuntu 22.04", "linux"],
    ["debian", "linux"],
    ["Android 14", "phone"],
    ["iPhone", "phone"],
    ["", "device"],
    [null, "device"],
  ])("osIcon %s → %s", (s, want) => expect(osIcon(s)).toBe(want));
  it("session names, sublines and the current device", () => {
    expect(sessionName({})).toBe("未知设备");
    expect(sessionName({ device: "PC" })).toBe("PC");
    expect(sessionSubline({})).toBe("未知系统");
    expect(sessionSubline({ brand: "Lenovo", model: "X1" })).toBe("Lenovo · X1");
    expect(sessionSubline({ os: "Linux" })).toBe("Linux");
    expect(isCurrentSession({ machine_hash: "m1" }, "m1")).toBe(true);
    expect(isCurrentSession({ machine_hash: "" }, "")).toBe(false);
    expect(isCurrentSession({ is_current: true }, "m1")).toBe(true);
  });
});

describe("bots section rules", () => {
  it("device groups: empty id is this device, current first, names", () => {
    const answer = {
      devices: [
        { device_id: "m2", device_name: "Other", machine_status: "online", bots: [{ bot_id: 1 }, { bot_id: "2" }] },
        { device_id: "", device_name: "Mine", bots: [{ bot_id: "3" }] },
        { device_id: "m3", bots: [] },
      ],
    };
    const { groups, flat, deviceOf } = groupBotsByDevice(answer, "m1", "Test PC");
    expect(groups.map((g) => [g.deviceId, g.deviceName, g.isCurrent])).toEqual([
      ["m1", "本机 · Mine", true],
      ["m2", "Other", false],
      ["m3", "其他设备", false],
    ]);
    expect(flat.map((b) => b.bot_id)).toEqual(["1", "2", "3"]);
    expect(deviceOf).toEqual({ 1: "m2", 2: "m2", 3: "m1" });
    expect(groupBotsByDevice({ devices: [{ device_id: "__current__", bots: [] }] }, "", "PC").groups[0]).toMatchObject({
      isCurrent: true,
      deviceName: "本机 · PC",
    });
    expect(groupBotsByDevice(null, "m1", "").groups).toEqual([]);
  });
  it("newest first", () => {
    expect(
      newestFirst([
        { bot_id: "a", create_time: "2024-01-01" },
        { bot_id: "b", create_time: "2025-01-01" },
        { bot_id: "c" },
      ]).map((b) => b.bot_id),
    ).toEqual(["b", "a", "c"]);
  });
  it.each([
    [
      "bottom-right corner moves inside by the margin",
      { x: 1000, y: 700, width: 200, height: 260, viewportW: 1024, viewportH: 768 },
      { left: 816, top: 500, shiftedX: true, shiftedY: true, flipped: false },
    ],
    [
      "fits: unchanged",
      { x: 100, y: 100, width: 200, height: 260, viewportW: 1024, viewportH: 768 },
      { left: 100, top: 100, shiftedX: false, shiftedY: false, flipped: false },
    ],
    [
      "panel right of the menu when it fits",
      { x: 100, y: 100, width: 340, height: 320, viewportW: 1024, viewportH: 768, preferRightOf: 210 },
      { left: 310, flipped: false },
    ],
    [
      "panel flips left when it does not",
      { x: 700, y: 100, width: 340, height: 320, viewportW: 1024, viewportH: 768, preferRightOf: 210 },
      { left: 350, flipped: true },
    ],
    [
      "window smaller than the menu: the margin",
      { x: 50, y: 50, width: 500, height: 500, viewportW: 300, viewportH: 300 },
      { left: 8, top: 8 },
    ],
  ])("clampMenu: %s", (_, args, want) => expect(clampMenu(args)).toMatchObject(want));
  it.each([
    ["abcdefghijkl", "abcd…ijkl"],
    ["12345678", "****"],
    ["", "****"],
    [undefined, "****"],
  ])("maskToken %s", (t, want) => expect(maskToken(t)).toBe(want));
});

describe("templates", () => {
  it.each([
    ["客服小助手", "kefuxiaozhushou"],
    ["绿色", "lvse"],
    ["Bot 一号!", "botyihao"],
    ["", ""],
  ])("toPinyin %s → %s", (t, want) => expect(toPinyin(t)).toBe(want));
  it("identity content prefers identity, then soul", () => {
    expect(templateIdentityContent({ identity_content: "I", soul_content: "S" })).toBe("I");
    expect(templateIdentityContent({ identity_content: "", soul_content: "S" })).toBe("S");
    expect(templateIdentityContent(null)).toBe("");
  });
  const vp = { width: 1000, height: 800 };
  it.each([
    [
      "room below",
      { top: 100, bottom: 140, left: 400, width: 100 },
      { side: "below", align: "center" },
      { top: 148, height: 300, left: 250 },
    ],
    [
      "200 above, 100 below: above, 200 high",
      { top: 220, bottom: 680, left: 400, width: 100 },
      { side: "above" },
      { height: 200, top: 12 },
    ],
    [
      "120 above, 100 below: viewport − 24 capped at 300",
      { top: 140, bottom: 680, left: 400, width: 100 },
      { side: "above" },
      { height: 300 },
    ],
    ["left edge", { top: 100, bottom: 140, left: 0, width: 40 }, { align: "left" }, { left: 12 }],
    ["right edge", { top: 100, bottom: 140, left: 960, width: 40 }, { align: "right" }, { left: 588 }],
  ])("popover: %s", (_, anchor, want, rect) => {
    const got = computeIntroPopoverRect(anchor, vp);
    expect(got).toMatchObject(want);
    expect(got.rect).toMatchObject(rect);
  });
  it("intro body lines", () => {
    expect(introLines("## Title\n-  \n- word\n\n  plain  \n#")).toEqual([
      { kind: "heading", text: "Title" },
      { kind: "para", text: "-" },
      { kind: "bullet", text: "word" },
      { kind: "para", text: "plain" },
      { kind: "heading", text: "" },
    ]);
  });
});

describe("friends and staff", () => {
  it("de-duplicates by user id, friendship id, id, userId; drops keyless", () => {
    const got = shapeFriends([
      { user: { id: "u1", username: "A", online_status: "online" }, friendship_id: "f1" },
      { user: { id: "u1", username: "A again" }, friendship_id: "f9" },
      { friendship_id: "f2", user: { username: "B" } },
      { id: "x" },
      {},
      { user: {} },
    ]);
    expect(got.map((f) => [f.userId, f.friendshipId, f.username, f.isOnline])).toEqual([
      ["u1", "f1", "A", true],
      ["f2", "f2", "B", false],
      ["", "", "Unknown", false],
    ]);
  });
  it("staff names", () => {
    expect(
      shapeStaff([{ bot_id: "900000012" }, { bot_id: "7", bot_name: "Amy", member_type: "human" }]).map((s) => [
        s.username,
        s.memberType,
      ]),
    ).toEqual([
      ["客服12", "bot"],
      ["Amy", "human"],
    ]);
    expect(shapeStaff({ data: [{ bot_id: "1" }] })).toHaveLength(1);
  });
  it("query matches name or id", () => {
    expect(matchesQuery("AN", "Ann", "1")).toBe(true);
    expect(matchesQuery("99", "Ann", "u99")).toBe(true);
    expect(matchesQuery("zz", "Ann", "1")).toBe(false);
  });
});

describe("risk dialog texts", () => {
  it.each([
    [
      { deniedAll: true, allowedTools: [], excludedTools: [] },
      "该机器人已开启「禁止所有工具」。这是旧配置，此处不编辑。",
    ],
    [
      { deniedAll: true, allowedTools: ["a"], excludedTools: ["b", "c"] },
      "该机器人有自定义工具名单（3 项），此处不编辑。",
    ],
    [{ allowedTools: ["a"] }, "该机器人有自定义工具名单（1 项），此处不编辑。"],
    [{ allowedTools: [] }, null],
    [null, null],
  ])("legacyListsNote %j", (p, want) => expect(legacyListsNote(p)).toBe(want));
  it.each([
    ["t", "t"],
    [{ message: "m", kind: "k" }, "m"],
    [{ kind: "k" }, "k"],
    // A message of spaces says nothing: the kind shows instead of a blank line.
    [{ message: "  ", kind: "busy" }, "busy"],
    [{}, "未知错误"],
  ])("errText %j", (e, want) => expect(errText(e)).toBe(want));
});
