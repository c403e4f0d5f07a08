import { beforeAll, describe, expect, it } from "vitest";
import {
  blobToBase64,
  cjkFontAvailable,
  drawCover,
  drawPoster,
  exportPng,
  fallbackMeasure,
  fitEllipsis,
  fitPosterText,
  layoutPoster,
  lineX,
  posterFontString,
  tokenizePosterText,
  wrapPosterText,
  type FitSpec,
  type Measure,
  type PosterSpec,
  type TextBlock,
} from "../src/work/design/poster/posterEngine";
import { notoMeasure } from "./poster_font_measure.mjs";
import { opsNamed, recordingCanvas } from "./poster_recording_canvas";

const fallback: Measure = (t, size) => fallbackMeasure(t, size);

// Reading the two font collections is slow on a busy machine; it happens once, here.
beforeAll(() => {
  notoMeasure("中", 1, 400);
  notoMeasure("中", 1, 700);
}, 120000);

// The built-in course template's fields and blocks, as the native side writes them.
export const COURSE: PosterSpec = {
  id: "poster-course-9x16",
  canvas: { width: 1080, height: 1920 },
  fields: [
    { key: "brand", type: "text", label: "品牌名", maxChars: 16, builtin: false },
    { key: "title", type: "text", label: "标题", maxChars: 20, builtin: false },
    { key: "subtitle", type: "text", label: "副标题", maxChars: 30, builtin: false },
    { key: "selling_point_1", type: "text", label: "卖点 1", maxChars: 24, builtin: false },
    { key: "price", type: "text", label: "价格", maxChars: 10, builtin: false },
    { key: "cta", type: "text", label: "行动语", maxChars: 10, builtin: false },
    { key: "qr", type: "qr", label: "二维码", maxChars: 0, builtin: true },
    { key: "hero", type: "image", label: "主视觉", maxChars: 0, builtin: true },
  ],
  layout: {
    blocks: [
      {
        type: "text",
        field: "brand",
        x: 80,
        y: 130,
        w: 600,
        font: "hyzy",
        size: 36,
        lineHeight: 1.4,
        align: "left",
        color: "#E8F7F5",
        opacity: 0.78,
      },
      { type: "rule", x: 80, y: 300, w: 680, h: 6, color: "#4FD1C5" },
      {
        type: "text",
        field: "title",
        x: 80,
        y: 380,
        w: 920,
        font: "hyzy",
        size: 128,
        lineHeight: 1.18,
        align: "left",
        color: "#F2FBFA",
      },
      { type: "text", field: "subtitle", x: 80, y: 620, w: 920, size: 40, lineHeight: 1.4, color: "#B9DCD8" },
      { type: "image", field: "hero", x: 80, y: 700, w: 920, h: 520, radius: 28 },
      { type: "text", field: "selling_point_1", x: 80, y: 1340, w: 920, size: 40, lineHeight: 1.5 },
      { type: "text", field: "price", x: 80, y: 1720, w: 520, size: 150, lineHeight: 1.0, color: "#7BE0D4" },
      {
        type: "pill",
        field: "cta",
        x: 680,
        y: 1650,
        w: 320,
        h: 96,
        size: 44,
        color: "#06232B",
        align: "center",
        radius: 48,
      },
      { type: "qr", field: "qr", x: 900, y: 1770, size: 96, radius: 8 },
    ],
  },
};

