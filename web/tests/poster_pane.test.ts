import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { forgetDraftsForTests, readDraft, writeDraft } from "../src/work/design/forms";
import { fallbackMeasure } from "../src/work/design/poster/posterEngine";
import { PosterController } from "../src/work/design/poster/posterController";
import {
  NO_EXPORT_COMMAND,
  NO_OPEN_DIR_COMMAND,
  NO_POSTER_COMMAND,
  ONE_TEMPLATE_ONLY,
  RERENDER_NOTICE,
  TEMPLATE_GONE,
  clampPosterText,
  effectivePosterLine,
  joinCn,
  nextPosterVersion,
  pickPosterLine,
  posterBackgroundNotice,
  posterBackgroundReusable,
  posterCanvasSize,
  posterCardMeta,
  posterExportNotice,
  posterFieldHint,
  posterFolderLine,
  posterFormFields,
  posterPickBlock,
  posterPreviewSize,
  posterSummary,
  posterTemplateSpec,
  posterTextFields,
  posterVars,
  posterVersionLabel,
  posterVersionMeta,
} from "../src/work/design/poster/posterRules";
import { recordingCanvas } from "./poster_recording_canvas";

const COURSE = {
  id: "poster-course-9x16",
  name: "课程招生",
  category: "poster",
  canvas: { width: 1080, height: 1920 },
  line: "compose",
  background: { kind: "image" },
  fields: [
    { key: "title", type: "text", label: "标题", maxChars: 20 },
    { key: "subtitle", type: "text", label: "副标题", maxChars: 30 },
    { key: "price", type: "text", label: "价格", maxChars: 10 },
    { key: "qr", type: "qr", label: "二维码", maxChars: 0, builtin: true },
    { key: "hero", type: "image", label: "主视觉", maxChars: 0, builtin: true },
  ],
  layout: {
    blocks: [
      { type: "text", field: "title", x: 80, y: 380, w: 920, size: 128 },
      { type: "image", field: "hero", x: 80, y: 700, w: 920, h: 520, radius: 28 },
      { type: "text", field: "price", x: 80, y: 1720, w: 520, size: 150 },
    ],
  },
};
const OTHER = {
  ...COURSE,
  id: "poster-sale",
  name: "促销",
  canvas: { width: 1080, height: 1080 },
  line: undefined,
  background: { kind: "solid", color: "#222" },
};

