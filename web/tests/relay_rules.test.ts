import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { parseMsgContinue } from "../src/relay/groupMentions";
import { cleanAsrText, encodeWav, levelFromSamples } from "../src/chat/voice";
import { PROBE_CLIP } from "../src/chat/sounds";
import { sniffAudioMime } from "../src/chat/VoiceMessage";
import {
  acquireTurn,
  createInterruptWatchdog,
  ownerOf,
  release,
  resetAgentTurnsForTests,
  type TurnOwner,
} from "../src/relay/agentTurn";
import {
  applyBridgeState,
  agentSessionOf,
  connectAgent,
  extractMentionIds,
  mergeMentionIds,
  resetAgentConnectionsForTests,
  sendTo,
  sendWithConnectionRetry,
  abortAgent,
} from "../src/relay/agentConnections";
import {
  decideDmLinks,
  planDmLinkTargets,
  responseShape,
  resolveSupervisorDm,
  summarizeDmLinkOutcomes,
} from "../src/relay/mainAgent";
import { aliasProblem, buildIdentityContent, rollbackServerBot } from "../src/bots/botCreation";

const M = '{"msg_continue":"true"}';

describe("continuation marker", () => {
  it.each([
    ["答案\n" + M, "答案", true],
    ["答案  \n" + M, "答案", true],
    ["第一段\n\n \n" + M, "第一段", true],
    [M, M, false],
    ["答案 " + M, "答案 " + M, false],
    ["没有标记", "没有标记", false],
  ])("%j", (text, clean, more) => expect(parseMsgContinue(text)).toEqual({ cleanContent: clean, hasContinue: more }));
});

describe("recognised text clean-up", () => {
  it.each([
    ["嗯我们,明天见", "我们，明天见。"],
    ["啊啊，好的。。", "好的。"],
    ["好吧?!", "好吧？"],
    ["那个嗯就这样", "那个，就这样。"],
    ["嗯", ""],
    ["", ""],
    ["？！。好", "好。"],
  ])("%j → %j", (input, out) => expect(cleanAsrText(input)).toBe(out));
});

describe("audio bytes", () => {
  it("a 3 s PCM recording at 16 kHz is a 44-byte header and 96000 bytes of samples", async () => {
    const chunks = [new Float32Array(16000 * 3).fill(0.5)];
    chunks[0][0] = -2; // clamped
    chunks[0][1] = 2;
    const wav = encodeWav(chunks, 16000);
    const bytes = new Uint8Array(await wav.arrayBuffer());
    expect(bytes.length).toBe(44 + 96000);
    const v = new DataView(bytes.buffer);
    expect(String.fromCharCode(...bytes.subarray(0, 4))).toBe("RIFF");
    expect(v.getUint32(4, true)).toBe(bytes.length - 8);
    expect(v.getUint32(24, true)).toBe(16000);
    expect(v.getUint32(28, true)).toBe(32000);
    expect(v.getUint32(40, true)).toBe(96000);
    expect(v.getInt16(44, true)).toBe(-32768);
    expect(v.getInt16(46, true)).toBe(32767);
    expect(v.getInt16(48, true)).toBe(Math.trunc(0.5 * 32767));
  });

  it.each([
    ["silence", new Uint8Array(512).fill(128), 0],
    ["a tenth of full swing", new Uint8Array(512).fill(128 + 12.8), 0.3],
    ["full swing, capped", new Uint8Array(512).fill(255), 1],
    ["no samples", new Uint8Array(0), 0],
  ])("the input level of %s", (_, samples, level) => expect(levelFromSamples(samples)).toBeCloseTo(level, 1));

  it("the probe clip is 80 ms of 8-bit mono silence at 8 kHz", () => {
    const bytes = Uint8Array.from(atob(PROBE_CLIP.replace("data:audio/wav;base64,", "")), (c) => c.charCodeAt(0));
    const v = new DataView(bytes.buffer);
    const text = (from: number, to: number) => String.fromCharCode(...bytes.subarray(from, to));
    expect([text(0, 4), text(8, 16), text(36, 40)]).toEqual(["RIFF", "WAVEfmt ", "data"]);
    const header = [v.getUint32(4, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true)];
    expect([...header, v.getUint16(32, true), v.getUint16(34, true), v.getUint32(40, true)]).toEqual([
      676, 1, 8000, 8000, 1, 8, 640,
    ]);
    expect(bytes.length).toBe(684);
    expect(bytes.subarray(44).every((x) => x === 128)).toBe(true);
  });

  const b = (...xs: (number | string)[]) =>
    new Uint8Array(xs.flatMap((x) => (typeof x === "string" ? [...x].map((c) => c.charCodeAt(0)) : [x])));
  it.each([
    [b(0x1a, 0x45, 0xdf, 0xa3, 1), "audio/webm"],
    [b("OggS", 0, 2), "audio/ogg"],
    [b("RIFF", 0, 0, 0, 0, "WAVE"), "audio/wav"],
    [b("RIFF", 0, 0, 0, 0, "AVI "), "audio/webm"],
    [b(0, 0, 0, 0x20, "ftypM4A "), "audio/mp4"],
    [b(), "audio/webm"],
  ])("sniffs %j as %s", (bytes, mime) => expect(sniffAudioMime(bytes)).toBe(mime));
});

