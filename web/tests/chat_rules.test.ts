import { describe, expect, it } from "vitest";
import {
  chatPlaceChange,
  computeTipPosition,
  flattenChannels,
  isOffscreen,
  navTarget,
  operationBarButtons,
} from "../src/chat/navigation";
import { errorText } from "../src/lib/errorText";
import {
  canManageMember,
  getAssignableLevels,
  identityGroupNameProblem,
  memberCounts,
  membersLoadError,
  offeredLevels,
  canRemoveFromChannel,
  canManageChannels,
  sortCommunityMembers,
} from "../src/chat/communityPermissions";
import {
  collectWorkingChannels,
  globalStopConfirmText,
  globalStopScope,
  stopChannelWork,
  stopFailureMessage,
} from "../src/relay/stopWork";
import {
  buildMessageText,
  dmBotTargets,
  mentionCandidates,
  mentionQuery,
  planAddFiles,
  planDrop,
  shortName,
  uploadFailureToast,
  uploadFileToOss,
  voiceProblem,
} from "../src/chat/composer";
import { windowedMessages } from "../src/chat/messageSync";

const server = (id: string, channels: any[]) => ({ id, name: id, channels });

describe("operation bar", () => {
  it.each([
    [
      { hasSupervisor: false, dmMode: false, settingsOpen: false, workbenchOpen: false, workOpen: false },
      { supervisor: "未找到本机总管/-/off", groups: "on", messages: "", work: "", user: "" },
    ],
    [
      { hasSupervisor: true, dmMode: true, settingsOpen: false, workbenchOpen: false, workOpen: false },
      { supervisor: "总管", groups: "", messages: "on", work: "", user: "" },
    ],
    [
      { hasSupervisor: true, dmMode: true, settingsOpen: true, workbenchOpen: true, workOpen: false },
      { supervisor: "总管", groups: "", messages: "", work: "", user: "on" },
    ],
    [
      { hasSupervisor: true, dmMode: false, settingsOpen: false, workbenchOpen: true, workOpen: false },
      { supervisor: "总管/on", groups: "", messages: "", work: "", user: "" },
    ],
    [
      { hasSupervisor: true, dmMode: false, settingsOpen: false, workbenchOpen: false, workOpen: true },
      { supervisor: "总管", groups: "", messages: "", work: "on", user: "" },
    ],
  ])("%j", (input, want) => {
    const got = Object.fromEntries(
      operationBarButtons(input).map((b) => [
        b.key,
        b.key === "supervisor"
          ? [b.title, b.active ? "on" : "", b.disabled ? "-/off" : ""].filter(Boolean).join("/")
          : b.active
            ? "on"
            : "",
      ]),
    );
    expect(got).toEqual(want);
  });
});