describe("form rules", () => {
  it("uses the template's fields, else the default ones", () => {
    expect(posterFormFields(COURSE).map((f) => [f.key, f.type, f.maxChars, f.builtin])).toEqual([
      ["title", "text", 20, false],
      ["subtitle", "text", 30, false],
      ["price", "text", 10, false],
      ["qr", "qr", 0, true],
      ["hero", "image", 0, true],
    ]);
    expect(posterFormFields({ fields: [{ key: "x" }] })).toEqual([
      { key: "x", type: "text", label: "x", maxChars: 0, builtin: false },
    ]);
    const defaults = posterFormFields({});
    expect(defaults.map((f) => `${f.key}:${f.maxChars}`).join(",")).toBe(
      "brand:16,title:20,subtitle:30,selling_point_1:24,selling_point_2:24,selling_point_3:24,price:10,cta:10,qr:0,hero:0",
    );
    expect(posterTextFields({}).length).toBe(8);
  });

  it.each([
    ["课".repeat(25), 20, "课".repeat(20), 5, "20/20 字 · 超出 5 字，已截断"],
    ["课".repeat(20), 20, "课".repeat(20), 0, "20/20 字 · 已满"],
    ["课程", 20, "课程", 0, "2/20 字 · 还可写 18 字"],
    ["𠀀𠀀𠀀", 2, "𠀀𠀀", 1, "2/2 字 · 超出 1 字，已截断"],
    ["任意长".repeat(50), 0, "任意长".repeat(50), 0, ""],
  ])("%j under limit %d keeps %j, cut %d, hint %j", (input, limit, kept, cut, hint) => {
    const r = clampPosterText(input, limit);
    expect(r).toEqual({ text: kept, cut });
    expect(posterFieldHint(r.text, limit, r.cut)).toBe(hint);
  });

  it("sizes, summaries and the layout input of a template", () => {
    expect(posterCanvasSize(COURSE)).toEqual({ width: 1080, height: 1920 });
    expect(posterCanvasSize({ canvas: { width: -1, height: 50 } })).toEqual({ width: 1080, height: 1920 });
    expect(posterPreviewSize(COURSE)).toEqual({ width: 360, height: 640 });
    expect(posterPreviewSize(OTHER)).toEqual({ width: 360, height: 360 });
    expect(posterSummary(COURSE)).toBe("1080×1920 · 1 张");
    expect(posterCardMeta(OTHER)).toBe("1 张 · 1080×1080");
    expect(posterTemplateSpec(COURSE).layout.background).toMatchObject({
      type: "gradient",
      stops: [
        [0, "#0B2030"],
        [0.55, "#123A3F"],
        [1, "#0D1B24"],
      ],
    });
    expect(posterTemplateSpec(OTHER).layout.background).toEqual({ type: "solid", color: "#222" });
    expect(posterTemplateSpec({}).id).toBe("poster-preview");
    expect(posterVars({ title: "T", price: "", n: 5 as unknown as string }, "  https://x  ")).toEqual({
      title: "T",
      qr: "https://x",
    });
    expect(posterVars({}, "   ")).toEqual({});
  });

  it.each([
    [true, "  no key  ", "背景图生成失败，已用纯色底（原因：no key）"],
    [true, "", "背景图生成失败，已用纯色底（原因：未知原因）"],
    [false, "x", ""],
  ])("background notice for degraded %s", (degraded, reason, text) => {
    expect(posterBackgroundNotice(degraded, reason)).toBe(text);
  });
});

describe("line choice", () => {
  it.each([
    [{ price: "99", title: "八个字的标题文字" }, "compose", "有价格，需要精确排版，建议合成"],
    [
      { title: "八个字的标题文字", subtitle: "十二个字的副标题正文内容" },
      "direct",
      "没有价格和二维码，标题不超过 10 字、正文不超过 20 字，交给模型直接出图即可",
    ],
    [{ title: "限时立减", subtitle: "扫码报名" }, "compose", "有价格和二维码，需要精确排版，建议合成"],
    [
      { title: "课".repeat(11), subtitle: "课".repeat(12), selling_point_1: "课".repeat(9) },
      "compose",
      "有标题 11 字（超过 10）和正文 21 字（超过 20），需要精确排版，建议合成",
    ],
    [
      { qr: "https://a", price: "1", title: "课".repeat(11), subtitle: "课".repeat(21) },
      "compose",
      "有价格、二维码、标题 11 字（超过 10）和正文 21 字（超过 20），需要精确排版，建议合成",
    ],
    [{ cta: "HTTP://A.example" }, "compose", "有二维码，需要精确排版，建议合成"],
  ])("%j → %s", (values, line, reason) => {
    expect(pickPosterLine(values)).toEqual({ line, reason });
  });

  it("joins lists the Chinese way", () => {
    expect([joinCn([]), joinCn(["a"]), joinCn(["a", "b"]), joinCn(["a", "b", "c"])]).toEqual([
      "",
      "a",
      "a和b",
      "a、b和c",
    ]);
  });

  it.each([
    [{ price: "9" }, null, undefined, "compose", "有价格，需要精确排版，建议合成"],
    [{}, null, "compose", "compose", "模板声明必须合成（招生 / 促销类模板），字要像素级准确"],
    [{}, null, undefined, "direct", "没有价格和二维码，标题不超过 10 字、正文不超过 20 字，交给模型直接出图即可"],
    [{}, "compose", "compose", "compose", "已手动切到合成（判定建议：直出）"],
    [{ price: "9" }, "direct", undefined, "direct", "已手动切到直出（判定建议：合成）"],
    [{ price: "9" }, "compose", undefined, "compose", "有价格，需要精确排版，建议合成"],
  ])("values %j, manual %s, template %s → %s", (values, manual, templateLine, line, reason) => {
    expect(effectivePosterLine(values, manual, templateLine)).toEqual({ line, reason });
  });
});

