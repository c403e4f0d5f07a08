// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, renderHook } from "@testing-library/react";
import type { WorkApi } from "../src/work/client";
import { useAssetThumb } from "../src/work/design/ProductCard";

// A thumbnail reader whose answers the test lets go one by one, by path.
function heldThumbs() {
  const calls: { path: string; resolve: (v: string | null) => void; reject: (e: unknown) => void }[] = [];
  const api = {
    thumb: (path: string) => new Promise<string | null>((resolve, reject) => calls.push({ path, resolve, reject })),
  } as unknown as WorkApi;
  const answer = (path: string, v: string | null) => calls.find((c) => c.path === path)!.resolve(v);
  const fail = (path: string) => calls.find((c) => c.path === path)!.reject(new Error("gone"));
  return { api, calls, answer, fail };
}

const asset = (absPath: string) => ({ absPath, bytes: 10 });

describe("the thumbnail of the chosen asset", () => {
  it("shows the answer for the asset shown, never the one before it", async () => {
    const t = heldThumbs();
    const { result, rerender } = renderHook(({ a }) => useAssetThumb(t.api, a), {
      initialProps: { a: asset("/m/a.png") as ReturnType<typeof asset> | null },
    });
    expect(result.current).toBeNull();
    await act(async () => t.answer("/m/a.png", "url-a"));
    expect(result.current).toBe("url-a");

    rerender({ a: asset("/m/b.png") });
    expect(result.current).toBeNull();
    await act(async () => t.answer("/m/b.png", "url-b"));
    expect(result.current).toBe("url-b");

    rerender({ a: null });
    expect(result.current).toBeNull();
    rerender({ a: asset("/m/c.png") });
    expect(result.current).toBeNull();
  });

  it.each([
    ["the slow older answer comes last", ["/m/b.png", "/m/a.png"]],
    ["the answers come in order", ["/m/a.png", "/m/b.png"]],
  ])("the newer asset wins when %s", async (_n, order) => {
    const t = heldThumbs();
    const { result, rerender } = renderHook(({ a }) => useAssetThumb(t.api, a), {
      initialProps: { a: asset("/m/a.png") },
    });
    rerender({ a: asset("/m/b.png") });
    for (const p of order) await act(async () => t.answer(p, `url-${p}`));
    expect(result.current).toBe("url-/m/b.png");
  });

  it("a failed read or a reader missing shows no picture", async () => {
    const t = heldThumbs();
    const { result, rerender } = renderHook(({ a }) => useAssetThumb(t.api, a), {
      initialProps: { a: asset("/m/a.png") },
    });
    await act(async () => t.answer("/m/a.png", "url-a"));
    rerender({ a: asset("/m/broken.png") });
    await act(async () => t.fail("/m/broken.png"));
    expect(result.current).toBeNull();

    const bare = renderHook(() => useAssetThumb({} as WorkApi, asset("/m/a.png")));
    expect(bare.result.current).toBeNull();
  });
});
