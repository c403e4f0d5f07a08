// Polling a command: read at once and on every beat, failures reported, and nothing heard
// after the stop, not even an answer that was already on its way.
import { afterEach, describe, expect, it, vi } from "vitest";
import { pollEvery } from "../src/lib/pollEvery";

afterEach(() => vi.useRealTimers());

describe("polling", () => {
  it("reads on every beat, reports failures, and drops what lands after the stop", async () => {
    vi.useFakeTimers();
    const answers: ((v: number) => void)[] = [];
    const fails: ((e: unknown) => void)[] = [];
    const read = vi.fn(() => new Promise<number>((ok, no) => (answers.push(ok), fails.push(no))));
    const heard: unknown[] = [];
    const stop = pollEvery(
      1000,
      read,
      (v) => heard.push(v),
      (e) => heard.push(`failed: ${e}`),
    );
    expect(read).toHaveBeenCalledTimes(1);
    answers[0](1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(read).toHaveBeenCalledTimes(2);
    fails[1]("down");
    await vi.advanceTimersByTimeAsync(1000);
    stop();
    answers[2](3);
    await vi.advanceTimersByTimeAsync(3000);
    expect(read).toHaveBeenCalledTimes(3);
    expect(heard).toEqual([1, "failed: down"]);
  });
});