describe("version rules", () => {
  it("labels, folder lines, meta and export notices", () => {
    expect([posterVersionLabel(0), posterVersionLabel(2.7), posterVersionLabel(3)]).toEqual(["v1", "v2", "v3"]);
    expect([
      posterFolderLine("课程招生-20260301/"),
      posterFolderLine("a/b"),
      posterFolderLine(""),
      posterFolderLine(null),
    ]).toEqual([
      "已存入 素材/海报/课程招生-20260301/",
      "已存入 素材/海报/b/",
      "已存入 素材/海报/",
      "已存入 素材/海报/",
    ]);
    expect(posterVersionMeta({ bytes: 1234, width: 1080, height: 1920, renderMs: 41.6, bgCached: false })).toBe(
      "1234 字节 · 1080×1920 · 渲染 42 ms · 背景本次已出图",
    );
    expect(posterVersionMeta({ bytes: 9, width: 0, height: 1920, renderMs: 1, bgCached: true })).toBe(
      "9 字节 · 尺寸未知 · 渲染 1 ms · 背景命中缓存",
    );
    expect(posterExportNotice({ fileName: "海报-v1@2x.png", width: 2160, height: 3840, bytes: 77 })).toBe(
      "已保存 海报-v1@2x.png · 2160×3840 · 77 字节",
    );
    expect(posterExportNotice({ fileName: "a.png", bytes: 1 })).toBe("已保存 a.png · 尺寸未知 · 1 字节");
    expect([nextPosterVersion([]), nextPosterVersion([{ version: 1 }, { version: 3.9 }, { version: 2 }])]).toEqual([
      1, 4,
    ]);
  });

  it.each([
    [null, "t", "h", false],
    [{ templateId: "t", heroId: "h" }, "t", "h", true],
    [{ templateId: "t", heroId: null }, "t", null, true],
    [{ templateId: "t", heroId: null }, "t", undefined, true],
    [{ templateId: "t", heroId: "h" }, "t", null, false],
    [{ templateId: "t", heroId: "h" }, "u", "h", false],
    [{ templateId: "t", heroId: "h" }, "", "h", false],
  ])("remembered %j, template %j, hero %j reusable: %s", (remembered, t, h, reusable) => {
    expect(posterBackgroundReusable(remembered, t, h)).toBe(reusable);
  });

  it("the picker holds one template, and an emptied choice frees every card", () => {
    expect(posterPickBlock({ id: "b" }, ["a"])).toBe(ONE_TEMPLATE_ONLY);
    expect(posterPickBlock({ id: "a" }, ["a"])).toBeNull();
    expect(posterPickBlock({ id: "b" }, [])).toBeNull();
  });
});

// -- the controller against a fake client --

const HERO = { id: "hero-1", name: "课程主图.png", absPath: "/root/素材/物品/课程主图.png", bytes: 2048 };
const picture = (tag: string) => ({ naturalWidth: 100, naturalHeight: 100, tag });

function fakeApi(over: Record<string, any> = {}) {
  let job = 0;
  const api: Record<string, any> = {
    designTemplates: vi.fn(async () => [COURSE, OTHER]),
    designValidate: vi.fn(async () => [
      { id: "poster-course-9x16", ok: true },
      { id: "poster-sale", ok: true },
    ]),
    posterBackground: vi.fn(async (templateId: string, heroId: string | null) => ({
      kind: "image",
      path: `/cache/${templateId}-${heroId}.png`,
      bytes: 10,
      cacheKey: `k-${templateId}`,
      cached: false,
      degraded: false,
      reason: null,
    })),
    posterCommit: vi.fn(async () => {
      job += 1;
      return {
        commit: {
          jobId: `job-${job}`,
          folderRel: `课程招生-${job}`,
          folderAbs: `/root/素材/海报/课程招生-${job}`,
          setJsonRel: `素材/海报/课程招生-${job}/.set.json`,
          items: [{ fileName: "海报.png", bytes: 5000, width: 1080, height: 1920 }],
        },
      };
    }),
    posterExport: vi.fn(async (r: any) => ({
      fileName: `海报-v${r.version}@${r.scale}x.png`,
      width: 1080 * r.scale,
      height: 1920 * r.scale,
      bytes: 9,
    })),
    posterOpenDir: vi.fn(async () => ({ ok: true })),
    thumb: vi.fn(async (path: string) => `asset://localhost/${encodeURIComponent(path)}`),
    ...over,
  };
  return api;
}