describe("navigation targets", () => {
  const servers = [
    server("s1", [
      {
        id: "cat",
        name: "c",
        channels: [
          { id: "c1", name: "a" },
          { id: "c2", name: "b" },
        ],
      },
      { id: "c3", name: "top" },
    ]),
    server("s2", [{ id: "empty", name: "e", type: "category", channels: [] }]),
  ];
  const base = {
    currentServerId: "s1",
    lastCommunityChannelId: null,
    lastDMChannelId: null,
    servers,
    dmChannels: [],
    groupChannels: [],
  } as any;
  it.each([
    ["remembered channel kept", { lastCommunityChannelId: "c2" }, "groups", { dmMode: false, channelId: "c2" }],
    [
      "deleted remembered channel: first flattened",
      { lastCommunityChannelId: "gone" },
      "groups",
      { dmMode: false, channelId: "c1" },
    ],
    ["only empty categories: no target", { currentServerId: "s2" }, "groups", { dmMode: false, channelId: null }],
    ["unknown current community: the first", { currentServerId: "zz" }, "groups", { dmMode: false, channelId: "c1" }],
    [
      "messages: most recent when the remembered one is gone",
      {
        lastDMChannelId: "gone",
        dmChannels: [{ id: "d1", lastMessageAt: 5 }, { id: "d2" }],
        groupChannels: [{ id: "g1", lastMessageAt: 9 }],
      },
      "messages",
      { dmMode: true, channelId: "g1" },
    ],
    [
      "messages: remembered kept",
      {
        lastDMChannelId: "d1",
        dmChannels: [{ id: "d1", lastMessageAt: 5 }],
        groupChannels: [{ id: "g1", lastMessageAt: 9 }],
      },
      "messages",
      { dmMode: true, channelId: "d1" },
    ],
    ["messages: none", {}, "messages", { dmMode: true, channelId: null }],
  ])("%s", (_n, patch, place, want) => expect(navTarget(place as any, { ...base, ...patch })).toEqual(want));

  // The chat column as the bar leaves it: the mode, the channel and what is remembered.
  const column = {
    ...base,
    dmChannels: [{ id: "d1", lastMessageAt: 5 }],
    groupChannels: [{ id: "g1", lastMessageAt: 2 }],
    dmMode: false,
    currentChannelId: "c2",
    workbenchOpen: false,
    workOpen: false,
    settingsOpen: false,
  };
  it.each([
    [
      "messages from a channel: the newest DM, the channel remembered",
      {},
      "messages",
      { dmMode: true, channelId: "d1", remember: { lastCommunityChannelId: "c2" } },
    ],
    [
      "messages again on the messages page: nothing changes",
      { dmMode: true, currentChannelId: "d1" },
      "messages",
      null,
    ],
    [
      "messages on the messages page with no DM open: still nothing",
      { dmMode: true, currentChannelId: null },
      "messages",
      null,
    ],
    [
      "messages from the work page in DM mode: back to the remembered DM",
      { dmMode: true, currentChannelId: "d1", workOpen: true, lastDMChannelId: "g1" },
      "messages",
      { dmMode: true, channelId: "g1", remember: {} },
    ],
    [
      "messages from the settings over the DM page: the DM page, whole",
      { dmMode: true, currentChannelId: "g1", settingsOpen: true, lastDMChannelId: "g1" },
      "messages",
      { dmMode: true, channelId: "g1", remember: {} },
    ],
    [
      "messages with no DM at all: no channel, not the community's left behind",
      { dmChannels: [], groupChannels: [] },
      "messages",
      { dmMode: true, channelId: null, remember: { lastCommunityChannelId: "c2" } },
    ],
    [
      "groups from a DM: the remembered channel, the DM remembered",
      { dmMode: true, currentChannelId: "d1", lastCommunityChannelId: "c3" },
      "groups",
      { dmMode: false, channelId: "c3", remember: { lastDMChannelId: "d1" } },
    ],
    [
      "groups from a DM into a community without channels: no channel, not the DM",
      { dmMode: true, currentChannelId: "d1", currentServerId: "s2" },
      "groups",
      { dmMode: false, channelId: null, remember: { lastDMChannelId: "d1" } },
    ],
  ])("%s", (_n, patch, place, want) =>
    expect(chatPlaceChange(place as any, { ...column, ...patch } as any)).toEqual(want),
  );

  it("every run of 群组 and 消息 presses shows a channel of the place the mode names", () => {
    const dms = new Set(["d1", "g1"]);
    const press = (st: any, place: "groups" | "messages") => {
      const c = chatPlaceChange(place, st);
      return c ? { ...st, ...c.remember, dmMode: c.dmMode, currentChannelId: c.channelId } : st;
    };
    const runs: ("groups" | "messages")[][] = [[]];
    for (let n = 0; n < 4; n++)
      for (const r of [...runs]) if (r.length === n) runs.push([...r, "groups"], [...r, "messages"]);
    for (const run of runs) {
      const st = run.reduce(press, column);
      const shown = st.currentChannelId;
      expect([run.join(","), shown === null || dms.has(shown) === st.dmMode]).toEqual([run.join(","), true]);
    }
  });

  it("flattenChannels leaves categories out, children in place", () => {
    expect(flattenChannels(servers[0] as any).map((c) => c.id)).toEqual(["c1", "c2", "c3"]);
    expect(flattenChannels(undefined)).toEqual([]);
  });
});

