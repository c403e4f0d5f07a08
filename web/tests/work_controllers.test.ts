import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MaterialController } from "../src/work/material/controller";
import { briefBoxHeight, createBriefSaver } from "../src/work/page/briefSaver";
import { gridWindow } from "../src/work/material/AssetGrid";

const asset = (id: string, name: string, folder = "") => ({
  id,
  category: "character",
  folder,
  name,
  storedName: name,
  relPath: `素材/人物/${name}`,
  absPath: `/lib/素材/人物/${name}`,
  mediaKind: "image",
  bytes: 10,
});

function material(over: Record<string, any> = {}) {
  const toast = vi.fn();
  const api = {
    list: vi.fn(async () => ({
      assets: [asset("as-1", "img10.png"), asset("as-2", "img2.png")],
      folders: [{ name: "客户A", rel: "客户A" }],
    })),
    thumb: vi.fn(async () => null),
    moveAsset: vi.fn(async () => ({ status: "moved" })),
    importFiles: vi.fn(async () => ({
      imported: 2,
      duplicates: 0,
      rejected: 1,
      items: [{ status: "rejected", reason: "不支持的格式：.exe" }],
    })),
    deleteAsset: vi.fn(async () => {}),
    renameAsset: vi.fn(async () => {}),
    createFolder: vi.fn(async () => {}),
    ...over,
  };
  const c = new MaterialController(api as any, "character", "人物", toast);
  return { c, api, toast };
}

