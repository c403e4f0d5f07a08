import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  buildCanvasWindowUrl,
  buildThumbDoc,
  canvasApi,
  formatAgo,
  HTML_POLICY,
  nextDelay,
  parseFrameTime,
  pickContent,
  pollOnce,
  resetCanvasPollerForTests,
  useCanvasStore,
  type LatestContent,
} from "../src/workbench/canvas";
import {
  closeTab,
  emptySnapshot,
  evictTabs,
  finishRequest,
  beginShow,
  initialView,
  openAllTabs,
  openTab,
  parseCanvasEvent,
  applyResult,
  canvasErrorText,
  type TabSet,
} from "../src/workbench/canvasView";
import { ask, getCredentialState, reject, resetCredentialsForTests, timeout } from "../src/workbench/CredentialPrompt";
import { installFakeShell } from "../src/shell/fake-shell";

describe("canvas frames and documents", () => {
  it("picks the last non-eval frame and keeps the evals after it", () => {
    expect(
      pickContent([
        { frame_id: "f1", content: "<p>1</p>", content_type: "HTML", timestamp: "t1" },
        { frame_id: "f2", content: "x()", content_type: "eval" },
        { frame_id: "f3", content: "y()", content_type: "EVAL" },
      ]),
    ).toEqual({
      content: "<p>1</p>",
      contentType: "html",
      contentFrameId: "f1",
      timestamp: "t1",
      evals: ["x()", "y()"],
      latestFrameId: "f3",
    });
    expect(pickContent([{ frame_id: "e", content: "x", content_type: "eval" }])).toMatchObject({
      content: "",
      contentType: "text",
      latestFrameId: "e",
    });
  });
  it("reads frame times cut to milliseconds", () => {
    expect(parseFrameTime("2026-01-01T00:00:00.123456Z")).toBe(Date.parse("2026-01-01T00:00:00.123Z"));
    expect(parseFrameTime("nonsense")).toBe(0);
    expect(formatAgo("2026-01-01T00:00:00Z", Date.parse("2026-01-01T02:30:00Z"))).toBe("2 小时前");
  });
  it.each([
    [{ hidden: true, sinceLastChangeMs: 10 }, 10_000],
    [{ hidden: false, sinceLastChangeMs: null }, 5_000],
    [{ hidden: false, sinceLastChangeMs: 29_999 }, 1_000],
    [{ hidden: false, sinceLastChangeMs: 30_000 }, 5_000],
  ])("poll delay %j is %i", (input, ms) => expect(nextDelay(input)).toBe(ms));
  it("wraps or augments HTML and escapes text", () => {
    const bare = buildThumbDoc("<p>hi</p>", "html");
    expect(bare.startsWith('<!doctype html><html><head><meta charset="utf-8">')).toBe(true);
    expect(bare).toContain(HTML_POLICY.replace(/'/g, "'"));
    const withHead = buildThumbDoc("<html><HEAD><title>x</title></HEAD><body>b</body></html>", "text/html");
    expect(withHead).toMatch(/^<html><HEAD><meta http-equiv="Content-Security-Policy"/);
    expect(withHead).toContain("<title>x</title></HEAD><body>b</body></html>");
    const text = buildThumbDoc('<script>alert("x")</script>', "markdown");
    expect(text).toContain("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;");
    expect(text).not.toContain("script-src");
    expect(buildCanvasWindowUrl("a b&c")).toBe("canvas.html?window=canvas&id=a+b%26c");
  });
});

describe("a failed content fetch", () => {
  it.each([
    ["an Error", new Error("timeout"), "timeout"],
    ["a plain text", "404", "404"],
    ["an Error without a message", new Error(""), "画布内容拉取失败"],
    ["a record, which only an Error or a text speaks for", { message: "busy" }, "画布内容拉取失败"],
    ["nothing", undefined, "画布内容拉取失败"],
  ])("%s", (_name, e, text) => expect(canvasErrorText(e)).toBe(text));
});

describe("canvas poll", () => {
  let frames: Record<string, { frame_id: string; timestamp: string }>;
  const api = {
    ...canvasApi,
    list: async () => Object.keys(frames),
    get: async (id: string) => ({ frame: frames[id] }),
    latestContent: async (id: string): Promise<LatestContent> => ({
      canvasId: id,
      content: id,
      contentType: "html",
      contentFrameId: frames[id].frame_id,
      timestamp: "",
      evals: [],
      latestFrameId: frames[id].frame_id,
    }),
  };
  beforeEach(() => {
    resetCanvasPollerForTests();
    useCanvasStore.setState({
      canvases: [],
      activeId: null,
      latestFrameId: null,
      count: 0,
      unread: false,
      content: null,
      error: null,
    });
  });
  it("never marks the first poll unread; equal times keep the first listed; a new frame marks unread", async () => {
    frames = {
      c1: { frame_id: "a", timestamp: "2026-01-01T00:00:00Z" },
      c2: { frame_id: "b", timestamp: "2026-01-01T00:00:00Z" },
    };
    expect(await pollOnce(api)).toBe(false);
    expect(useCanvasStore.getState()).toMatchObject({ activeId: "c1", unread: false, count: 2 });
    frames.c2 = { frame_id: "b2", timestamp: "2026-01-01T00:00:05Z" };
    expect(await pollOnce(api)).toBe(true);
    expect(useCanvasStore.getState()).toMatchObject({ activeId: "c2", latestFrameId: "b2", unread: true });
    expect(useCanvasStore.getState().content?.canvasId).toBe("c2");
  });
});

const snap = emptySnapshot();
describe("canvas tabs", () => {
  const content = (id: string): LatestContent => ({
    canvasId: id,
    content: id,
    contentType: "html",
    contentFrameId: "f",
    timestamp: "",
    evals: [],
    latestFrameId: "f",
  });
  const loadAll = (set: TabSet, ids: string[], now: number) => {
    let s = set;
    for (const id of ids) {
      const r = openTab(s, id, now, snap);
      s = applyResult(
        r.state,
        id,
        { shownId: id, seq: r.state.tabs.find((t) => t.shownId === id)!.seq },
        { content: content(id) },
      );
      now += 1;
    }
    return s;
  };
  it("nine opened tabs leave eight live, the oldest loses its frame, never the active one", () => {
    const ids = ["c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"];
    const set = evictTabs(loadAll({ tabs: [], activeId: null }, ids, 1000), 2000);
    expect(set.tabs.filter((t) => t.live).length).toBe(8);
    expect(set.tabs.find((t) => t.shownId === "c1")?.live).toBe(false);
    expect(set.activeId).toBe("c9");
    // idle for exactly ten minutes
    const idle = evictTabs(set, 1001 + 600_000);
    expect(idle.tabs.find((t) => t.shownId === "c2")?.live).toBe(false);
    expect(idle.tabs.find((t) => t.shownId === "c9")?.live).toBe(true);
  });
  it("closing the active tab opens its neighbour", () => {
    const five = loadAll({ tabs: [], activeId: null }, ["a", "b", "c", "d", "e"], 1);
    const third = { ...five, activeId: "c" };
    expect(closeTab(third, "c", 10, snap).state.activeId).toBe("d");
    const three = loadAll({ tabs: [], activeId: null }, ["a", "b", "c"], 1);
    expect(closeTab(three, "c", 10, snap).state.activeId).toBe("b");
    expect(closeTab(loadAll({ tabs: [], activeId: null }, ["a"], 1), "a", 2, snap).state).toEqual({
      tabs: [],
      activeId: null,
    });
  });
  it("new canvases named by the main window open without taking focus; late answers change nothing", () => {
    const one = loadAll({ tabs: [], activeId: null }, ["a"], 1);
    const r = openAllTabs(one, ["a", "b", "", 7], one.activeId, 5, snap);
    expect(r.state.activeId).toBe("a");
    expect(r.loads).toEqual(["b"]);
    const v = beginShow(initialView(), "x", snap);
    const stale = { shownId: "x", seq: v.seq - 1 };
    expect(finishRequest(v, stale, { content: content("x") })).toBe(v);
    expect(finishRequest(v, { shownId: "x", seq: v.seq }, { content: content("y") }).error).toBe("内容不属于画布 x");
  });
  it.each([
    [{ type: "canvas:result", payload: { ok: 1 } }, "result"],
    [{ type: "canvas:log", payload: "x" }, "log"],
    [{ type: "canvas:other", payload: 1 }, null],
    [{ type: "canvas:result" }, null],
    [{ type: "canvas:log", payload: "x".repeat(16382) }, "log"],
    [{ type: "canvas:log", payload: "x".repeat(16383) }, null],
    [[{ type: "canvas:log", payload: 1 }], null],
  ])("canvas event %#", (msg, kind) => expect(parseCanvasEvent(msg)?.kind ?? null).toBe(kind));
});

describe("credential queue", () => {
  let shell: ReturnType<typeof installFakeShell>;
  beforeEach(() => {
    resetCredentialsForTests();
    shell = installFakeShell({ credential_answer: () => null });
  });
  afterEach(() => shell.remove());
  it("queues requests by id in arrival order; a time-out removes its request wherever it waits", () => {
    const r = (id: string) => ({ id, host: `${id}.example.org`, kind: "site" });
    ask(r("1"));
    ask(r("2"));
    ask(r("2"));
    ask(r("3"));
    expect(getCredentialState().request?.id).toBe("1");
    expect(getCredentialState().queue.map((q) => q.id)).toEqual(["2", "3"]);
    timeout("2");
    expect(getCredentialState().queue.map((q) => q.id)).toEqual(["3"]);
    timeout("other");
    expect(getCredentialState().request?.id).toBe("1");
    reject();
    expect(shell.calls).toEqual([{ cmd: "credential_answer", args: { payload: { id: "1", status: "cancelled" } } }]);
    expect(getCredentialState().request?.id).toBe("3");
    timeout("3");
    expect(getCredentialState().request).toBeNull();
  });
});