describe("hover tip and errorText", () => {
  it.each([
    ["above when room", { left: 100, top: 300, bottom: 340, width: 40 }, { left: 120, top: 262, placement: "top" }],
    [
      "below near the top edge",
      { left: 100, top: 10, bottom: 50, width: 40 },
      { left: 120, top: 58, placement: "bottom" },
    ],
    [
      "clamped at the left edge",
      { left: 0, top: 300, bottom: 340, width: 10 },
      { left: 58, top: 262, placement: "top" },
    ],
  ])("%s", (_n, anchor, want) =>
    expect(computeTipPosition(anchor, { width: 100, height: 30 }, { width: 800, height: 600 })).toEqual(want),
  );
  it("offscreen anchors", () => {
    expect(isOffscreen({ left: 0, top: -50, bottom: -1, width: 10 }, 800, 600)).toBe(true);
    expect(isOffscreen({ left: 0, top: 0, bottom: 10, width: 10 }, 800, 600)).toBe(false);
  });
  it.each([
    ["text", "x", "x"],
    ["message", { message: " m " }, " m "],
    ["blank message, kind", { message: " ", kind: "busy" }, "busy"],
    ["error", new Error("e"), "e"],
    ["null", null, ""],
    ["object", {}, ""],
    ["number", 5, "5"],
  ])("errorText %s", (_n, v, want) => expect(errorText(v)).toBe(want));
  it.each([
    ["empty text", "", "fallback"],
    ["undefined", undefined, "fallback"],
    ["record without words", { code: 3 }, "fallback"],
    ["blank error, kind-less", new Error(" "), " "],
  ])("errorText with a fallback, %s", (_n, v, want) => expect(errorText(v, "fallback")).toBe(want));
});

describe("community rights", () => {
  it.each([
    [5, 3, [4, 2, 1]],
    [5, 2, [4, 3, 1]],
    [4, 2, [3, 1]],
    [2, 2, [1]],
    [1, 1, []],
  ])("operator %i, member at %i is offered %j", (op, cur, want) => expect(offeredLevels(op, cur)).toEqual(want));
  it.each([
    [3, 3, false, false],
    [2, 5, true, true],
    [4, 3, false, true],
  ])("canManageMember(%i, %i, self %s) = %s", (a, t, self, want) => expect(canManageMember(a, t, self)).toBe(want));
  it("removals need power and a higher level; channels need more than 3", () => {
    expect([canRemoveFromChannel(3, 2), canRemoveFromChannel(2, 1), canRemoveFromChannel(4, 4)]).toEqual([
      true,
      false,
      false,
    ]);
    expect([canManageChannels(3), canManageChannels(4)]).toEqual([false, true]);
    expect(getAssignableLevels(5)).toEqual([4, 3, 2, 1]);
  });
  it.each([
    [" ", "请输入身份组名称"],
    ["机器人", "该名称为默认身份组，不可使用"],
    ["未分组", "该名称为默认身份组，不可使用"],
    ["核心", "身份组名称不可重复"],
    ["新组", null],
  ])("identity group name %j", (name, want) => expect(identityGroupNameProblem(name, [{ name: "核心" }])).toBe(want));
  it("members: order by role then status; counts; the database message", () => {
    const list = [
      { user_id: "b", role: "bot", user_type: "bot" },
      { user_id: "m1", role: "member", online_status: "offline" },
      { user_id: "m2", role: "member", online_status: "online" },
      { user_id: "o", role: "owner", online_status: "busy" },
      { user_id: "m3", role: "member" },
    ];
    expect(sortCommunityMembers(list).map((m) => m.user_id)).toEqual(["o", "m2", "m1", "m3", "b"]);
    expect(memberCounts(list)).toEqual({ online: 1, offline: 2, bots: 1, total: 5 });
    expect(membersLoadError("x Database error y")).toMatch(/^服务端数据库异常/);
    expect(membersLoadError("boom")).toBe("boom");
  });
});

