// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MaterialPane } from "../src/work/material/MaterialPane";

afterEach(cleanup);

// A card dragged inside the page: a drop target that does not take the drag on entering
// is never offered the drop by the browser, so entering must be accepted like hovering.
describe("in-page card drags", () => {
  const asset = {
    id: "a1",
    category: "character",
    folder: "客户A",
    name: "img2.png",
    storedName: "img2.png",
    relPath: "素材/人物/客户A/img2.png",
    absPath: "/lib/素材/人物/客户A/img2.png",
    mediaKind: "audio",
    bytes: 10,
  };
  function mount() {
    const moveAsset = vi.fn(async () => ({ status: "moved" }));
    const api: any = {
      list: vi.fn(async () => ({
        assets: [asset],
        folders: [{ name: "样片", rel: "客户A/样片" }],
        canCreateFolder: true,
      })),
      moveAsset,
    };
    const view = render(
      createElement(MaterialPane, { category: "character", categoryLabel: "人物", api, initialFolder: "客户A" }),
    );
    return { view, moveAsset };
  }
  const transfer = () => {
    const data = new Map<string, string>();
    return {
      setData: (t: string, v: string) => void data.set(t, v),
      getData: (t: string) => data.get(t) ?? "",
      types: [] as string[],
      dropEffect: "none",
      effectAllowed: "all",
    };
  };

  it.each([
    ["a folder tile", "[data-folder='客户A/样片']", "客户A/样片"],
    ["an earlier crumb", "[data-crumb='人物']", ""],
  ])("%s takes the drag on entering and moves the card on the drop", async (_, target, to) => {
    const { view, moveAsset } = mount();
    await act(async () => {});
    const card = view.container.querySelector("[data-asset]")!;
    const dataTransfer = transfer();
    fireEvent.dragStart(card, { dataTransfer });
    await act(async () => {});
    const el = view.container.querySelector(target)!;
    expect(fireEvent.dragEnter(el, { dataTransfer })).toBe(false);
    expect(fireEvent.dragOver(el, { dataTransfer })).toBe(false);
    await act(async () => {
      fireEvent.drop(el, { dataTransfer });
    });
    expect(moveAsset).toHaveBeenCalledWith("character", "客户A/img2.png", to);
  });

  it("the current place and a drag of files are not move targets", async () => {
    const { view } = mount();
    await act(async () => {});
    const current = view.container.querySelector("[data-crumb='客户A']")!;
    const tile = view.container.querySelector("[data-folder='客户A/样片']")!;
    const files = { ...transfer(), types: ["Files"] };
    expect(fireEvent.dragEnter(tile, { dataTransfer: files })).toBe(true);
    fireEvent.dragStart(view.container.querySelector("[data-asset]")!, { dataTransfer: transfer() });
    await act(async () => {});
    expect(fireEvent.dragEnter(current, { dataTransfer: transfer() })).toBe(true);
  });
});
