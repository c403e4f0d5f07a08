// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AssetViewer } from "../src/work/viewer/AssetViewer";
import { Dialog } from "../src/widgets/Dialog";

const item = (id: string, mediaKind: string, extra = {}) => ({
  id,
  category: "character",
  folder: "",
  name: `${id}.x`,
  storedName: `${id}.x`,
  relPath: `r/${id}`,
  absPath: `/lib/${id}`,
  mediaKind,
  bytes: 2048,
  ...extra,
});

afterEach(cleanup);
// jsdom has no media playback.
HTMLMediaElement.prototype.pause = () => {};
HTMLMediaElement.prototype.load = () => {};
HTMLMediaElement.prototype.play = async () => {};
const revoked: string[] = [];
URL.revokeObjectURL = (u: string) => void revoked.push(u);

describe("the asset viewer", () => {
  function open(items: any[], index = 0) {
    const resolve = vi.fn(async (path: string) => ({ ok: true as const, url: `asset://x${path}`, path }));
    const readText = vi.fn(async () => ({ ok: false, tooLarge: true, bytes: 5 * 1024 * 1024 }));
    const onIndexChange = vi.fn();
    const onClose = vi.fn();
    const loadMedia = vi.fn(async (url: string) => `blob:${url}`);
    const view = render(
      createElement(AssetViewer, { items, index, onIndexChange, onClose, resolve, readText, loadMedia }),
    );
    return { resolve, readText, loadMedia, onIndexChange, onClose, view };
  }

  it("arrows step and Esc closes, but not while typing in a field", async () => {
    const { onIndexChange, onClose } = open([item("a", "image"), item("b", "image")]);
    await act(async () => {});
    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(onIndexChange).toHaveBeenCalledWith(1);
    const field = document.createElement("input");
    document.body.appendChild(field);
    fireEvent.keyDown(field, { key: "ArrowRight" });
    expect(onIndexChange).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(window, { key: "ArrowLeft" }); // already at the first
    expect(onIndexChange).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalled();
  });

  it("audio loads nothing until asked, then plays a blob of the asset address, released with the player; other kinds never ask the native side", async () => {
    const audio = open([item("v", "audio")]);
    await act(async () => {});
    expect(document.querySelector("audio")).toBeNull();
    expect(audio.loadMedia).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(screen.getByText("播放 v.x")));
    expect(audio.loadMedia).toHaveBeenCalledWith("asset://x/lib/v");
    expect(document.querySelector("audio")?.getAttribute("src")).toBe("blob:asset://x/lib/v");
    expect(document.querySelector("audio")?.getAttribute("preload")).toBe("none");
    audio.view.unmount();
    expect(revoked).toContain("blob:asset://x/lib/v");

    const other = open([item("p", "pdf")]);
    await act(async () => {});
    expect(other.resolve).not.toHaveBeenCalled();
    expect(other.readText).not.toHaveBeenCalled();
    expect(screen.getByText("这一类素材应用内不预览")).toBeTruthy();
  });

  it("a text the native side finds too large says so with its size", async () => {
    open([item("t", "text")]);
    await act(async () => {});
    expect(screen.getByText("文件较大，用系统应用打开")).toBeTruthy();
    expect(screen.getByText("5.0 MB")).toBeTruthy();
  });
});

describe("the asset viewer's video", () => {
  it("a video over the limit is never read; a failed read says why", async () => {
    const resolve = async (path: string) => ({ ok: true as const, url: `asset://x${path}`, path });
    const loadMedia = vi.fn(async (): Promise<string> => {
      throw new Error("读文件失败（404）");
    });
    const big = item("big", "video", { bytes: 64 * 1024 * 1024 + 1 });
    const small = item("small", "video", { bytes: 64 * 1024 * 1024 });
    const props = { index: 0, onIndexChange: () => {}, onClose: () => {}, resolve, loadMedia };
    const view = render(createElement(AssetViewer, { ...props, items: [big] }));
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByText("播放 big.x")));
    expect(loadMedia).not.toHaveBeenCalled();
    expect(screen.getByText("文件较大，用系统应用打开")).toBeTruthy();
    view.rerender(createElement(AssetViewer, { ...props, items: [small] }));
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByText("播放 small.x")));
    expect(loadMedia).toHaveBeenCalledWith("asset://x/lib/small");
    expect(screen.getByText("读文件失败（404）")).toBeTruthy();
    expect(document.querySelector("video")).toBeNull();
  });
});

describe("the asset viewer as a dialog", () => {
  // A picker opens the viewer from inside its own dialog; the viewer is then the topmost layer.
  function openOver() {
    const outerClose = vi.fn();
    const onClose = vi.fn();
    const onIndexChange = vi.fn();
    const resolve = async (path: string) => ({ ok: true as const, url: `asset://x${path}`, path });
    const items = [item("a", "image"), item("b", "image")];
    const outer = (viewer: boolean) =>
      createElement(
        Dialog,
        { label: "挑素材", onClose: outerClose },
        createElement("button", null, "外面的按钮"),
        viewer && createElement(AssetViewer, { items, index: 0, onIndexChange, onClose, resolve }),
      );
    const view = render(outer(false));
    view.rerender(outer(true));
    return { outerClose, onClose, onIndexChange, view };
  }

  it("is a labelled modal dialog that keeps the focus: Tab never reaches the dialog beneath", async () => {
    openOver();
    await act(async () => {});
    const viewer = screen.getByTestId("asset-viewer");
    expect(viewer.getAttribute("role")).toBe("dialog");
    expect(viewer.getAttribute("aria-modal")).toBe("true");
    expect(viewer.getAttribute("aria-label")).toBeTruthy();
    expect(viewer.contains(document.activeElement)).toBe(true);
    for (const shiftKey of [false, true, false, false, false, false]) {
      fireEvent.keyDown(window, { key: "Tab", shiftKey });
      expect(viewer.contains(document.activeElement)).toBe(true);
    }
  });

  it("Escape closes the viewer alone and arrows step it, never the dialog beneath", async () => {
    const { outerClose, onClose, onIndexChange } = openOver();
    await act(async () => {});
    fireEvent.keyDown(document.activeElement ?? window, { key: "ArrowRight" });
    expect(onIndexChange).toHaveBeenCalledWith(1);
    fireEvent.keyDown(document.activeElement ?? window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(outerClose).not.toHaveBeenCalled();
  });

  it("gives the focus back to what opened it when it closes", async () => {
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    const resolve = async (path: string) => ({ ok: true as const, url: `asset://x${path}`, path });
    const props = { items: [item("a", "image")], index: 0, onIndexChange: () => {}, onClose: () => {}, resolve };
    const view = render(createElement(AssetViewer, props));
    await act(async () => {});
    expect(screen.getByTestId("asset-viewer").contains(document.activeElement)).toBe(true);
    view.rerender(createElement(AssetViewer, { ...props, items: [] }));
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});
