import { afterEach, describe, expect, it, vi } from "vitest";
import {
  clearModelError,
  dismissModelError,
  foreignRunning,
  frameErrorMessage,
  frameStatusOf,
  getModelErrorSnapshot,
  hardDeadlineMs,
  LightClock,
  reportModelError,
  resetCountedToolCalls,
  setModelErrorClockForTests,
  shouldCountToolCall,
  TypingState,
} from "../src/relay/workLight";

afterEach(() => {
  vi.useRealTimers();
  setModelErrorClockForTests(null);
});

describe("deadlines and the light clock", () => {
  it.each([
    [0, -5, 2_460_000],
    [1800, 200, 1800 * 4 * 1000 + 60_000],
    [100, 2, 260_000],
    [Number.NaN, undefined, 2_460_000],
  ])("hardDeadlineMs(%s, %s) = %s", (t, n, ms) => expect(hardDeadlineMs(t as number, n as number)).toBe(ms));

  it("goes dark when quiet, lights again on a touch, and stays dark after the hard deadline", () => {
    vi.useFakeTimers();
    const events: string[] = [];
    const clock = new LightClock({
      light: () => events.push("light"),
      dark: () => events.push("dark"),
      hardMs: 10 * 60_000,
    });
    clock.start();
    vi.advanceTimersByTime(120_000);
    expect(clock.isLit).toBe(false);
    clock.touch();
    expect(clock.isLit).toBe(true);
    for (let i = 0; i < 9; i++) {
      vi.advanceTimersByTime(60_000);
      clock.touch();
    }
    vi.advanceTimersByTime(60_000);
    expect(clock.isLit).toBe(false);
    clock.touch();
    expect(clock.isLit).toBe(false);
    expect(events).toEqual(["light", "dark", "light", "dark"]);
  });
});

describe("typing, tool calls and foreign work", () => {
  it("needs two polls to call work foreign; local streaming overrides at once", () => {
    const t = new TypingState();
    t.onPoll(true);
    expect(t.kind).toBe("idle");
    t.onPoll(true);
    expect(t.kind).toBe("foreign");
    t.onLocalStreaming();
    expect(t.snapshot()).toEqual({ kind: "local", label: "正在生成…" });
    t.onLocalDone();
    t.onPoll(false);
    expect(t.kind).toBe("idle");
  });

  it("counts a tool call id once per channel and again after a reset", () => {
    const f = { type: "tool_call", id: "t1" };
    expect(shouldCountToolCall("c", f)).toBe(true);
    expect(shouldCountToolCall("c", f)).toBe(false);
    expect(shouldCountToolCall("d", f)).toBe(true);
    expect(shouldCountToolCall("c", { type: "tool_result", id: "t2" })).toBe(false);
    expect(shouldCountToolCall("c", { type: "tool_call", id: "" })).toBe(false);
    resetCountedToolCalls("c");
    expect(shouldCountToolCall("c", f)).toBe(true);
  });

  it("foreignRunning matches running agents by id or alias", () => {
    const agents = [
      { alias: "a", running: true },
      { id: "b", running: false },
    ];
    expect(foreignRunning(agents, ["a"])).toBe(true);
    expect(foreignRunning(agents, ["b"])).toBe(false);
    expect(foreignRunning(agents, [])).toBe(false);
  });
});

describe("model-error notice", () => {
  it("keeps the first hint of a kind for 10 s, shows it again after a dismissal, and is replaced by another kind", () => {
    let now = 1_000_000;
    setModelErrorClockForTests(() => now);
    reportModelError("billing", "余额不足", { status: 402 });
    const first = getModelErrorSnapshot();
    now += 5000;
    reportModelError("billing", "另一句");
    expect(getModelErrorSnapshot()).toBe(first);
    dismissModelError();
    expect(getModelErrorSnapshot().dismissed).toBe(true);
    reportModelError("billing", "另一句");
    expect(getModelErrorSnapshot()).toMatchObject({ hint: "余额不足", dismissed: false, at: 1_000_000 });
    now += 6000;
    reportModelError("billing", "过了窗口");
    expect(getModelErrorSnapshot().hint).toBe("过了窗口");
    reportModelError("rate_limit", "太快");
    expect(getModelErrorSnapshot()).toMatchObject({ kind: "rate_limit", status: null });
    clearModelError();
    expect(getModelErrorSnapshot().kind).toBeNull();
  });

  it.each([
    [{ http_code: "429" }, 429],
    [{ status: 42 }, null],
    [{ status: "abc", httpStatus: 503 }, 503],
    [{ httpCode: 600 }, null],
    [{}, null],
  ])("frameStatusOf(%j) = %s", (frame, status) => expect(frameStatusOf(frame)).toBe(status));

  it("joins the frame's messages and code", () => {
    expect(frameErrorMessage({ message: "boom", error: { message: "inner" }, code: 7 })).toBe("boom | inner | 7");
    expect(frameErrorMessage({ message: "same", error: { message: "same" } })).toBe("same");
  });
});
