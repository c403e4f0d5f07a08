// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { createElement, StrictMode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { AssetGrid, type GridProps } from "../src/work/material/AssetGrid";

afterEach(cleanup);

const asset = (n: number) => ({
  id: `a${n}`,
  category: "character",
  folder: "",
  name: `p${n}.png`,
  storedName: `p${n}.png`,
  relPath: `素材/人物/p${n}.png`,
  absPath: `/lib/素材/人物/p${n}.png`,
  mediaKind: "image",
  bytes: 10,
});

const props = (n: number): GridProps => {
  const assets = Array.from({ length: n }, (_, i) => asset(i));
  return {
    folders: [],
    assets,
    thumbs: Object.fromEntries(assets.map((a) => [a.id, `asset://localhost/${a.name}?w=160`])),
    onEnterFolder: () => {},
    onView: () => {},
  };
};

const flush = () => act(async () => {});

// A detached picture that still holds its address keeps its decoded frames in the web
// process until the element is collected; the grid lets go of it when the card leaves.
describe("the grid's pictures", () => {
  it.each([
    ["the card leaves the grid", (v: ReturnType<typeof render>) => v.rerender(createElement(AssetGrid, props(1)))],
    ["the grid goes", (v: ReturnType<typeof render>) => v.unmount()],
  ])("a picture gives up its address when %s", async (_, leave) => {
    const view = render(createElement(AssetGrid, props(3)));
    const pictures = [...view.container.querySelectorAll("img")];
    expect(pictures.map((p) => p.getAttribute("src"))).toEqual([
      "asset://localhost/p0.png?w=160",
      "asset://localhost/p1.png?w=160",
      "asset://localhost/p2.png?w=160",
    ]);
    leave(view);
    await flush();
    const kept = pictures.filter((p) => p.isConnected);
    for (const p of pictures) expect(p.hasAttribute("src")).toBe(p.isConnected);
    expect(kept.map((p) => p.getAttribute("src"))).toEqual(kept.length ? ["asset://localhost/p0.png?w=160"] : []);
  });

  it("a picture that stays (a new address, a second mount in strict mode) keeps showing", async () => {
    const view = render(createElement(StrictMode, null, createElement(AssetGrid, props(2))));
    await flush();
    expect([...view.container.querySelectorAll("img")].map((p) => p.getAttribute("src"))).toEqual([
      "asset://localhost/p0.png?w=160",
      "asset://localhost/p1.png?w=160",
    ]);
    const next = props(2);
    next.thumbs = { ...next.thumbs, a1: "asset://localhost/p1.png?w=320" };
    view.rerender(createElement(StrictMode, null, createElement(AssetGrid, next)));
    await flush();
    expect([...view.container.querySelectorAll("img")].map((p) => p.getAttribute("src"))).toEqual([
      "asset://localhost/p0.png?w=160",
      "asset://localhost/p1.png?w=320",
    ]);
  });
});
