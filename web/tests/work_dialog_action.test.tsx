// @vitest-environment jsdom
// A work dialog's action: busy while it runs, its failure shown, the failure gone on a retry.
import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useDialogAction } from "../src/work/widgets";

describe("a work dialog's action", () => {
  it("is busy while out, shows a failure's text, and clears it when tried again", async () => {
    const { result } = renderHook(() => useDialogAction());
    let fail!: (e: unknown) => void;
    let out!: Promise<void>;
    act(() => {
      out = result.current.run(() => new Promise<void>((_, reject) => (fail = reject)));
    });
    expect(result.current.busy).toBe(true);
    await act(async () => {
      fail({ kind: "io", message: "磁盘已满" });
      await out;
    });
    expect(result.current).toMatchObject({ busy: false, error: "磁盘已满" });

    let finish!: () => void;
    act(() => {
      out = result.current.run(() => new Promise<void>((resolve) => (finish = resolve)));
    });
    expect(result.current).toMatchObject({ busy: true, error: "" });
    await act(async () => {
      finish();
      await out;
    });
    expect(result.current).toMatchObject({ busy: false, error: "" });
  });
});
