import { describe, expect, it } from "vitest";
import {
  designSetAllModes,
  designSetAllPressed,
  designSetCopyModes,
  designSetModeOf,
  designSetPaintWarnings,
  designSetPlan,
  designSetTemplates,
  exportableSetItems,
  initialCopyOverrides,
  rowOf,
  setBrowseBarLine,
  setBrowseTitleLine,
  setBytes,
  setItemCaption,
  setTimeLine,
} from "../src/work/design/setRules";
import {
  assetMeta,
  tryonPersonLine,
  tryonRoleBlockedReason,
  tryonSelectBlockReason,
  tryonStartBlocked,
  tryonSummary,
} from "../src/work/design/tryonRules";

const tpl = {
  id: "set-a",
  name: "四镜头",
  category: "set",
  scenes: ["厨房", "客厅", "阳台"],
  slots: [
    { title: "首屏", role: "opening", copy: "required", recommend: "overlay" },
    { title: "场景", role: "scene", copy: "none", recommend: "painted" },
    { title: "参数", role: "spec", copy: "required", recommend: "painted" },
    { title: "收尾", role: "closing", copy: "required", recommend: "both" },
  ],
};

describe("set copy modes and the plan", () => {
  it.each([
    [
      "no scene, every shot on text space",
      [],
      { opening: "overlay", scene: "overlay", closing: "overlay" },
      4,
      4,
      "已选 4 个镜头 · 共 4 张 · 估算耗时 20~40 秒",
    ],
    [
      "three scenes, the scene shot on both",
      ["厨房", "客厅", "阳台"],
      { opening: "overlay", scene: "both", closing: "overlay" },
      6,
      9,
      "已选 6 个镜头 · 共 9 张 · 估算耗时 30~90 秒",
    ],
    [
      "an override to paint the parameter table is refused",
      [],
      { opening: "overlay", scene: "overlay", spec: "both", closing: "overlay" },
      4,
      4,
      "已选 4 个镜头 · 共 4 张 · 估算耗时 20~40 秒",
    ],
  ])("%s", (_n, scenes, overrides, shots, images, label) => {
    const plan = designSetPlan(tpl, scenes as string[], overrides);
    expect([plan.shots, plan.images, plan.label]).toEqual([shots, images, label]);
  });
  it("an empty template plans nothing and says 0 秒", () => {
    expect(designSetPlan(null, [], {}).label).toBe("已选 0 个镜头 · 共 0 张 · 估算耗时 0 秒");
  });
  it("defaults follow the recommendation except where painting is blocked", () => {
    expect(designSetCopyModes(tpl, {})).toEqual({
      opening: "overlay",
      scene: "painted",
      spec: "overlay",
      closing: "both",
    });
    // a role the template does not have keeps the override, else text space
    expect([
      designSetModeOf(tpl, "detail", { detail: "painted" }),
      designSetModeOf(tpl, "detail", { detail: "bogus" }),
    ]).toEqual(["painted", "overlay"]);
  });
  it("「两种各出一张」 for all shots keeps the parameter table on text space and is then not pressed", () => {
    const all = designSetAllModes(tpl, "both");
    expect(designSetCopyModes(tpl, all)).toEqual({ opening: "both", scene: "both", spec: "overlay", closing: "both" });
    expect(designSetAllPressed(tpl, all, "both")).toBe(false);
    expect(designSetAllPressed(tpl, designSetAllModes(tpl, "overlay"), "overlay")).toBe(true);
  });
  it("warns about painted copy only where the template recommended text space", () => {
    expect(designSetPaintWarnings(tpl, designSetAllModes(tpl, "painted"))).toEqual(["首屏"]);
    expect(designSetPaintWarnings(tpl, {})).toEqual([]);
  });
  it("keeps set templates with shots and stored modes that are modes", () => {
    const list = [tpl, { id: "x", category: "set", slots: [] }, { id: "y", category: "ec", slots: tpl.slots }];
    expect(designSetTemplates(list).map((t) => t.id)).toEqual(["set-a"]);
    expect(initialCopyOverrides({ a: "both", b: "paint", c: 3 })).toEqual({ a: "both" });
    expect(initialCopyOverrides(["overlay"])).toEqual({});
  });
});