describe("stopping work", () => {
  const fakeStore = () => {
    const log: string[] = [];
    return {
      log,
      setBotThinking: (c: string, on: boolean) => log.push(`thinking ${c} ${on}`),
      setBotThinkingBots: (c: string, ids: string[]) => log.push(`bots ${c} ${ids.join(",")}`),
      clearChannelEventFeedback: (c: string) => log.push(`feedback ${c}`),
      removeBotSessions: (ids: string[]) => log.push(`sessions- ${ids.join(",")}`),
      cancelPendingMessages: (c: string) => log.push(`cancel ${c}`),
    };
  };
  it.each([
    [
      "two bots, one without session: the other stops, the first stays thinking",
      { a: "s1" },
      { a: "aborted" },
      { stopped: ["a"], failed: ["b"] },
      ["bots ch b", "thinking ch true", "sessions- a", "cancel ch"],
      { a: "aborted", b: "no-session" },
    ],
    [
      "no_active_response counts as stopped, cancels nothing",
      { a: "s1" },
      { a: "no_active_response" },
      { stopped: ["a"], failed: [] },
      ["thinking ch false", "bots ch ", "feedback ch", "sessions- a"],
      { a: "no_active_response" },
    ],
    [
      "an odd status fails",
      { a: "s1" },
      { a: "queued" },
      { stopped: [], failed: ["a"] },
      ["bots ch a", "thinking ch true"],
      { a: "unexpected:queued" },
    ],
  ])("%s", async (_n, sessions: Record<string, string>, answers: Record<string, string>, want, log, statuses) => {
    const store = fakeStore();
    const bots = Object.keys(sessions).length === 1 && _n.startsWith("two") ? ["a", "b"] : Object.keys(sessions);
    const r = await stopChannelWork(
      "ch",
      {
        bots,
        sessionOf: (b) => sessions[b] ?? null,
        agentOf: (s) => (s === "s1" ? "ostrel" : null),
        abort: async () => ({ status: answers.a }),
      },
      store as any,
    );
    expect({ stopped: r.stopped, failed: r.failed }).toEqual(want);
    expect(r.statuses).toEqual(statuses);
    expect(store.log).toEqual(log);
  });
  it("an unaddressable session and a thrown abort", async () => {
    const r = await stopChannelWork(
      "ch",
      { bots: ["x", "y"], sessionOf: () => "s9", agentOf: () => null, abort: async () => ({}) },
      fakeStore() as any,
    );
    expect(r.statuses).toEqual({ x: "unaddressable", y: "unaddressable" });
    const t = await stopChannelWork(
      "ch",
      {
        bots: ["x"],
        sessionOf: () => "s1",
        agentOf: () => "a",
        abort: async () => {
          throw new Error("gone");
        },
      },
      fakeStore() as any,
    );
    expect(t.statuses).toEqual({ x: "error:gone" });
    expect(stopFailureMessage(1)).toBe("1 个未停下");
  });
  it("global scope counts distinct bots", () => {
    const list = collectWorkingChannels({ c1: ["a", "b"], c2: ["a"], c3: [] });
    expect(globalStopScope(list)).toEqual({ bots: 2, channels: 2 });
    expect(globalStopConfirmText({ bots: 2, channels: 2 })).toBe("将停止 2 个机器人（2 个频道）正在进行的工作。");
  });
});