describe("the material pane's work", () => {
  it("lists in natural order and imports dropped files into the folder", async () => {
    const { c, api } = material();
    await c.load();
    expect(c.sortedAssets().map((a) => a.name)).toEqual(["img2.png", "img10.png"]);
    await c.importPaths(["/x/img10.png", "/x/img2.png", "/x/a.exe"]);
    expect(api.importFiles).toHaveBeenCalledWith(["/x/img10.png", "/x/img2.png", "/x/a.exe"], "character", "");
    expect(c.state.notice).toBe("导入 2 个 · 拒绝 1 个：不支持的格式：.exe");
    await c.importPaths([]);
    expect(c.state.notice).toBe("在浏览器里拿不到文件的绝对路径；请在应用窗口里拖入。");
  });
  it.each([
    [{ status: "moved" }, "已移动到 素材/人物/客户A/"],
    [{ status: "unchanged" }, "「img2.png」已经在那儿了"],
  ])("a move answered %j drops the card and says %s", async (answer, notice) => {
    const { c } = material({ moveAsset: vi.fn(async () => answer) });
    await c.load();
    expect(
      await c.move({ id: "as-2", category: "character", fromRel: "img2.png", name: "img2.png" }, "客户A", false),
    ).toBe(true);
    expect(c.state.listing!.assets.map((a) => a.id)).toEqual(["as-1"]);
    expect(c.state.notice).toBe(notice);
  });
  it("a later visit draws the listing it holds while the library says it is unchanged", async () => {
    // The native side's contract: a stamp per listing, `unchanged` for the stamp it would send.
    let rows = [asset("as-1", "img10.png"), asset("as-2", "img2.png")];
    const stampOf = () => rows.map((a) => a.id + a.name).join("|");
    const list = vi.fn(async (_c: string, _f: string, _r: boolean, since?: string) =>
      since === stampOf()
        ? { unchanged: true, stamp: since, assets: [], folders: [] }
        : { assets: rows, folders: [], stamp: stampOf() },
    );
    const api = { list, thumb: vi.fn(async () => null) };
    const visit = async () => {
      const c = new MaterialController(api as any, "character", "人物", vi.fn());
      await c.load();
      return c;
    };
    const first = await visit();
    expect(list).toHaveBeenLastCalledWith("character", "", false, undefined);
    const again = await visit();
    expect(list).toHaveBeenLastCalledWith("character", "", false, stampOf());
    expect(again.state.listing).toBe(first.state.listing);
    expect(again.sortedAssets()).toBe(first.sortedAssets());
    expect(again.sortedAssets().map((a) => a.name)).toEqual(["img2.png", "img10.png"]);

    rows = [asset("as-2", "img2.png"), asset("as-3", "img3.png")];
    const changed = await visit();
    expect(changed.sortedAssets().map((a) => a.name)).toEqual(["img2.png", "img3.png"]);
    expect((await visit()).state.listing).toBe(changed.state.listing);

    // An `unchanged` that is not about the listing held is never drawn as it: asked again in full.
    list.mockImplementationOnce(async () => ({ unchanged: true, stamp: "other", assets: [], folders: [] }));
    const odd = await visit();
    expect(list.mock.calls.at(-1)).toEqual(["character", "", false]);
    expect(odd.sortedAssets().map((a) => a.name)).toEqual(["img2.png", "img3.png"]);
  });
  it("a move from another category or a refused one leaves the card", async () => {
    const { c, api, toast } = material({
      moveAsset: vi.fn(async () => Promise.reject({ code: "name_conflict", message: "x" })),
    });
    await c.load();
    await c.move({ id: "as-9", category: "scene", fromRel: "a.png", name: "a.png" }, "", false);
    expect(api.moveAsset).not.toHaveBeenCalled();
    expect(toast).toHaveBeenCalledWith("不能跨类别移动：请在它所在的类别里整理", "error");
    expect(
      await c.move({ id: "as-2", category: "character", fromRel: "img2.png", name: "img2.png" }, "客户A", true),
    ).toBe(false);
    expect(c.state.moveError).toBe("目标文件夹里已有同名文件，请先改名");
    expect(c.state.listing!.assets).toHaveLength(2);
  });
  it("deleting a portrait a character uses shows the refusal with its names", async () => {
    const refusal = {
      code: "bound_by_character",
      message: "这个素材被角色用着",
      characters: [{ id: "ch-1", name: "小林" }],
    };
    const { c } = material({ deleteAsset: vi.fn(async () => Promise.reject(refusal)) });
    await c.load();
    await c.remove({ kind: "asset", id: "as-1", name: "img10.png" });
    expect(c.state.bound).toEqual({ message: "这个素材被角色用着", characters: [{ id: "ch-1", name: "小林" }] });
  });
  it("rename refuses '..' before asking, and keeps the overlay on a refusal", async () => {
    const { c, api } = material({
      renameAsset: vi.fn(async () => Promise.reject({ code: "name_conflict", message: "新.png" })),
    });
    await c.load();
    const a = c.state.listing!.assets[0];
    expect(await c.submitRename(a, "..")).toBe(false);
    expect(api.renameAsset).not.toHaveBeenCalled();
    expect(c.state.renaming?.error).toBe("名字不合法：不能只有标点，也不能是 . 或 ..");
    await c.submitRename(a, "新");
    expect(c.state.renaming?.error).toBe("名字重复：新.png");
  });
  it("a folder name that clashes is refused without a call", async () => {
    const { c, api } = material();
    await c.load();
    await c.submitFolder("new-folder", "客户A");
    expect(api.createFolder).not.toHaveBeenCalled();
    expect(c.state.error).toBe("这里已经有一个同名文件夹");
  });
  it("an older listing answer does not replace a newer one", async () => {
    let first!: (v: any) => void;
    const list = vi
      .fn()
      .mockImplementationOnce(() => new Promise((r) => (first = r)))
      .mockImplementationOnce(async () => ({ assets: [], folders: [{ name: "new", rel: "new" }] }));
    const { c } = material({ list });
    const a = c.load("old");
    await c.load("new");
    first({ assets: [asset("as-1", "stale.png")], folders: [] });
    await a;
    expect(c.state.listing!.folders.map((f) => f.name)).toEqual(["new"]);
  });
});

describe("the brief", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  it("quick typing saves once, 400 ms after the last key; leaving saves at once", () => {
    const save = vi.fn(async () => {});
    const s = createBriefSaver(save, () => {});
    s.change("a");
    vi.advanceTimersByTime(300);
    s.change("ab");
    vi.advanceTimersByTime(399);
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(save).toHaveBeenCalledExactlyOnceWith("ab");
    s.change("abc");
    s.flush();
    expect(save).toHaveBeenLastCalledWith("abc");
    vi.advanceTimersByTime(1000);
    expect(save).toHaveBeenCalledTimes(2);
  });
  it.each([
    [50, null, 96],
    [150, null, 150],
    [400, null, 200],
    [400, 250, 250],
    [100, 250, 250],
    [400, 500, 320],
  ])("natural %d, dragged %s → %d", (n, d, want) => expect(briefBoxHeight(n, d)).toBe(want));
});

