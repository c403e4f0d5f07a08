import { afterEach, describe, expect, it } from "vitest";
import {
  acceptablePreviewBase,
  cardRowFit,
  filterTemplates,
  forgetPreviewFailuresForTests,
  mergeInvalidTemplates,
  recordPreviewFailure,
  resolveTemplatePreviewUrl,
  templateCardMeta,
  templateCategoryTabs,
  templateInvalidReasons,
  templateRowItems,
  templateThumbUrl,
  templateValidationReason,
  togglePickSelection,
} from "../src/work/design/templates/rules";

const t = (id: string, category = "ec", over: Record<string, any> = {}) => ({ id, name: `名${id}`, category, ...over });

describe("the strip fit", () => {
  it.each([
    [600, 10, 150, 3, true],
    [0, 0, 150, 0, false],
    [600, 3, 150, 3, false],
    [Number.NaN, 2, 150, 0, true],
    [150, 1, 0, 1, false],
    [-50, 1, 150, 0, true],
  ])("cardRowFit(%s, %s, %s)", (w, n, cw, visible, more) =>
    expect(cardRowFit(w, n, cw)).toEqual({ visible, showMore: more }),
  );
});

describe("broken templates", () => {
  const bad = (id: string, errors: any[] = [], over: Record<string, any> = {}) => ({ id, ok: false, errors, ...over });
  it("placeholders: each broken id once, none for a loaded id, none for ok checks or missing ids", () => {
    const merged = mergeInvalidTemplates(
      [t("a")],
      [bad("x", [], { name: "  " }), bad("x"), bad("a"), { id: "ok", ok: true }, { ok: false }],
      "set",
    );
    expect(merged.map((m) => m.id)).toEqual(["a", "x"]);
    expect(merged[1]).toMatchObject({
      name: "x",
      category: "set",
      description: "模板配置有误：具体原因在卡片上标出",
      shots: [],
      vars: [],
    });
  });
  it.each([
    [[], "⚠ 模板配置有误（体检没有给出原因）"],
    [[{ field: "shots", message: "不能为空" }], "⚠ shots：不能为空"],
    [[{ message: "坏了" }, { field: "a", message: "b" }, { field: "c", message: "d" }], "⚠ 坏了（另有 2 处）"],
  ])("reason of %j", (errors, reason) => expect(templateValidationReason({ id: "x", ok: false, errors })).toBe(reason));
  it("reasons only for failed checks", () =>
    expect(Object.keys(templateInvalidReasons([bad("x"), { id: "y", ok: true }]))).toEqual(["x"]));
});

describe("lists, tabs and the pick", () => {
  it("row items: the selection first in its order, then the rest", () => {
    expect(templateRowItems([t("a"), t("b"), t("c")], ["c", "gone", "a", "c"]).map((x) => x.id)).toEqual([
      "c",
      "a",
      "b",
    ]);
  });
  it("tabs: none named all with one category; all first with several", () => {
    expect(templateCategoryTabs([t("a"), t("b")])).toEqual([{ key: "ec", label: "电商", count: 2 }]);
    expect(templateCategoryTabs([t("a"), t("b", "poster"), t("c", " "), t("d", "x")])).toEqual([
      { key: "all", label: "全部", count: 4 },
      { key: "ec", label: "电商", count: 1 },
      { key: "poster", label: "海报", count: 1 },
      { key: "x", label: "x", count: 1 },
    ]);
  });
  it("filter by tab, then by name or id", () => {
    const list = [t("hero-1", "ec", { name: "主图 Hero" }), t("p1", "poster", { name: "课程" })];
    expect(filterTemplates(list, "all", " hero ").map((x) => x.id)).toEqual(["hero-1"]);
    expect(filterTemplates(list, "poster", "").map((x) => x.id)).toEqual(["p1"]);
    expect(filterTemplates(list, "ec", "课").map((x) => x.id)).toEqual([]);
  });
  it.each([
    [["a"], "a", 8, [], null],
    [["a"], "b", 1, ["a"], "最多选 1 个"],
    [["a"], "b", 2, ["a", "b"], null],
    [[], "b", 0, [], "最多选 0 个"],
  ])("togglePickSelection(%j, %s, %s)", (ids, id, limit, want, blocked) =>
    expect(togglePickSelection(ids, id, limit)).toEqual({ ids: want, blocked }),
  );
  it("card meta: sizes once each, from the slots when there are no shots", () => {
    expect(
      templateCardMeta(t("a", "ec", { shots: [{ size: "800x800" }, { size: " 800x800" }, { size: "750x1000" }] })),
    ).toBe("3 张 · 800x800 / 750x1000");
    expect(templateCardMeta(t("s", "set", { shots: [], slots: [{ size: "" }, {}] }))).toBe("2 张");
  });
});

describe("example pictures", () => {
  afterEach(() => forgetPreviewFailuresForTests());
  it.each([
    [t("a", "ec", { preview_url: " https://cdn/a.png " }), "https://cdn/a.png"],
    [t("poster-course-9x16", "poster", { preview_url: "  " }), null],
    [t("ec-hero", "ec"), "http://127.0.0.1:9/templates/previews/ec-hero.jpg"],
  ])("address of %j", (tpl, url) => expect(resolveTemplatePreviewUrl(tpl, "http://127.0.0.1:9")).toBe(url));
  it("a failed address is never tried twice; another address for the template is", () => {
    const tpl = t("ec-hero");
    const base = "http://127.0.0.1:9";
    expect(templateThumbUrl(tpl, base)).toBe(`${base}/templates/previews/ec-hero.jpg`);
    recordPreviewFailure("ec-hero", `${base}/templates/previews/ec-hero.jpg`);
    expect(templateThumbUrl(tpl, base)).toBeNull();
    expect(templateThumbUrl({ ...tpl, preview_url: "http://127.0.0.1:9/new.png" }, base)).toBe(
      "http://127.0.0.1:9/new.png",
    );
  });
});

describe("the preview base", () => {
  it.each([
    ["https://cdn.example/p/", "https://cdn.example/p"],
    ["http://127.0.0.1:47200", "http://127.0.0.1:47200"],
    ["http://cdn.example", null],
    ["file:///etc", null],
    ["not a url", null],
    [42, null],
  ])("%j", (given, base) => expect(acceptablePreviewBase(given)).toBe(base));
});