function controller(api: Record<string, any>, canvases: ReturnType<typeof recordingCanvas>[] = []) {
  let clock = 0;
  return new PosterController({
    api: api as any,
    measure: (t, s) => fallbackMeasure(t, s),
    createCanvas: () => {
      const c = recordingCanvas();
      canvases.push(c);
      return c as any;
    },
    loadImage: async (url) => picture(url) as any,
    fontCheck: () => true,
    now: () => (clock += 5),
  });
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the poster pane's controller", () => {
  beforeEach(() => forgetDraftsForTests());
  afterEach(() => forgetDraftsForTests());

  it("chooses the first usable template once, keeps a saved one, and skips broken ones", async () => {
    const broken = fakeApi({
      designValidate: vi.fn(async () => [
        { id: "poster-course-9x16", ok: false, errors: [{ field: "layout", message: "坏了" }] },
      ]),
    });
    const a = controller(broken);
    await a.mount();
    expect(a.getState().templates.map((t) => t.id)).toEqual(["poster-sale"]);
    expect(a.getState().templateId).toBe("poster-sale");
    expect(readDraft("design-poster").templateId).toBe("poster-sale");

    forgetDraftsForTests();
    writeDraft("design-poster", { templateId: "poster-sale", vars: { title: "已存" }, qr: "", hero: null, line: null });
    const b = controller(fakeApi());
    await b.mount();
    expect(b.getState().templateId).toBe("poster-sale");
    expect(b.getState().values).toEqual({ title: "已存" });
  });

  it("cuts a field at once, says how much, and saves every change", async () => {
    const c = controller(fakeApi());
    await c.mount();
    c.onFieldChange("title", 20, "课".repeat(25));
    expect(c.getState().values.title).toBe("课".repeat(20));
    expect(c.getState().cuts.title).toBe(5);
    c.onFieldChange("title", 20, "课程");
    expect(c.getState().cuts.title).toBe(0);
    c.setQr("https://q");
    c.setLine("compose");
    expect(readDraft("design-poster")).toEqual({
      templateId: "poster-course-9x16",
      vars: { title: "课程" },
      qr: "https://q",
      hero: null,
      line: "compose",
    });
  });

  it("generates v1 at scale 1, then reuses the background for v2 and asks again when the hero changes", async () => {
    const api = fakeApi();
    const canvases: ReturnType<typeof recordingCanvas>[] = [];
    const c = controller(api, canvases);
    await c.mount();
    c.onFieldChange("title", 20, "暑期编程训练营");
    c.onFieldChange("price", 10, "¥1999");
    c.setHero(HERO);
    await settle();
    expect(c.getState().heroImage).toMatchObject({ tag: `asset://localhost/${encodeURIComponent(HERO.absPath)}` });

    await c.onGenerate();
    const s1 = c.getState();
    expect(s1.genError).toBe("");
    expect(api.posterBackground).toHaveBeenCalledTimes(1);
    expect(api.posterBackground).toHaveBeenCalledWith("poster-course-9x16", "hero-1");
    const commit = api.posterCommit.mock.calls[0][0];
    expect(commit).toMatchObject({
      templateId: "poster-course-9x16",
      vars: { title: "暑期编程训练营", price: "¥1999" },
      line: "compose",
      cacheKey: "k-poster-course-9x16",
      backgroundKind: "image",
      degraded: false,
      reason: null,
      exportScale: 1,
    });
    expect(commit.pngBase64.startsWith("iVBORw0KGgo")).toBe(true);
    expect(Number.isInteger(commit.renderMs)).toBe(true);
    expect(canvases[0].sizesAtEncode).toEqual([{ width: 1080, height: 1920 }]);
    // The composition draws the background picture and the hero.
    const drawn = canvases[0].ops.filter((o) => o.op === "drawImage").map((o) => (o.args[0] as any).tag);
    expect(drawn).toEqual([
      `asset://localhost/${encodeURIComponent("/cache/poster-course-9x16-hero-1.png")}`,
      `asset://localhost/${encodeURIComponent(HERO.absPath)}`,
    ]);
    expect(s1.versions).toHaveLength(1);
    expect(s1.versions[0]).toMatchObject({
      version: 1,
      jobId: "job-1",
      absPath: "/root/素材/海报/课程招生-1/海报.png",
      bytes: 5000,
      bgCached: false,
      heroAbsPath: HERO.absPath,
      bgPath: "/cache/poster-course-9x16-hero-1.png",
      templateId: "poster-course-9x16",
    });
    expect(s1.showResult).toBe(true);

    c.onRerender();
    expect(c.getState()).toMatchObject({ showResult: false, notice: RERENDER_NOTICE, line: "compose" });
    c.onFieldChange("title", 20, "新标题");
    await c.onGenerate();
    expect(api.posterBackground).toHaveBeenCalledTimes(1);
    expect(c.getState().versions.map((v) => v.version)).toEqual([1, 2]);
    expect(c.getState().current).toBe(2);

    c.setHero({ ...HERO, id: "hero-2" });
    await settle();
    await c.onGenerate();
    expect(api.posterBackground).toHaveBeenCalledTimes(2);
  });

  it("exports the shown version again at 2x from its stored values", async () => {
    const api = fakeApi();
    const canvases: ReturnType<typeof recordingCanvas>[] = [];
    const c = controller(api, canvases);
    await c.mount();
    c.onFieldChange("title", 20, "第一版");
    await c.onGenerate();
    c.onRerender();
    c.onFieldChange("title", 20, "改过但没重出");
    await c.onExport(2);
    expect(api.posterExport).toHaveBeenCalledWith(expect.objectContaining({ jobId: "job-1", version: 1, scale: 2 }));
    expect(canvases[1].sizesAtEncode).toEqual([{ width: 2160, height: 3840 }]);
    const texts = canvases[1].ops.filter((o) => o.op === "fillText").map((o) => o.args[0]);
    expect(texts).toContain("第一版");
    expect(c.getState()).toMatchObject({
      exporting: null,
      exportError: "",
      exportNotice: "已保存 海报-v1@2x.png · 2160×3840 · 9 字节",
    });
  });

  it.each([
    [
      "no template",
      {},
      "generate",
      async (c: PosterController) => c.chooseTemplate(null),
      "notice",
      "先选一个海报模板",
    ],
    ["no poster command", { posterCommit: undefined }, "generate", null, "notice", NO_POSTER_COMMAND],
    [
      "a failing background",
      { posterBackground: vi.fn(async () => Promise.reject("图片服务未配置")) },
      "generate",
      null,
      "genError",
      "图片服务未配置",
    ],
    ["no export command", { posterExport: undefined }, "export", null, "exportError", NO_EXPORT_COMMAND],
    ["no open-folder command", { posterOpenDir: undefined }, "reveal", null, "exportError", NO_OPEN_DIR_COMMAND],
    [
      "a failing reveal",
      { posterOpenDir: vi.fn(async () => Promise.reject("没有文件管理器")) },
      "reveal",
      null,
      "exportError",
      "没有文件管理器",
    ],
  ])("%s shows its text and keeps the form and versions", async (_n, over, step, before, field, text) => {
    const api = fakeApi(over);
    const c = controller(api);
    await c.mount();
    c.onFieldChange("title", 20, "标题");
    if (step !== "generate") await c.onGenerate();
    if (before) await before(c);
    const versions = c.getState().versions.length;
    if (step === "generate") await c.onGenerate();
    if (step === "export") await c.onExport(1);
    if (step === "reveal") await c.onReveal();
    expect((c.getState() as any)[field]).toBe(text);
    expect(c.getState().values.title).toBe("标题");
    expect(c.getState().versions.length).toBe(versions);
    expect(c.getState().generating).toBe(false);
  });

  it("a version whose template left the library cannot be exported", async () => {
    const api = fakeApi();
    const c = controller(api);
    await c.mount();
    await c.onGenerate();
    api.designTemplates.mockResolvedValue([OTHER]);
    await c.mount();
    await c.onExport(2);
    expect(c.getState().exportError).toBe(TEMPLATE_GONE);
    expect(api.posterExport).not.toHaveBeenCalled();
  });

  it("a degraded background is announced and the poster is still composed", async () => {
    const api = fakeApi({
      posterBackground: vi.fn(async () => ({
        kind: "solid",
        color: "#0B2030",
        cached: false,
        degraded: true,
        reason: "key missing",
      })),
    });
    const c = controller(api);
    await c.mount();
    await c.onGenerate();
    expect(c.getState().bgNotice).toBe("背景图生成失败，已用纯色底（原因：key missing）");
    expect(api.posterCommit.mock.calls[0][0]).toMatchObject({
      degraded: true,
      reason: "key missing",
      backgroundKind: "solid",
    });
    expect(c.getState().versions[0].bgPath).toBeNull();
  });

  it("a hero picture that cannot be read leaves the placeholder in the composition", async () => {
    const api = fakeApi({ thumb: vi.fn(async () => null) });
    const canvases: ReturnType<typeof recordingCanvas>[] = [];
    const c = controller(api, canvases);
    await c.mount();
    c.setHero(HERO);
    await settle();
    await c.onGenerate();
    expect(c.getState().genError).toBe("");
    expect(canvases[0].ops.some((o) => o.op === "setLineDash")).toBe(true);
  });

  it("an earlier hero's late thumbnail does not replace the current one", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const api = fakeApi({
      thumb: vi.fn(async (p: string) => (p.includes("old") ? (await gate, "old-url") : "new-url")),
    });
    const c = controller(api);
    await c.mount();
    c.setHero({ ...HERO, absPath: "/old.png" });
    c.setHero({ ...HERO, id: "n", absPath: "/new.png" });
    await settle();
    release();
    await settle();
    expect(c.getState().heroThumb).toBe("new-url");
  });

  it("clearing empties the form, the versions and the remembered background", async () => {
    const api = fakeApi();
    const c = controller(api);
    await c.mount();
    c.chooseTemplate("poster-sale");
    c.onFieldChange("title", 20, "标题");
    await c.onGenerate();
    c.clearAll();
    expect(c.getState()).toMatchObject({
      templateId: "poster-course-9x16",
      values: {},
      qr: "",
      hero: null,
      line: null,
      versions: [],
      current: 1,
      showResult: false,
    });
    expect(readDraft("design-poster")).toEqual({ templateId: null, vars: {}, qr: "", hero: null, line: null });
    c.chooseTemplate("poster-sale");
    await c.onGenerate();
    expect(api.posterBackground).toHaveBeenCalledTimes(2);
    expect(c.getState().versions.map((v) => v.version)).toEqual([1]);
  });

  it("drops answers while unmounted and works again when mounted anew", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const api = fakeApi({ designTemplates: vi.fn(async () => (await gate, [COURSE])) });
    const c = controller(api);
    const first = c.mount();
    c.unmount();
    release();
    await first;
    expect(c.getState().templates).toEqual([]);
    await c.mount();
    expect(c.getState().templateId).toBe("poster-course-9x16");
    c.onFieldChange("title", 20, "又来了");
    expect(c.getState().values.title).toBe("又来了");
  });

  it("a failing font check counts as a font being there", async () => {
    const c = new PosterController({
      api: fakeApi() as any,
      fontCheck: () => {
        throw new Error("no canvas");
      },
    });
    await c.mount();
    expect(c.getState().fontMissing).toBe(false);
    const d = new PosterController({ api: fakeApi() as any, fontCheck: () => false });
    await d.mount();
    expect(d.getState().fontMissing).toBe(true);
  });
});