describe("browsing a kept set", () => {
  it.each([
    [-5, "0B"],
    [Number.NaN, "0B"],
    [1023, "1023B"],
    [1536, "1.5KB"],
    [5 * 1024 * 1024 + 100, "5.0MB"],
    [3 * 1024 ** 3, "3.00GB"],
  ])("setBytes(%s) is %s", (n, text) => expect(setBytes(n)).toBe(text));
  it.each([
    ["2026-03-01T09:30:12Z", "2026-03-01 09:30"],
    ["2026-03-01", ""],
    [null, ""],
  ])("setTimeLine(%s) is %j", (t, line) => expect(setTimeLine(t)).toBe(line));
  const items = [
    {
      itemId: "i1",
      seq: 1,
      title: "首屏",
      width: 1024,
      height: 1024,
      bytes: 1536,
      absPath: "/r/a.png",
      assetId: "as1",
      fileName: "a.png",
    },
    {
      itemId: "i2",
      seq: 2,
      title: "场景",
      bytes: 2048,
      absPath: "/r/b.png",
      assetId: "",
      fileName: "b.png",
      missing: true,
    },
    { itemId: "i3", seq: 3, title: "收尾", width: 10, height: 10, bytes: 512, absPath: "/r/c.png", removed: true },
  ];
  it("captions say the order, size and a lost file", () => {
    expect(items.map(setItemCaption)).toEqual([
      "01 首屏 · 1024×1024 · 1.5KB",
      "02 场景 · 尺寸未知 · 2.0KB · 文件不见了",
      "03 收尾 · 10×10 · 512B",
    ]);
  });
  it("only images neither removed nor missing are exported and counted", () => {
    expect(exportableSetItems(items).map((i) => i.itemId)).toEqual(["i1"]);
    expect(setBrowseBarLine(items)).toBe("整套 1 张 · 1.5KB");
    expect(setBrowseBarLine([])).toBe("整套 0 张 · 0B");
  });
  it("the title line skips blanks and a short time", () => {
    expect(
      setBrowseTitleLine({
        setId: "s",
        productName: " 杯子 ",
        templateName: "",
        keptCount: 3,
        createdAt: "2026-03-01T09:30:00",
        items: [],
      }),
    ).toBe("杯子 · 3 张 · 2026-03-01 09:30");
    expect(setBrowseTitleLine({ setId: "s", keptCount: 0, createdAt: "x", items: [] })).toBe("0 张");
  });
  it("viewer rows carry the asset id, else one made from the item", () => {
    expect([rowOf(items[0]).id, rowOf(items[1]).id, rowOf(items[1]).mediaKind, rowOf(items[0]).storedName]).toEqual([
      "as1",
      "set-i2",
      "image",
      "a.png",
    ]);
  });
});

describe("try-on rules", () => {
  const product = { id: "p" };
  it.each([
    [{ source: "character", character: null, personAsset: null, product: null, selectedIds: [] }, "先选：角色、商品图"],
    [{ source: "asset", character: null, personAsset: { id: "x" }, product, selectedIds: [] }, "先勾一条试穿模板"],
    [{ source: "asset", character: null, personAsset: null, product, selectedIds: ["t"] }, "先选：人物图"],
    [
      {
        source: "character",
        character: { id: "c", name: "阿青", status: "complete", portrait: null },
        personAsset: null,
        product,
        selectedIds: ["t"],
      },
      "这个角色还没有人物图",
    ],
    // a blocked character that is not the active source does not stop the start
    [
      {
        source: "asset",
        character: { id: "c", name: "阿青", portrait: null },
        personAsset: { id: "x" },
        product,
        selectedIds: ["t"],
      },
      null,
    ],
    [
      {
        source: "character",
        character: { id: "c", name: "阿青", portrait: { id: "a", absPath: "/p.png" } },
        personAsset: null,
        product,
        selectedIds: ["t"],
      },
      null,
    ],
  ])("%j blocks with %j", (s, reason) => expect(tryonStartBlocked(s as any)).toBe(reason));
  it.each([
    [{ status: "complete", portrait: null }, "这个角色还没有人物图"],
    [{ status: "complete" }, null],
    [{ status: "partial", missing: [] }, "这个角色还没有人物图"],
    [{ status: "partial", missing: ["声音"] }, null],
    [{ status: "partial", missing: ["人物图", "声音"] }, "这个角色还没有人物图"],
    [{ status: "partial", missing: ["人物图"], portrait: { id: "a", absPath: "/a.png" } }, null],
  ])("role %j → %j", (c, r) => expect(tryonRoleBlockedReason(c as any)).toBe(r));
  it("caps a job at 24 images but never a selected template", () => {
    const templates = [
      { id: "big", shots: new Array(20).fill({}) },
      { id: "six", shots: new Array(6).fill({}) },
      { id: "four", slots: new Array(4).fill({}) },
    ];
    expect(tryonSelectBlockReason(["big"], templates[1], templates)).toBe("单次最多 24 张，再加这条会到 26 张");
    expect(tryonSelectBlockReason(["big"], templates[2], templates)).toBeNull();
    expect(tryonSelectBlockReason(["big", "six"], templates[1], templates)).toBeNull();
  });
  it("summary, person line and asset meta", () => {
    expect([tryonSummary(2, 4), tryonSummary(0, 0)]).toEqual([
      "已选 2 个模板 · 共 4 张 · 估算耗时 20~40 秒",
      "已选 0 个模板 · 共 0 张 · 估算耗时 0 秒",
    ]);
    expect([tryonPersonLine("character", "阿青", "x"), tryonPersonLine("asset", "阿青", null)]).toEqual([
      "本次人物：角色「阿青」",
      "本次人物：还没选人物图",
    ]);
    expect([assetMeta({ width: 800, height: 600, bytes: 2048 }), assetMeta({ bytes: 10 })]).toEqual([
      "800×600 · 2.0 KB",
      "尺寸未知 · 10 B",
    ]);
  });
});
