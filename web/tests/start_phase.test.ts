import { afterEach, describe, expect, it, vi } from "vitest";
import { decidePhase, phaseAnsweredOr, settledPhase, startPhaseCheck, takePhase } from "../src/root/phase";
import { installFakeShell } from "../src/shell/fake-shell";
import { shellInternals } from "../src/shell/shell";

type Answer = { value: unknown } | { error: unknown };
const fail = (error: unknown): Answer => ({ error });
const ok = (value: unknown): Answer => ({ value });

// An `ask` whose answers the test releases, recording what was asked and when.
function gatedAsk(answers: Record<string, Answer>) {
  const asked: string[] = [];
  const gates: Array<() => void> = [];
  const ask = ((cmd: string) => {
    asked.push(cmd);
    return new Promise((resolve, reject) => {
      gates.push(() => {
        const a = answers[cmd];
        if ("error" in a) reject(a.error);
        else resolve(a.value);
      });
    });
  }) as any;
  return { ask, asked, release: () => gates.splice(0).forEach((g) => g()) };
}

describe("the first-run decision", () => {
  it.each([
    ["not initialized", ok({ initialized: false }), ok({ state: "ready" }), "first-run"],
    ["not initialized, the status failing unread", ok({ initialized: false }), fail("boom"), "first-run"],
    ["the state unreadable", fail("no state"), ok({ state: "ready" }), "first-run"],
    ["initialized and ready", ok({ initialized: true }), ok({ state: "ready" }), "ready"],
    ["initialized, a key missing", ok({ initialized: true }), ok({ state: "needs-key" }), "first-run"],
    ["initialized, the configuration invalid", ok({ initialized: true }), ok({ state: "invalid" }), "first-run"],
    ["initialized, the status failing", ok({ initialized: true }), fail("no status"), "first-run"],
    ["no initialized field, ready", ok({}), ok({ state: "ready" }), "ready"],
    ["empty answers", ok(null), ok(null), "first-run"],
  ])("%s", async (_, state, status, phase) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    try {
      const gate = gatedAsk({ get_first_run_state: state, firstrun_status: status });
      const decided = decidePhase(gate.ask);
      // Both questions are out before either answers: the first screen waits for one round trip.
      expect(gate.asked).toEqual(["get_first_run_state", "firstrun_status"]);
      gate.release();
      expect(await decided).toBe(phase);
      await new Promise((r) => setTimeout(r, 0));
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off("unhandledRejection", unhandled);
      warn.mockRestore();
    }
  });
});

describe("the answer asked for at start", () => {
  let shell: ReturnType<typeof installFakeShell> | null = null;
  afterEach(() => shell?.remove());

  it("is taken once by the screen, and a later mount asks again", async () => {
    let ready = true;
    shell = installFakeShell({
      get_first_run_state: () => ({ initialized: true }),
      firstrun_status: () => ({ state: ready ? "ready" : "needs-key" }),
    });
    startPhaseCheck();
    startPhaseCheck();
    expect(shell.calls.map((c) => c.cmd)).toEqual(["get_first_run_state", "firstrun_status"]);
    ready = false;
    expect(await takePhase()).toBe("ready");
    expect(shell.calls).toHaveLength(2);
    expect(await takePhase()).toBe("first-run");
    expect(shell.calls).toHaveLength(4);
  });

  // The screen draws its first frame with an answer that has come; one it has taken, or
  // one still on its way, leaves it on the loading frame.
  it("is offered to the first frame only once it has come and until it is taken", async () => {
    let answer: (v: unknown) => void = () => undefined;
    shell = installFakeShell({
      get_first_run_state: () => ({ initialized: true }),
      firstrun_status: () => new Promise((resolve) => (answer = resolve)),
    });
    startPhaseCheck();
    await new Promise((r) => setTimeout(r, 0));
    expect(settledPhase()).toBeNull();
    answer({ state: "ready" });
    await vi.waitFor(() => expect(settledPhase()).toBe("ready"));
    expect(await takePhase()).toBe("ready");
    expect(settledPhase()).toBeNull();
  });

  it("takes what the page script asked as the document started, and asks the rest itself", async () => {
    shell = installFakeShell({
      get_first_run_state: () => ({ initialized: false }),
      firstrun_status: () => ({ state: "ready" }),
    });
    const asked = new Map<string, Promise<unknown>>([["get_first_run_state", Promise.resolve({ initialized: true })]]);
    Object.assign(shellInternals()!, {
      early: (cmd: string) => {
        const answer = asked.get(cmd);
        asked.delete(cmd);
        return answer;
      },
    });
    startPhaseCheck();
    expect(await takePhase()).toBe("ready");
    expect(shell.calls.map((c) => c.cmd)).toEqual(["firstrun_status"]);
  });

  // The window's first frame waits for the answer, so it is the screen itself; a question
  // that takes too long gets the loading frame after the limit.
  it.each([
    ["the answer comes first", true, "ready"],
    ["the limit passes first", false, null],
  ])("holds the first frame until %s", async (_, answers, firstFrame) => {
    vi.useFakeTimers();
    let answer: (v: unknown) => void = () => undefined;
    shell = installFakeShell({
      get_first_run_state: () => ({ initialized: true }),
      firstrun_status: () => new Promise((resolve) => (answer = resolve)),
    });
    try {
      startPhaseCheck();
      let drawn = false;
      const held = phaseAnsweredOr(1000).then(() => (drawn = true));
      await vi.advanceTimersByTimeAsync(999);
      expect(drawn).toBe(false);
      if (answers) answer({ state: "ready" });
      else await vi.advanceTimersByTimeAsync(1);
      await held;
      expect(settledPhase()).toBe(firstFrame);
      answer({ state: "ready" });
      expect(await takePhase()).toBe("ready");
    } finally {
      vi.useRealTimers();
    }
  });
});
