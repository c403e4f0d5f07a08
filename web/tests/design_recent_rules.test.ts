import { describe, expect, it } from "vitest";
import {
  cardKeepLabel,
  cardMeta,
  failLine,
  menuPosition,
  outputShots,
  panelScope,
  progressOf,
  relativeTimeLabel,
  rightPanelMode,
  sortCards,
  splitCards,
  toggleExpanded,
  visibleCards,
} from "../src/work/design/recentRules";
import { analyzeRemake, buildPrefill, setCopyModesByRole, styleIdOf } from "../src/work/design/remake";

const NOW = Date.parse("2026-03-10T12:00:00Z");

describe("the right column and its cards", () => {
  it.each([
    [{ open: "video", designNode: null }, true, "project", null],
    [{ open: "video", designNode: "design-ec" }, false, "no-project", null],
    [{ open: "materials", designNode: "design-ec" }, false, "library", null],
    [{ open: "design", designNode: "design-poster" }, false, "poster", "poster"],
    [{ open: "design", designNode: "design-set" }, false, "design", "set"],
    [{ open: "design", designNode: null }, false, "design", null],
  ])("%j (project %s) → %s scope %s", (nav, has, mode, scope) => {
    const m = rightPanelMode(nav as any, has);
    expect([m, panelScope(m, nav.designNode)]).toEqual([mode, scope]);
  });
  it.each([
    ["bogus", "—"],
    ["2026-03-10T11:59:30Z", "刚刚"],
    ["2026-03-10T11:15:00Z", "45 分钟前"],
    ["2026-03-10T02:00:00Z", "10 小时前"],
    ["2026-02-20T12:00:00Z", "18 天前"],
    ["2025-12-05T08:00:00Z", "12 月 5 日"],
  ])("relative time of %s is %s", (t, label) => expect(relativeTimeLabel(t, NOW)).toBe(label));
  it("a batch of 10 with 3 failures and the keep labels", () => {
    const c = { jobId: "j", status: "done", total: 10, okCount: 7, failCount: 3, keptCount: 0 };
    expect([cardMeta(c), cardMeta({ ...c, failCount: 0 }), cardMeta({ ...c, total: 0 })]).toEqual([
      "10 张 · 成功 7",
      "10 张",
      "0 张",
    ]);
    expect(failLine({ failCount: 3 }, c)).toBe("失败 3 张");
    expect(failLine(null, { ...c, failCount: 0 })).toBeNull();
    expect([cardKeepLabel(c), cardKeepLabel({ ...c, keptCount: 5 }), cardKeepLabel({ ...c, hasSet: true })]).toEqual([
      "未保留 · 72h 后清理",
      "已保留 5",
      "已保留 0",
    ]);
    expect(progressOf({ ...c, status: "running", okCount: 4, failCount: 1 }).label).toBe("5/10 · 50%");
    expect(progressOf({ jobId: "x", status: "queued" }).label).toBe("0/0 · 0%");
  });
  it("sorts newest first, unreadable times last, ties by id descending; splits running ones out", () => {
    const cards = [
      { jobId: "a", createdAt: "2026-03-01T00:00:00Z", status: "done" },
      { jobId: "b", createdAt: "nonsense", status: "done" },
      { jobId: "c", createdAt: "2026-03-02T00:00:00Z", status: "running" },
      { jobId: "d", createdAt: "2026-03-01T00:00:00Z", status: "done" },
    ];
    expect(sortCards(cards).map((c) => c.jobId)).toEqual(["c", "d", "a", "b"]);
    const { running, finished } = splitCards(cards);
    expect([running.map((c) => c.jobId), finished.map((c) => c.jobId)]).toEqual([["c"], ["d", "a", "b"]]);
    const many = Array.from({ length: 11 }, (_, i) => ({ jobId: String(i), status: "done" }));
    expect([visibleCards(many, false).length, visibleCards(many, true).length]).toEqual([8, 11]);
  });
  it("only finished cards open, and a second click closes", () => {
    const done = { jobId: "a", status: "done" };
    expect([
      toggleExpanded(null, done),
      toggleExpanded("a", done),
      toggleExpanded("a", { jobId: "b", status: "running" }),
    ]).toEqual(["a", null, null]);
  });
  it("shots are the ok items, each path once, else the card thumbnail", () => {
    const detail = {
      items: [
        { id: "1", status: "ok", absPath: "/k/a.png", templateName: "主图", shotIndex: 0 },
        { id: "2", status: "ok", absPath: "/k/a.png", templateName: "主图", shotIndex: 1 },
        { id: "3", status: "ok", absPath: null, pendingPath: "/p/b.png", templateId: "ec-2", shotIndex: 1 },
        { id: "4", status: "fail", absPath: "/k/c.png" },
      ],
    };
    expect(outputShots(detail, null)).toEqual([
      { path: "/k/a.png", label: "主图 · 第 1 张" },
      { path: "/p/b.png", label: "ec-2 · 第 2 张" },
    ]);
    expect(outputShots({ items: [] }, { thumbPath: "/t.png" })).toEqual([{ path: "/t.png", label: "缩略图" }]);
  });
  it("the menu stays inside the window", () => {
    expect(menuPosition(990, 790, 1000, 800)).toEqual({ left: 792, top: 702 });
    expect(menuPosition(-5, 3, 1000, 800)).toEqual({ left: 8, top: 8 });
  });
});

