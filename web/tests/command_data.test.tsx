// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { useAsyncData } from "../src/lib/useAsyncData";
import { useCommandData } from "../src/shell/useCommandData";
import type { Invoke } from "../src/shell/shell";

// Answers held back until the test lets each one go, in any order.
function pending<T>() {
  const calls: { resolve: (v: T) => void; reject: (e: unknown) => void }[] = [];
  const load = () => new Promise<T>((resolve, reject) => calls.push({ resolve, reject }));
  return { calls, load };
}

describe("useAsyncData", () => {
  it("loads, then shows the answer", async () => {
    const p = pending<string>();
    const { result } = renderHook(() => useAsyncData(p.load, "a"));
    expect(result.current.loading).toBe(true);
    await act(async () => p.calls[0].resolve("one"));
    expect(result.current).toMatchObject({ data: "one", loading: false, error: "" });
  });

  it.each([
    ["an Error", new Error("disk full"), "读取失败", "disk full"],
    ["a plain text", "busy", "读取失败", "busy"],
    ["a record with a kind", { kind: "not_found" }, "读取失败", "not_found"],
    ["nothing said", undefined, "读取失败", "读取失败"],
    ["nothing said, no fallback", {}, "", "未知错误"],
  ])("a failure from %s reads as its text", async (_n, thrown, fallback, want) => {
    const p = pending<string>();
    const { result } = renderHook(() => useAsyncData(p.load, "a", { fallback }));
    await act(async () => p.calls[0].reject(thrown));
    expect(result.current).toMatchObject({ data: undefined, loading: false, error: want });
  });

  it.each([
    ["the older answer comes last", [1, 0]],
    ["the answers come in order", [0, 1]],
  ])("a newer key wins when %s", async (_n, order) => {
    const p = pending<string>();
    const { result, rerender } = renderHook(({ k }) => useAsyncData(p.load, k), { initialProps: { k: "a" } });
    rerender({ k: "b" });
    expect(p.calls).toHaveLength(2);
    const answers = ["for a", "for b"];
    for (const i of order) await act(async () => p.calls[i].resolve(answers[i]));
    expect(result.current).toMatchObject({ data: "for b", loading: false });
  });

  it("a stale failure does not replace a fresh answer", async () => {
    const p = pending<string>();
    const { result } = renderHook(() => useAsyncData(p.load, "a"));
    let second!: Promise<void>;
    act(() => {
      second = result.current.refresh();
    });
    await act(async () => p.calls[1].resolve("fresh"));
    await act(async () => p.calls[0].reject(new Error("late")));
    await second;
    expect(result.current).toMatchObject({ data: "fresh", error: "", loading: false });
  });

  it("refresh loads again and clears a failure once it succeeds", async () => {
    const p = pending<number>();
    const { result } = renderHook(() => useAsyncData(p.load, "a"));
    await act(async () => p.calls[0].reject(new Error("offline")));
    expect(result.current.error).toBe("offline");
    let again!: Promise<void>;
    act(() => {
      again = result.current.refresh();
    });
    expect(result.current.loading).toBe(true);
    // The old failure stays in view until the new answer is in.
    expect(result.current.error).toBe("offline");
    await act(async () => {
      p.calls[1].resolve(7);
      await again;
    });
    expect(result.current).toMatchObject({ data: 7, error: "", loading: false });
  });

  it("disabled, nothing loads until enabled", async () => {
    const p = pending<string>();
    const { result, rerender } = renderHook(({ on }) => useAsyncData(p.load, "a", { enabled: on }), {
      initialProps: { on: false },
    });
    expect(p.calls).toHaveLength(0);
    expect(result.current.loading).toBe(false);
    rerender({ on: true });
    expect(p.calls).toHaveLength(1);
    await act(async () => p.calls[0].resolve("now"));
    expect(result.current.data).toBe("now");
  });

  describe("a quiet refresh", () => {
    it.each([
      ["an answer", (c: { resolve: (v: string) => void }) => c.resolve("new"), { data: "new", error: "" }],
      ["a failure", (c: { reject: (e: unknown) => void }) => c.reject(new Error("gone")), { data: "old", error: "" }],
    ] as const)("keeps the shown data, with no loading state, until %s", async (_n, settle, want) => {
      const p = pending<string>();
      const { result } = renderHook(() => useAsyncData(p.load, "a"));
      await act(async () => p.calls[0].resolve("old"));
      let quiet!: Promise<void>;
      act(() => {
        quiet = result.current.refreshQuietly();
      });
      expect(result.current).toMatchObject({ data: "old", loading: false });
      await act(async () => {
        settle(p.calls[1] as never);
        await quiet;
      });
      expect(result.current).toMatchObject({ ...want, loading: false });
    });

    it("clears an earlier failure once it succeeds", async () => {
      const p = pending<string>();
      const { result } = renderHook(() => useAsyncData(p.load, "a"));
      await act(async () => p.calls[0].reject(new Error("offline")));
      await act(async () => {
        const quiet = result.current.refreshQuietly();
        p.calls[1].resolve("back");
        await quiet;
      });
      expect(result.current).toMatchObject({ data: "back", error: "", loading: false });
    });

    it("while a read is out, waits for it instead of sending another", async () => {
      const p = pending<string>();
      const { result } = renderHook(() => useAsyncData(p.load, "a"));
      let quiet!: Promise<void>;
      act(() => {
        quiet = result.current.refreshQuietly();
      });
      expect(p.calls).toHaveLength(1);
      expect(result.current.loading).toBe(true);
      await act(async () => {
        p.calls[0].resolve("first");
        await quiet;
      });
      expect(result.current).toMatchObject({ data: "first", loading: false });
      // Once that read is in, the next quiet refresh sends its own.
      act(() => void result.current.refreshQuietly());
      expect(p.calls).toHaveLength(2);
    });
  });

  it("setData changes the data in place", async () => {
    const p = pending<number[]>();
    const { result } = renderHook(() => useAsyncData(p.load, "a"));
    await act(async () => p.calls[0].resolve([1, 2]));
    act(() => result.current.setData((prev) => [...(prev ?? []), 3]));
    expect(result.current.data).toEqual([1, 2, 3]);
  });
});