describe("tokens and greedy wrapping", () => {
  it.each([
    ["iPhone 15 Pro", ["iPhone", " ", "15", " ", "Pro"]],
    ["3.5", ["3", ".", "5"]],
    ["新品iPhone15上市！", ["新", "品", "iPhone15", "上", "市", "！"]],
    ["", []],
    ["𠀀A", ["𠀀", "A"]],
  ])("%j tokenises as %j", (text, tokens) => {
    expect(tokenizePosterText(text)).toEqual(tokens);
  });

  it.each([
    // 11 Latin characters at size 10 under the fallback measure is 60.5 px.
    ["iPhone 15 Pro Max", 60.5, ["iPhone 15", "Pro Max"]],
    ["iPhone", 20, ["iPhone"]],
    ["  ", 100, []],
    ["中文海报测试", 30, ["中文海", "报测试"]],
    ["ab cd", 27.5, ["ab cd"]],
    ["ab  cd", 22, ["ab", "cd"]],
  ])("%j at width %d wraps to %j", (text, width, lines) => {
    expect(wrapPosterText(text, width, 10, 400, fallback).map((l) => l.text)).toEqual(lines);
  });

  it.each([
    ["fallback", fallback],
    ["Noto CJK", notoMeasure as Measure],
  ])("with the %s measure no Latin word or number is split and lines keep their measured widths", (_n, measure) => {
    const text = "iPhone 15 Pro Max 限时 3.5 折 MacBookPro2026 新品";
    const words = new Set(text.split(/[^A-Za-z0-9]+/).filter(Boolean));
    for (const width of [80, 120, 200, 333]) {
      const lines = wrapPosterText(text, width, 24, 400, measure);
      for (const l of lines) {
        for (const w of l.text.split(/[^A-Za-z0-9]+/).filter(Boolean))
          expect(words.has(w), `${w} at ${width}`).toBe(true);
        expect(l.width).toBeCloseTo(measure(l.text, 24, 400), 6);
        expect(l.text).toBe(l.text.trimEnd());
      }
      expect(
        lines
          .map((l) => l.text)
          .join("")
          .replace(/\s/g, ""),
      ).toBe(text.replace(/\s/g, ""));
    }
  });

  it("ellipsis keeps the longest prefix that fits, else only the ellipsis", () => {
    expect(fitEllipsis("中文海报测试", 40, 10, 400, fallback)).toBe("中文海…");
    expect(fitEllipsis("中文海报测试", 5, 10, 400, fallback)).toBe("…");
    expect(fitEllipsis("ab", 100, 10, 400, fallback)).toBe("a…");
  });

  it("line placement follows the alignment", () => {
    expect([
      lineX("left", 10, 100, 40),
      lineX("center", 10, 100, 40),
      lineX("right", 10, 100, 40),
      lineX("justify", 10, 100, 40),
    ]).toEqual([10, 40, 70, 10]);
  });
});

describe("fitting", () => {
  const opts = (o: Partial<FitSpec>): FitSpec => ({
    maxWidth: 1000,
    size: 40,
    minSize: 24,
    maxLines: 2,
    weight: 400,
    autoFit: true,
    maxChars: 0,
    ...o,
  });
  const han = (n: number) => "课程招生海报标题测试文字".repeat(5).slice(0, n);

  it.each([
    {
      name: "maxChars 20 on 25 code points keeps 19 and the ellipsis, overflowing even though it fits",
      text: han(25),
      opts: opts({ maxChars: 20 }),
      size: 40,
      lines: [han(19) + "…"],
      overflow: true,
      truncated: true,
    },
    {
      name: "maxChars 1 leaves only the ellipsis",
      text: han(5),
      opts: opts({ maxChars: 1 }),
      size: 40,
      lines: ["…"],
      overflow: true,
      truncated: true,
    },
    {
      name: "an empty text has no lines at the given size",
      text: "",
      opts: opts({}),
      size: 40,
      lines: [],
      overflow: false,
      truncated: false,
    },
    {
      name: "a fitting text keeps its size",
      text: han(10),
      opts: opts({ maxWidth: 400 }),
      size: 40,
      lines: [han(10)],
      overflow: false,
      truncated: false,
    },
    {
      name: "a text too long for one line at 40 shrinks in 2 px steps until it fits",
      text: han(12),
      opts: opts({ maxWidth: 400, maxLines: 1 }),
      size: 32,
      lines: [han(12)],
      overflow: false,
      truncated: false,
    },
    {
      name: "40 with smallest 24: too long for two lines ends at 24 with the second line ellipsed",
      text: han(40),
      opts: opts({ maxWidth: 400 }),
      size: 24,
      lines: [han(16), han(32).slice(16, 31) + "…"],
      overflow: true,
      truncated: true,
    },
    {
      name: "autoFit off keeps the given size and ellipses the last kept line",
      text: han(25),
      opts: opts({ maxWidth: 400, autoFit: false }),
      size: 40,
      lines: [han(10), han(20).slice(10, 19) + "…"],
      overflow: true,
      truncated: true,
    },
    {
      name: "one Latin word wider than the box is ellipsed to fit",
      text: "Supercalifragilistic",
      opts: opts({ maxWidth: 60, size: 10, minSize: 10, maxLines: 1 }),
      size: 10,
      lines: ["Supercali…"],
      overflow: true,
      truncated: false,
    },
  ])("$name", (c) => {
    const fit = fitPosterText(c.text, c.opts, fallback);
    expect(fit.size).toBe(c.size);
    expect(fit.lines.map((l) => l.text)).toEqual(c.lines);
    expect(fit.overflow).toBe(c.overflow);
    expect(fit.truncated).toBe(c.truncated);
  });

  it("tries at most (size - smallest) / 2 + 1 sizes before giving up", () => {
    const sizes = new Set<number>();
    const counting: Measure = (t, s, w) => (sizes.add(s), fallback(t, s, w));
    fitPosterText(han(60), opts({ maxWidth: 300, size: 40, minSize: 24 }), counting);
    expect([...sizes].sort((a, b) => b - a)).toEqual([40, 38, 36, 34, 32, 30, 28, 26, 24]);
  });

  it.each([
    ["fallback", fallback],
    ["Noto CJK", notoMeasure as Measure],
  ])("with the %s measure every fitted line is within the width", (_n, measure) => {
    const texts = [
      "iPhone 15 Pro Max 全新上市",
      "暑期编程训练营 · 零基础 8 周入门 Python 与 AI",
      "¥1999 起",
      han(40),
      "A".repeat(80),
    ];
    for (const text of texts) {
      for (const maxWidth of [150, 320, 920]) {
        const fit = fitPosterText(text, opts({ maxWidth, size: 64, minSize: 30, maxLines: 2 }), measure);
        expect(fit.lines.length).toBeLessThanOrEqual(2);
        for (const l of fit.lines) expect(l.width, `${l.text} in ${maxWidth}`).toBeLessThanOrEqual(maxWidth + 0.01);
      }
    }
  });

  it("the font measure gives an ideograph exactly the font size, regular and bold", () => {
    for (const size of [24, 40, 128]) {
      for (const weight of [400, 700]) {
        expect(notoMeasure("课", size, weight)).toBeCloseTo(size, 6);
        expect(notoMeasure("课程招生", size, weight)).toBeCloseTo(4 * size, 6);
      }
    }
    expect(notoMeasure("iPhone", 40, 400)).toBeLessThan(6 * 40 * 0.7);
  });
});