describe("the material grid renders and asks only for what is in view", () => {
  it.each([
    // 4 columns of 148 in 644 px; rows of 180; a 400 px view.
    [
      { gridWidth: 644, gridTop: 0, scrollTop: 0, viewHeight: 400, cells: 4000, pixelRatio: 1 },
      { cols: 4, firstRow: 0, endRow: 5, edge: 160 },
    ],
    // Scrolled to row 100: two rows either side beyond the view.
    [
      { gridWidth: 644, gridTop: 0, scrollTop: 18000, viewHeight: 400, cells: 4000, pixelRatio: 1 },
      { cols: 4, firstRow: 98, endRow: 105, edge: 160 },
    ],
    // Past the end, and a grid below a banner.
    [
      { gridWidth: 644, gridTop: 60, scrollTop: 1e6, viewHeight: 400, cells: 10, pixelRatio: 2 },
      { cols: 4, firstRow: 3, endRow: 3, edge: 320 },
    ],
    // Narrower than one card still has one column.
    [
      { gridWidth: 100, gridTop: 0, scrollTop: 0, viewHeight: 400, cells: 3, pixelRatio: 1 },
      { cols: 1, firstRow: 0, endRow: 3, edge: 128 },
    ],
  ])("gridWindow(%j)", async (m, want) => {
    expect(gridWindow(m)).toEqual(want);
  });

  const many = (n: number) => Array.from({ length: n }, (_, i) => asset(`as-${i}`, `p${i}.png`));
  it("asks for the shown cards at the shown size, once, and drops those that leave", async () => {
    const thumb = vi.fn(async (path: string, _bytes: unknown, edge: number) => `asset://${path}?w=${edge}`);
    const all = many(100);
    const { c } = material({ list: vi.fn(async () => ({ assets: all, folders: [] })), thumb });
    await c.load();
    expect(thumb).not.toHaveBeenCalled();
    const seen: Record<string, string | null>[] = [];
    c.subscribe(() => seen.push(c.state.thumbs));
    c.show(all.slice(0, 20), 160);
    c.show(all.slice(0, 20), 160);
    await vi.waitFor(() => expect(Object.keys(c.state.thumbs)).toHaveLength(20));
    expect(thumb).toHaveBeenCalledTimes(20);
    expect(thumb).toHaveBeenCalledWith("/lib/素材/人物/p0.png", 10, 160);
    expect(c.state.thumbs["as-0"]).toBe("asset:///lib/素材/人物/p0.png?w=160");
    // The twenty answers are drawn in one update, not twenty.
    expect(seen).toHaveLength(1);
    c.show(all.slice(10, 30), 160);
    expect(Object.keys(c.state.thumbs).sort()).toEqual(
      all
        .slice(10, 20)
        .map((a) => a.id)
        .sort(),
    );
    await vi.waitFor(() => expect(Object.keys(c.state.thumbs)).toHaveLength(20));
    expect(thumb).toHaveBeenCalledTimes(30);
    // A larger size asks again; the old pictures stay until the new ones come.
    c.show(all.slice(10, 30), 320);
    expect(Object.keys(c.state.thumbs)).toHaveLength(20);
    await vi.waitFor(() => expect(c.state.thumbs["as-10"]).toBe("asset:///lib/素材/人物/p10.png?w=320"));
    expect(thumb).toHaveBeenCalledTimes(50);
  });
  it("an answer for a card that left is not kept", async () => {
    let release!: (v: string) => void;
    const thumb = vi.fn(() => new Promise<string>((r) => (release = r)));
    const all = many(2);
    const { c } = material({ list: vi.fn(async () => ({ assets: all, folders: [] })), thumb });
    await c.load();
    c.show(all.slice(0, 1), 160);
    c.show([], 160);
    release("late");
    await new Promise((r) => setTimeout(r, 0));
    expect(c.state.thumbs).toEqual({});
  });
});