describe("turn registry", () => {
  beforeEach(() => resetAgentTurnsForTests());
  const owner = (n: number): TurnOwner => ({
    turnId: `t${n}`,
    kind: "dm",
    channelId: `c${n}`,
    botId: "300000001",
    senderId: "200001",
  });

  it("queues five behind the owner, refuses the sixth, and starts the first queued turn on release", async () => {
    expect(acquireTurn("a", owner(0), () => undefined)).toEqual({ status: "running" });
    const ran: number[] = [];
    for (let i = 1; i <= 5; i++)
      expect(acquireTurn("a", owner(i), () => ran.push(i))).toEqual({ status: "queued", position: i });
    expect(acquireTurn("a", owner(6), () => ran.push(6))).toEqual({
      status: "rejected",
      reason: "queue_full",
      limit: 5,
    });
    expect(acquireTurn("a", owner(0), () => undefined)).toEqual({ status: "running" }); // same turn again
    expect(release("a", owner(0))?.turnId).toBe("t1");
    await Promise.resolve();
    await Promise.resolve();
    expect(ran).toEqual([1]);
  });

  it("refuses a release that names another turn", () => {
    acquireTurn("a", owner(0), () => undefined);
    release("a", owner(9));
    expect(ownerOf("a")?.turnId).toBe("t0");
    release("a");
    expect(ownerOf("a")).toBeNull();
  });

  it("the watchdog answers only for a turn that got no closing frame", async () => {
    const sent: string[] = [];
    const finished: string[] = [];
    const sink = {
      send: (_a: string, c: string, t: string) => void sent.push(`${c}:${t.slice(0, 6)}`),
      finish: (_a: string, c: string) => void finished.push(c),
      warn: () => undefined,
    };
    const wd = createInterruptWatchdog(() => sink);
    wd.begin("a", "c1", "b", "t1");
    wd.begin("b", "c2", "b", "t2");
    expect(wd.feed("a", { type: "chunk" })).toBe(false);
    expect(wd.feed("a", { type: "done" })).toBe(true);
    expect(await wd.settle("a")).toBe(false);
    expect(await wd.settle("b")).toBe(true);
    expect(sent).toEqual(["c2:任务执行中断"]);
    expect(finished).toEqual(["c2"]);
  });

  it.each([
    ["the turn that was out is still out", "t1", "t1", true],
    ["that turn ended and a new one was sent on the new link", "t1", "t2", false],
    ["no turn was named", undefined, "t2", true],
  ] as const)("after a link end, %s", async (_name, out, now, answered) => {
    const sent: string[] = [];
    const sink = { send: (_a: string, c: string) => void sent.push(c), finish: () => undefined, warn: () => undefined };
    const wd = createInterruptWatchdog(() => sink);
    wd.begin("a", "c1", "b", now);
    expect(await wd.settle("a", out)).toBe(answered);
    expect(sent).toEqual(answered ? ["c1"] : []);
    expect(wd.isPending("a")).toBe(!answered);
  });
});