describe("layout", () => {
  const values = {
    brand: "Ostrel 学院",
    title: "暑期编程训练营",
    subtitle: "零基础 8 周入门",
    selling_point_1: "名师直播",
    price: "¥1999",
    cta: "立即报名",
    qr: "https://x.example",
  };

  it("lays out the course template with its attributes and the defaults", () => {
    const layout = layoutPoster(COURSE, values, fallback);
    expect(layout.canvas).toEqual({ width: 1080, height: 1920 });
    expect(layout.background).toEqual({ type: "solid", color: "#0B2030" });
    expect(layout.missing).toEqual([]);
    expect(layout.blocks.map((b) => b.type)).toEqual([
      "text",
      "rule",
      "text",
      "text",
      "image",
      "text",
      "text",
      "pill",
      "qr",
    ]);
    const [brand, rule, title, , hero, point, , pill, qr] = layout.blocks as any[];
    expect(brand).toMatchObject({
      size: 36,
      lineHeight: 1.4,
      alpha: 0.78,
      color: "#E8F7F5",
      baseline: "alphabetic",
      font: posterFontString(36, 400),
    });
    expect(brand.lines[0]).toMatchObject({ text: "Ostrel 学院", x: 80, y: 130 });
    expect(rule).toMatchObject({ x: 80, y: 300, w: 680, h: 6, color: "#4FD1C5", gradient: null, overflow: false });
    expect(title).toMatchObject({ size: 128, h: 128 * 1.18, overflow: false });
    expect(hero).toMatchObject({ type: "image", field: "hero", w: 920, h: 520, radius: 28, fit: "cover" });
    expect(point).toMatchObject({ color: "#FFFFFF", alpha: 1, align: "left" });
    expect(pill).toMatchObject({
      size: 44,
      fill: "#4FD1C5",
      color: "#06232B",
      radius: 48,
      baseline: "middle",
      font: posterFontString(44, 700),
    });
    expect(pill.lines[0]).toMatchObject({ text: "立即报名", x: 680 + (320 - 4 * 44) / 2, y: 1650 + 48 });
    expect(qr).toMatchObject({ w: 96, h: 96, bg: "#FFFFFF", radius: 8, label: "二维码" });
    expect(layout.overflow).toBe(false);
  });

  it.each([
    {
      name: "a bare text block",
      block: { type: "text", field: "t", x: 100 },
      expect: { w: 980, size: 40, lineHeight: 1.3, align: "left", color: "#FFFFFF", alpha: 1 },
    },
    {
      name: "numbers that are not finite count as absent",
      block: { type: "text", field: "t", size: "big", lineHeight: Infinity, w: NaN },
      expect: { w: 1080, size: 40, lineHeight: 1.3 },
    },
    {
      name: "line height at least 0.5 and opacity within 0..1",
      block: { type: "text", field: "t", lineHeight: 0.1, opacity: 3 },
      expect: { lineHeight: 0.5, alpha: 1 },
    },
    {
      name: "a bare rule",
      block: { type: "rule", x: 40 },
      expect: { w: 1040, h: 4, color: "#4FD1C5", gradient: null },
    },
    {
      name: "a rule gradient as texts",
      block: { type: "rule", gradient: ["#000", 5] },
      expect: { gradient: ["#000", "5"] },
    },
    {
      name: "a bare image",
      block: { type: "image", field: "hero", w: 400 },
      expect: { h: 300, radius: 0, fit: "cover" },
    },
    {
      name: "contain only when asked",
      block: { type: "image", field: "hero", fit: "contain" },
      expect: { fit: "contain", w: 1080, h: 810 },
    },
    {
      name: "a bare pill",
      block: { type: "pill", field: "t" },
      expect: { w: 320, h: 96, size: 44, radius: 48, fill: "#4FD1C5", color: "#06232B" },
    },
    {
      name: "a qr sized by its width",
      block: { type: "qr", w: 150 },
      expect: { w: 150, h: 150, bg: "#FFFFFF", radius: 8 },
    },
    { name: "a bare qr", block: { type: "qr" }, expect: { w: 96, h: 96 } },
  ])("$name takes the defaults", (c) => {
    const poster: PosterSpec = {
      fields: [
        { key: "t", type: "text", label: "t", maxChars: 0, builtin: false },
        { key: "hero", type: "image", label: "", maxChars: 0, builtin: true },
      ],
      layout: { blocks: [c.block] },
    };
    const layout = layoutPoster(poster, { t: "短" }, fallback);
    expect(layout.blocks[0]).toMatchObject(c.expect);
  });

  it("skips blocks of other kinds and blocks without a type, and rounds the canvas", () => {
    const layout = layoutPoster(
      {
        canvas: { width: 719.6, height: -5 },
        fields: [],
        layout: { blocks: [{ type: "video" }, { field: "x" }, null, "text", { type: "rule" }] },
      },
      {},
      fallback,
    );
    expect(layout.canvas).toEqual({ width: 720, height: 1 });
    expect(layout.blocks.map((b) => b.type)).toEqual(["rule"]);
  });

  it("lists a key named by blocks but not declared once, and lays its blocks out empty", () => {
    const poster: PosterSpec = {
      fields: [{ key: "title", type: "text", label: "标题", maxChars: 0, builtin: false }],
      layout: {
        blocks: [
          { type: "text", field: "ghost", prefix: "¥" },
          { type: "pill", field: "ghost" },
          { type: "text", field: "title" },
          { type: "image", field: "other" },
        ],
      },
    };
    const layout = layoutPoster(poster, { ghost: "值", title: "标题" }, fallback);
    expect(layout.missing).toEqual(["ghost", "other"]);
    expect(layout.blocks.map((b) => b.missing)).toEqual([true, true, false, true]);
    expect((layout.blocks[0] as TextBlock).lines).toEqual([]);
  });

  it("puts the prefix before the value, shows only the prefix without one, and lets a field's limit cut the value", () => {
    const poster: PosterSpec = {
      fields: [{ key: "price", type: "text", label: "价格", maxChars: 4, builtin: false }],
      layout: {
        blocks: [
          { type: "text", field: "price", prefix: "¥" },
          { type: "text", prefix: "仅此一天" },
        ],
      },
    };
    const one = layoutPoster(poster, { price: "19999" }, fallback).blocks as TextBlock[];
    expect(one[0].lines[0].text).toBe("¥19…");
    expect(one[0].truncated).toBe(true);
    expect(one[1].lines[0].text).toBe("仅此一天");
    expect((layoutPoster(poster, { price: "" }, fallback).blocks[0] as TextBlock).lines[0].text).toBe("¥");
  });

  it("places later lines one line height apart and sets the layout's overflow when any block overflows", () => {
    const poster: PosterSpec = {
      fields: [{ key: "t", type: "text", label: "", maxChars: 0, builtin: false }],
      layout: { blocks: [{ type: "text", field: "t", x: 0, y: 100, w: 200, size: 40, minSize: 40, lineHeight: 1.5 }] },
    };
    const two = layoutPoster(poster, { t: "一二三四五六七八" }, fallback);
    expect((two.blocks[0] as TextBlock).lines.map((l) => l.y)).toEqual([100, 160]);
    expect(two.blocks[0].h).toBe(120);
    expect(two.overflow).toBe(false);
    expect(layoutPoster(poster, { t: "一二三四五六七八九十一二" }, fallback).overflow).toBe(true);
  });

  it("takes a gradient background from the template", () => {
    const background = {
      type: "gradient",
      stops: [
        [0, "#0B2030"],
        [1, "#0D1B24"],
      ] as [number, string][],
    };
    expect(layoutPoster({ fields: [], layout: { blocks: [], background } }, {}, fallback).background).toBe(background);
  });
});