describe("useCommandData", () => {
  it("sends the command with its fields, and again when they change", async () => {
    const sent: unknown[][] = [];
    const invoke = (async (cmd: string, args: unknown) => {
      sent.push([cmd, args]);
      return { cmd, args };
    }) as unknown as Invoke;
    const { result, rerender } = renderHook(({ category }) => useCommandData("asset_list", { category }, { invoke }), {
      initialProps: { category: "image" },
    });
    await waitFor(() => expect(result.current.loading).toBe(false));
    rerender({ category: "image" });
    rerender({ category: "video" });
    await waitFor(() => expect(result.current.data).toEqual({ cmd: "asset_list", args: { category: "video" } }));
    expect(sent).toEqual([
      ["asset_list", { category: "image" }],
      ["asset_list", { category: "video" }],
    ]);
  });

  it("fields of null wait, and nothing is sent", async () => {
    const sent: unknown[] = [];
    const invoke = (async (cmd: string) => void sent.push(cmd)) as unknown as Invoke;
    const { result } = renderHook(() => useCommandData("asset_list", null, { invoke }));
    expect(result.current.loading).toBe(false);
    expect(sent).toEqual([]);
  });

  it("a refused command shows the native side's message", async () => {
    const invoke = (async () => Promise.reject({ kind: "io", message: "permission denied" })) as unknown as Invoke;
    const { result } = renderHook(() => useCommandData("character_list", {}, { invoke, fallback: "读取失败" }));
    await waitFor(() => expect(result.current.error).toBe("permission denied"));
  });
});