describe("agent connections", () => {
  const calls: { cmd: string; args: any }[] = [];
  let answer: (cmd: string, args: any) => Promise<any>;
  beforeEach(() => {
    resetAgentConnectionsForTests();
    calls.length = 0;
    (globalThis as any).__BQ_INVOKE__ = (cmd: string, args: any) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    };
  });
  afterEach(() => {
    delete (globalThis as any).__BQ_INVOKE__;
    delete (globalThis as any).__BQ_SEND_RETRY_WINDOW_MS__;
    vi.useRealTimers();
  });

  it("two simultaneous connects send one bq_connect; a busy handshake is waited out", async () => {
    let busy = 3;
    answer = async () => {
      if (busy-- > 0) throw { kind: "busy", message: "上一次连接还在握手" };
      return { serverSessionId: "s1", state: "connected" };
    };
    const [a, b] = await Promise.all([connectAgent("ostrel"), connectAgent("ostrel")]);
    expect(a).toBe(b);
    expect(a.sessionId).toBe("s1");
    expect(calls.filter((c) => c.cmd === "bq_connect")).toHaveLength(4); // three busy answers, one success, one caller's worth
  });

  it("a busy handshake past 8 s fails", async () => {
    vi.useFakeTimers();
    answer = async () => {
      throw { kind: "busy" };
    };
    const p = connectAgent("x").catch((e) => e);
    await vi.advanceTimersByTimeAsync(8200);
    expect((await p).kind).toBe("busy");
  });

  it("retries a not-ready send with the same client id, reconnecting between tries, until the window ends", async () => {
    (globalThis as any).__BQ_SEND_RETRY_WINDOW_MS__ = 1000;
    let sends = 0;
    answer = async (cmd) => {
      if (cmd === "bq_connect") return { serverSessionId: "s2" };
      sends++;
      if (sends < 3) throw { kind: "not-ready" };
      return { status: "sent" };
    };
    await connectAgent("w");
    applyBridgeState({ agent: "w", state: "disconnected" });
    const r = await sendWithConnectionRetry("w", (id) => sendTo("w", "hi", id), "cm-1");
    expect(r).toEqual({ status: "sent" });
    const ids = calls.filter((c) => c.cmd === "bq_send").map((c) => c.args.clientMsgId);
    expect(ids).toEqual(["cm-1", "cm-1", "cm-1"]);
    expect(calls.filter((c) => c.cmd === "bq_connect").length).toBeGreaterThanOrEqual(2);

    answer = async () => {
      throw { kind: "not-ready" };
    };
    await expect(sendWithConnectionRetry("w", (id) => sendTo("w", "hi", id))).rejects.toMatchObject({
      kind: "not-ready",
    });
    await expect(sendWithConnectionRetry("w", () => Promise.reject({ kind: "too-long" }))).rejects.toMatchObject({
      kind: "too-long",
    });
  });

  it("follows the bridge state: a dead session is never aborted, a new one is remapped", async () => {
    answer = async (cmd) => (cmd === "bq_connect" ? { serverSessionId: "old" } : { status: "aborted" });
    await connectAgent("z");
    applyBridgeState({ agent: "z", state: "failed" });
    expect(agentSessionOf("z")?.connected).toBe(false);
    expect(await abortAgent("z")).toBeNull();
    applyBridgeState({ agent: "z", state: "connected", serverSessionId: "new" });
    expect(agentSessionOf("z")).toEqual({ agent: "z", sessionId: "new", connected: true });
    expect(await abortAgent("z")).toEqual({ status: "aborted" });
    expect(calls.at(-1)).toEqual({ cmd: "bq_abort", args: { agent: "z", serverSessionId: "new" } });
  });

  it.each([
    ["@123456 和 @300000001", ["123456", "300000001"]],
    ["@1234567 @12345678", []],
    ["mail@123456 @@123456 x@123456789", []],
    ["@123456 @123456", ["123456"]],
  ])("mentions in %j", (text, ids) => expect(extractMentionIds(text)).toEqual(ids));

  it("reply mentions put the sender first and leave the bot itself out", () => {
    expect(mergeMentionIds("谢谢 @300000001 和 @200002", "200001", "300000001")).toEqual(["200001", "200002"]);
  });
});