describe("drawing on a recording context", () => {
  const draw = (poster: PosterSpec, values: Record<string, string>, images: Record<string, any> = {}) => {
    const canvas = recordingCanvas(1080, 1920);
    const ctx = canvas.getContext("2d");
    drawPoster(ctx, layoutPoster(poster, values, fallback), images);
    return canvas.ops;
  };
  const picture = (w: number, h: number) => ({ naturalWidth: w, naturalHeight: h, tag: `${w}x${h}` });

  it("paints the background, the background picture by cover, and then the blocks in order", () => {
    const ops = draw(COURSE, { title: "标题", cta: "报名", qr: "x" }, { background: picture(1024, 1024) });
    expect(ops[0].op).toBe("save");
    expect(ops.find((o) => o.op === "=fillStyle")!.args[0]).toBe("#0B2030");
    const images = opsNamed(ops, "drawImage");
    // A square picture over 1080×1920: the centred 576×1024 part fills the canvas.
    expect(images[0].args.slice(1)).toEqual([224, 0, 576, 1024, 0, 0, 1080, 1920]);
    const texts = opsNamed(ops, "fillText").map((o) => o.args[0]);
    expect(texts).toEqual(["标题", "报名", "二维码"]);
    expect(ops[ops.length - 1].op).toBe("restore");
  });

  it("draws the hero by its fit, or the dashed placeholder without a picture", () => {
    const placeholder = draw(COURSE, {});
    expect(opsNamed(placeholder, "setLineDash")[0].args[0]).toEqual([10, 8]);
    expect(placeholder.some((o) => o.op === "=strokeStyle" && o.args[0] === "rgba(255,255,255,0.18)")).toBe(true);
    expect(opsNamed(placeholder, "drawImage")).toEqual([]);
    const withHero = draw(COURSE, {}, { hero: picture(2000, 1000) });
    expect(opsNamed(withHero, "setLineDash")).toEqual([]);
    expect(opsNamed(withHero, "clip").length).toBeGreaterThan(0);
    // 2000×1000 covering 920×520: k = 0.52, the centred 1769.2×1000 part.
    const [, sx, sy, sw, sh, dx, dy, dw, dh] = opsNamed(withHero, "drawImage")[0].args as number[];
    expect([sx, sy, dx, dy, dw, dh]).toEqual([(2000 - 920 / 0.52) / 2, 0, 80, 700, 920, 520]);
    expect(sw).toBeCloseTo(920 / 0.52, 6);
    expect(sh).toBe(1000);
  });

  it.each([
    ["contain centres the whole picture with bands", "contain", picture(100, 50), [0, 50, 200, 100]],
    ["contain of a tall picture", "contain", picture(50, 100), [50, 0, 100, 200]],
    ["a zero size draws nothing", "cover", picture(0, 0), null],
  ])("%s", (_n, fit, img, expected) => {
    const canvas = recordingCanvas();
    drawCover(canvas.getContext("2d"), img as any, 0, 0, 200, 200, fit as "contain" | "cover");
    const calls = opsNamed(canvas.ops, "drawImage");
    if (expected === null) expect(calls).toEqual([]);
    else expect(calls[0].args.slice(1)).toEqual(expected);
  });

  it("does not draw blocks whose field is missing, and a pill with an empty value draws only its shape", () => {
    const poster: PosterSpec = {
      fields: [{ key: "cta", type: "text", label: "", maxChars: 0, builtin: false }],
      layout: {
        blocks: [
          { type: "pill", field: "cta" },
          { type: "text", field: "ghost", prefix: "¥" },
          { type: "rule", field: "ghost2" },
        ],
      },
    };
    const ops = draw(poster, { cta: "" });
    expect(opsNamed(ops, "fillText")).toEqual([]);
    expect(opsNamed(ops, "fill").length).toBe(1);
    expect(opsNamed(ops, "fillRect").length).toBe(1); // the background only
  });

  it("draws a rule gradient horizontally with evenly spread colours", () => {
    const ops = draw(
      { fields: [], layout: { blocks: [{ type: "rule", x: 100, w: 300, gradient: ["#111", "#222", "#333"] }] } },
      {},
    );
    const gradients = opsNamed(ops, "createLinearGradient");
    const g = gradients[gradients.length - 1].args as any[];
    expect(g.slice(0, 4)).toEqual([100, 0, 400, 0]);
    expect(g[4].stops).toEqual([
      [0, "#111"],
      [0.5, "#222"],
      [1, "#333"],
    ]);
  });

  it("a gradient background runs top to bottom with its offsets held within 0..1", () => {
    const ops = draw(
      {
        fields: [],
        layout: {
          blocks: [],
          background: {
            type: "gradient",
            stops: [
              [-1, "#000"],
              [0.55, "#123A3F"],
              [4, "#fff"],
            ],
          },
        },
      },
      {},
    );
    const g = opsNamed(ops, "createLinearGradient")[0].args as any[];
    expect(g.slice(0, 4)).toEqual([0, 0, 0, 1920]);
    expect(g[4].stops).toEqual([
      [0, "#000"],
      [0.55, "#123A3F"],
      [1, "#fff"],
    ]);
  });
});