describe("composer rules", () => {
  const f = (name: string, size = 10) => ({ name, size });
  const pend = (n: number, kind?: string, durationMs?: number) =>
    Array.from({ length: n }, (_, i) => ({ id: String(i), kind, durationMs }));
  it.each([
    ["8 files with 2 pending adds 4", Array.from({ length: 8 }, (_, i) => f(`f${i}`)), pend(2), 4, []],
    ["a 12 MiB file is skipped by name", [f("big.iso", 12 << 20), f("a")], [], 1, ["已跳过超过 10MB 的文件：big.iso"]],
    ["full", [f("a")], pend(6), 0, ["一次最多选择 6 个文件"]],
    [
      "no files while a voice note waits",
      [f("a")],
      pend(1, "voice", 1000),
      0,
      ["语音与普通附件不能混在一批，请先移除语音"],
    ],
  ])("%s", (_n, files, pending, n, toasts) => {
    const r = planAddFiles(files, pending);
    expect(r.accept.length).toBe(n);
    expect(r.toasts).toEqual(toasts);
  });
  it.each([
    ["a picture waits", pend(1, undefined), undefined, "语音与普通附件不能混在一批，请先移除附件"],
    ["three notes", pend(3, "voice", 1000), undefined, "一批最多 3 条语音"],
    ["total reached before start", pend(2, "voice", 180_000), undefined, "一批语音总时长不能超过 6 分钟"],
    ["capture would exceed", pend(1, "voice", 300_000), 60_001, "一批语音总时长不能超过 6 分钟"],
    ["capture fits", pend(1, "voice", 300_000), 60_000, null],
  ])("voice: %s", (_n, pending, ms, want) => expect(voiceProblem(pending, ms)).toBe(want));
  it("message lines: text, note 1 of 2 with its transcript note, note 2 of 2, files", () => {
    const text = buildMessageText("你好", [
      { kind: "voice", name: "v1", url: "https://o/1.webm", transcript: "第一句" },
      { kind: "voice", name: "v2", url: "https://o/2.webm", transcript: "第二--句" },
    ]);
    expect(text.split("\n")).toEqual([
      "你好",
      "[语音 1/2](https://o/1.webm)",
      "<!--asr:1/2:第一句-->",
      "[语音 2/2](https://o/2.webm)",
      `<!--asr:2/2:b64:${Buffer.from("第二--句").toString("base64")}-->`,
    ]);
    expect(buildMessageText("", [{ kind: "file", name: "a.pdf", url: "https://o/a" }])).toBe(
      "[文件: a.pdf](https://o/a)",
    );
  });
  it("upload failure toasts", () => {
    expect([
      uploadFailureToast(0, 2),
      uploadFailureToast(1, 1),
      uploadFailureToast(3, 3),
      uploadFailureToast(2, 3),
    ]).toEqual([null, "文件上传失败，请重试", "3 个文件全部上传失败", "2 个文件上传失败，已跳过"]);
  });
  it.each([
    ["hi @bo", "bo"],
    ["@", ""],
    ["a@bo", null],
    ["@bo b", null],
    ["@" + "x".repeat(31), null],
  ])("mention query %j", (t, want) => expect(mentionQuery(t)).toBe(want));
  it("shared names get id suffixes", () => {
    const m = [
      { id: "300000001", name: "A", memberType: "bot" },
      { id: "200001", name: "A", memberType: "user" },
      { id: "2", name: "b", memberType: "user" },
    ];
    expect(mentionCandidates(m, "a").map((x) => x.label)).toEqual(["A [机器人·300000]", "A [200001]"]);
  });
  it("DM targets", () => {
    expect(
      dmBotTargets([{ user_id: "300000001", member_type: "bot" }, { user_id: "200001" }], [], "300000001"),
    ).toEqual(["300000001"]);
    expect(
      dmBotTargets(
        [
          { user_id: "300000001", member_type: "bot" },
          { user_id: "300000002", member_type: "bot" },
        ],
        ["300000002", "9"],
        "x",
      ),
    ).toEqual(["300000002"]);
    expect(dmBotTargets(null, [], "300000001")).toEqual(["300000001"]);
    expect(dmBotTargets(null, [], "200001")).toEqual([]);
  });
  it("names shorten keeping the extension", () => {
    expect(shortName("report-final.pdf")).toBe("rep….pdf");
    expect(shortName("a.b")).toBe("a.b");
  });
  it("a drop skips an oversized path by the event's size, before any read", () => {
    expect(planDrop(["/h/a.png", "/h/big.iso", "/h/c"], [10, 12 << 20, undefined])).toEqual({
      read: ["/h/a.png", "/h/c"],
      skipped: ["big.iso"],
    });
  });
  it("presign then PUT; the legacy upload when presign fails", async () => {
    const file = new File(["abc"], "a.png", { type: "image/png" });
    const calls: string[] = [];
    const ok = (body: unknown) => new Response(JSON.stringify(body), { status: 200 });
    const good = await uploadFileToOss(
      file,
      "T",
      {},
      {
        base: "http://b",
        fetch: async (u) => (
          calls.push(`GET ${u}`),
          ok({
            upload_url: "http://b/put",
            content_type: "image/png",
            public_url: "http://b/pub",
            signed_url: "http://b/sig",
            headers: {},
          })
        ),
        nativeFetch: async (u, i) => (
          calls.push(`PUT ${u} ${JSON.stringify(i.headers)}`),
          new Response("", { status: 200 })
        ),
      },
    );
    expect(good).toBe("http://b/pub");
    expect(calls).toEqual([
      "GET http://b/api/oss/presign?filename=a.png",
      'PUT http://b/put {"Content-Type":"image/png"}',
    ]);
    const legacy = await uploadFileToOss(
      file,
      null,
      { kind: "voice" },
      {
        base: "http://b",
        fetch: async (u) =>
          u.includes("presign") ? new Response("no", { status: 500 }) : ok({ files: [{ url: "http://b/legacy" }] }),
        nativeFetch: async () => {
          throw new Error("unused");
        },
      },
    );
    expect(legacy).toBe("http://b/legacy");
  });
  it("windowed messages", () => {
    const list = Array.from({ length: 45 }, (_, i) => i);
    expect(windowedMessages(list, 40)).toHaveLength(40);
    expect(windowedMessages(list, 80)).toHaveLength(45);
    expect(windowedMessages(list, NaN)).toHaveLength(45);
    expect(windowedMessages(list, 0)).toHaveLength(45);
  });
});