describe("supervisor DM links", () => {
  it("plans the main alias first even when the identity lacks it, and decides per target", () => {
    const identity = { helper: { bot_id: "300000002", dm_id: "d2", dm_linked: true }, other: { bot_id: "300000003" } };
    const targets = planDmLinkTargets(identity, { slots: [{ alias: "helper" }, { alias: "" }, { alias: "boss" }] });
    expect(targets.map((t) => t.alias)).toEqual(["ostrel", "helper", "boss", "other"]);
    const { decisions, writes, nextIdentity } = decideDmLinks({
      identity,
      targets,
      resolved: {
        helper: { outcome: "ok", dmId: "d2", detail: "" },
        other: { outcome: "ok", dmId: "d3", detail: "" },
      },
    });
    expect(decisions.map((d) => d.status)).toEqual(["skipped_no_bot", "unchanged", "skipped_no_bot", "write"]);
    expect(decisions[0].detail).toBe("bot-identity.json 里没有 ostrel.bot_id");
    expect(writes.map((w) => w.alias)).toEqual(["other"]);
    expect(nextIdentity.other).toEqual({ bot_id: "300000003", dm_id: "d3", dm_linked: true });
    expect(identity.other).toEqual({ bot_id: "300000003" });

    const failed = decideDmLinks({
      identity: { a: { bot_id: "1" }, b: { bot_id: "2" }, c: { bot_id: "3" } },
      targets: planDmLinkTargets({ a: { bot_id: "1" }, b: { bot_id: "2" }, c: { bot_id: "3" } }, null).slice(1),
      resolved: {
        a: { outcome: "request_failed", dmId: null, detail: "status=500 x" },
        b: { outcome: "no_dm_in_response", dmId: null, detail: "shape" },
      },
    });
    expect(failed.decisions.map((d) => [d.status, d.detail])).toEqual([
      ["request_failed", "status=500 x"],
      ["no_dm_in_response", "shape"],
      ["request_failed", "缺少解析结果"],
    ]);
  });

  it.each([
    [[], "skipped_no_bot"],
    [["unchanged", "request_failed", "written"], "written"],
    [["unchanged", "request_failed"], "request_failed"],
    [["unchanged", "unchanged"], "unchanged"],
    [["skipped_no_bot", "write_failed"], "skipped_no_bot"],
  ])("summarises %j as %s", (outcomes, summary) =>
    expect(summarizeDmLinkOutcomes(outcomes.map((outcome) => ({ outcome })))).toBe(summary),
  );

  it("an answer without a DM id names its shape, not its content", async () => {
    const r = await resolveSupervisorDm({
      userId: "200001",
      botId: "300000001",
      request: async () => ({ data: {}, secret: "tok" }),
    });
    expect(r.outcome).toBe("no_dm_in_response");
    expect(r.detail).toBe('响应里没有 data.dm_id；shape={"data":{},"secret":"string"}');
    expect(responseShape({ a: { b: { c: 1 } } })).toEqual({ a: { b: "object" } });
    expect(responseShape([])).toEqual(["array", "empty"]);
    const failed = await resolveSupervisorDm({
      userId: "u",
      botId: "b",
      request: async () => Promise.reject({ status: 502, message: "bad" }),
    });
    expect(failed).toEqual({ dmId: null, outcome: "request_failed", detail: "status=502 bad" });
  });
});

describe("bot creation pieces", () => {
  it.each([
    ["", "别名不能为空"],
    ["a".repeat(33), "别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符"],
    ["1abc", "别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符"],
    ["ab-c", "别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符"],
    ["Abc", "别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符"],
    ["a".repeat(32), undefined],
    ["ostrel_2", undefined],
  ])("alias %j", (alias, problem) => expect(aliasProblem(alias)).toBe(problem));

  it.each([
    ["", "# IDENTITY.md - 小助\n\n- **Name:** 小助\n"],
    ["# 我\n\n一句话", "# 我\n\n- **Name:** 小助\n一句话"],
    ["x\n- **Name:** 旧名\ny", "x\n- **Name:** 小助\ny"],
    ["只有正文", "- **Name:** 小助\n\n只有正文"],
  ])("identity text from %j", (text, out) => expect(buildIdentityContent(text, "小助")).toBe(out));

  it("tries a failing deletion twice, 2 s apart", async () => {
    const waits: number[] = [];
    let n = 0;
    const r = await rollbackServerBot({
      botId: "300000009",
      deleteBot: async () => Promise.reject(new Error(`fail ${++n}`)),
      wait: async (ms) => void waits.push(ms),
    });
    expect(r).toEqual({ kind: "not-rolled-back", attempts: 2, reason: "fail 2" });
    expect(waits).toEqual([2000]);
    expect(await rollbackServerBot({ botId: "", deleteBot: async () => undefined })).toEqual({
      kind: "not-rolled-back",
      attempts: 0,
      reason: "服务器没有返回 bot id，无法自动删除",
    });
  });
});