describe("PNG export", () => {
  it("exports 2x of 1080×1920 at 2160×3840 from the remembered drawing and restores the canvas", async () => {
    const canvas = recordingCanvas(360, 640);
    drawPoster(canvas.getContext("2d"), layoutPoster(COURSE, { title: "标题" }, fallback));
    canvas.ops.length = 0;
    const png = exportPng(canvas as any, 2);
    expect(canvas.sizesAtEncode).toEqual([{ width: 2160, height: 3840 }]);
    expect({ width: canvas.width, height: canvas.height }).toEqual({ width: 360, height: 640 });
    expect(canvas.ops.slice(0, 2)).toEqual([
      { op: "setTransform", args: [1, 0, 0, 1, 0, 0] },
      { op: "scale", args: [2, 2] },
    ]);
    expect(png.type).toBe("image/png");
    const b64 = await blobToBase64(png);
    expect(b64.startsWith("iVBORw0KGgo")).toBe(true);
  });

  it.each([
    [1, { width: 1080, height: 1920 }],
    [3, { width: 1080, height: 1920 }],
  ])("scale %d exports at 1x", (scale, size) => {
    const canvas = recordingCanvas();
    exportPng(canvas as any, scale, layoutPoster(COURSE, {}, fallback));
    expect(canvas.sizesAtEncode).toEqual([size]);
  });

  it.each([
    [
      "a canvas never drawn",
      recordingCanvas(),
      false,
      "exportPng：这块 canvas 还没画过海报，先 drawPoster 或传入 layout",
    ],
    ["no 2D context", recordingCanvas(10, 10, { noContext: true }), true, "canvas 2d context 不可用"],
    ["an empty encoding", recordingCanvas(10, 10, { emptyEncode: true }), true, "导出 PNG 失败：toDataURL 返回空"],
  ])("fails on %s and keeps the canvas size", (_n, canvas, withLayout, message) => {
    const former = { width: canvas.width, height: canvas.height };
    expect(() => exportPng(canvas as any, 2, withLayout ? layoutPoster(COURSE, {}, fallback) : null)).toThrow(message);
    expect({ width: canvas.width, height: canvas.height }).toEqual(former);
  });
});

describe("Chinese font check", () => {
  it.each([
    ["the first name answers", (n: string) => n === "Noto Sans CJK SC", true],
    ["a later name answers", (n: string) => n === "Microsoft YaHei", true],
    ["no name answers", () => false, false],
    [
      "a detector that throws counts as no",
      () => {
        throw new Error("boom");
      },
      false,
    ],
    ["a truthy non-boolean is not a yes", () => 1 as unknown as boolean, false],
  ])("%s", (_n, detector, expected) => {
    expect(cjkFontAvailable(detector as (n: string) => boolean)).toBe(expected);
  });

  it("asks with the sample text", () => {
    const asked: string[] = [];
    cjkFontAvailable((name, sample) => (asked.push(`${name}:${sample}`), false));
    expect(asked).toEqual([
      "Noto Sans CJK SC:中文海报测试",
      "Source Han Sans SC:中文海报测试",
      "PingFang SC:中文海报测试",
      "Microsoft YaHei:中文海报测试",
    ]);
  });
});