const ec = {
  kind: "ecommerce",
  vars: {
    product_name: "保温杯",
    selling_point_1: "长效保温",
    selling_point_2: " ",
    selling_point_3: "轻",
    scene: "都市街头",
    festival: "圣诞",
    styleId: "st-1",
  },
  items: [{ id: "i", status: "ok", prompt: "一只杯子" }],
  templateIds: ["ec-main", "ec-detail"],
  productAssetId: "as-cup",
  productAssetPath: "/lib/素材/物品/cup.png",
  productName: "cup",
};

describe("remake", () => {
  it.each([
    ["no detail", null, null, "正在核对这一批的参数…"],
    ["a poster", { ...ec, kind: "poster" }, null, "海报不支持「重新制作」：在结果页点「改字重出」"],
    ["an unknown kind", { ...ec, kind: "video" }, null, "这一批不能重新制作（不认识的成品形态）"],
    [
      "params missing with its own text",
      ec,
      { ready: false, blockCode: "clone_params_missing", blockText: "缺了模板快照" },
      "缺了模板快照",
    ],
    [
      "params missing without text",
      ec,
      { ready: false, blockCode: "clone_params_missing" },
      "这条批次的参数没存全，无法重新制作",
    ],
    ["no items", { ...ec, items: [] }, null, "这一批没有可复制的镜头"],
    ["no template ids", { ...ec, templateIds: [] }, null, "这一批没有模板记录（没有 templateIds）"],
    [
      "a blank prompt",
      { ...ec, items: [{ id: "i", status: "ok", prompt: " " }] },
      null,
      "这条批次的参数没存全，无法重新制作",
    ],
    ["a free batch without prompt", { ...ec, kind: "free", vars: {} }, null, "这一批没有 prompt 记录"],
    ["no product", { ...ec, productAssetId: "" }, null, "这一批没有商品图记录，无法重新制作"],
    ["no product path", { ...ec, productAssetPath: null }, null, "原商品图已从素材库删除，无法重新制作"],
    ["a style that is gone", ec, { ready: true }, "原风格已不存在，换个风格再试"],
  ])("%s is refused", (_n, detail, clone, reason) => {
    const r = analyzeRemake({ detail: detail as any, cloneState: clone as any, styleIds: ["st-2"] });
    expect([r.disabled, r.reason, r.prefill]).toEqual([true, reason, null]);
  });
  it("an e-commerce batch prefills its pane; a missing product is left out and flagged", () => {
    const r = analyzeRemake({
      detail: ec,
      cloneState: { ready: false, blockCode: "source_asset_missing" },
      styleIds: null,
    });
    expect([r.disabled, r.productMissing, r.prefill!.node]).toEqual([false, true, "design-ec"]);
    expect(r.prefill!.form).toEqual({
      product: null,
      productName: "保温杯",
      points: [
        { text: "长效保温", guessed: false },
        { text: "轻", guessed: false },
      ],
      scene: "都市街头",
      festival: null,
      templateIds: ["ec-main", "ec-detail"],
      copyModes: {},
      styleId: "st-1",
    });
    expect(buildPrefill(ec, "ecommerce", false)!.form.product).toEqual({
      id: "as-cup",
      name: "保温杯",
      absPath: "/lib/素材/物品/cup.png",
      bytes: 0,
    });
  });
  it("a set batch maps its slot modes onto roles", () => {
    const vars = {
      scenes: ["厨房", " ", "客厅"],
      copyModes: { "0": "overlay", "1": "both", "2": "nope", "3": "painted" },
      roles: { "0": "opening", "1": "scene", "2": "spec", "3": " " },
    };
    expect(setCopyModesByRole(vars)).toEqual({ opening: "overlay", scene: "both" });
    // the engine keeps a shot made both ways as two images of one role
    const twice = {
      copyModes: { "0": "overlay", "1": "painted", "2": "overlay", "3": "overlay" },
      roles: { "0": "hero", "1": "hero", "2": "spec", "3": "scene" },
    };
    expect(setCopyModesByRole(twice)).toEqual({ hero: "both", spec: "overlay", scene: "overlay" });
    const f = buildPrefill({ ...ec, kind: "set", vars }, "set", false)!;
    expect([f.node, f.form.templateId, f.form.scenes]).toEqual(["design-set", "ec-main", ["厨房", "客厅"]]);
  });
  it("a try-on batch keeps its person and source, a free batch its prompt and clamped count", () => {
    const t = buildPrefill(
      {
        ...ec,
        kind: "tryon",
        vars: {
          characterId: "",
          personAssetId: "as-p",
          personAbsPath: "/lib/p.png",
          productAbsPath: "/lib/cup2.png",
          vars: { styleId: "st-9" },
        },
      },
      "tryon",
      false,
    )!;
    expect([t.form.source, t.form.person?.name, t.form.product?.absPath, t.form.styleId]).toEqual([
      "asset",
      "p.png",
      "/lib/cup2.png",
      "st-9",
    ]);
    const f = buildPrefill(
      { kind: "free", total: 12, category: "scene", vars: { prompt: "海边", aspect: "2:1", folder: "客户A" } },
      "free",
      false,
    )!;
    expect([f.form.count, f.form.aspect, f.form.category, f.form.folder, f.form.reference]).toEqual([
      8,
      "1:1",
      "scene",
      "客户A",
      null,
    ]);
  });
  it("reads the style where each kind keeps it", () => {
    expect([
      styleIdOf({ kind: "tryon", vars: { styleId: " a " } }),
      styleIdOf({ kind: "set", styleId: "", vars: { styleId: "b" } }),
      styleIdOf({ kind: "free", vars: {} }),
    ]).toEqual(["a", "b", null]);
  });
});
