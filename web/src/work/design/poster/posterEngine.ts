// The poster compositor: the model only paints a text-free background; the page lays the
// user's exact texts, the hero picture and a QR placeholder over it from the template's
// blocks, draws the result and encodes it as PNG. Everything but the page measure, the
// font check and the drawing is a pure function of the template, the values and a measure.
import { fromBase64 } from "../../../lib/base64";

export type Measure = (text: string, size: number, weight: number) => number;

export const POSTER_FONTS = ["Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei"];
export const POSTER_FONT_FAMILY = `${POSTER_FONTS.map((f) => `"${f}"`).join(",")},system-ui`;
export const MISSING_FONT_NOTICE = "本机缺中文字体，海报中的中文可能显示为方块";
export const FONT_CHECK_SAMPLE = "中文海报测试";

const DEFAULT_CANVAS = { width: 1080, height: 1920 };
const DEFAULT_BACKGROUND: PosterBackground = { type: "solid", color: "#0B2030" };
const SHRINK_STEP = 2;
const WIDTH_TOLERANCE = 0.01;
const ELLIPSIS = "…";

export type PosterBackground =
  { type: "solid"; color: string } | { type: "gradient"; stops: [number, string][] } | Record<string, unknown>;

export interface PosterField {
  key: string;
  type: string;
  label: string;
  maxChars: number;
  builtin: boolean;
}

export interface PosterSpec {
  id?: string;
  canvas?: { width?: unknown; height?: unknown };
  fields: PosterField[];
  layout: { blocks?: unknown; background?: PosterBackground | null };
}

export interface FitLine {
  text: string;
  width: number;
}
export interface PlacedLine extends FitLine {
  x: number;
  y: number;
}
export interface FitResult {
  size: number;
  lines: FitLine[];
  overflow: boolean;
  truncated: boolean;
}
export interface FitSpec {
  maxWidth: number;
  size: number;
  minSize: number;
  maxLines: number;
  weight: number;
  autoFit: boolean;
  maxChars: number;
}

interface BlockBase {
  field: string | null;
  x: number;
  y: number;
  w: number;
  h: number;
  overflow: boolean;
  missing: boolean;
}
export interface TextBlock extends BlockBase {
  type: "text";
  size: number;
  lineHeight: number;
  lines: PlacedLine[];
  align: "left" | "center" | "right";
  color: string;
  alpha: number;
  font: string;
  baseline: "alphabetic";
  truncated: boolean;
}
export interface RuleBlock extends BlockBase {
  type: "rule";
  color: string;
  gradient: string[] | null;
}
export interface ImageBlock extends BlockBase {
  type: "image";
  radius: number;
  fit: "contain" | "cover";
}
export interface PillBlock extends BlockBase {
  type: "pill";
  size: number;
  lines: PlacedLine[];
  fill: string;
  color: string;
  radius: number;
  font: string;
  baseline: "middle";
  truncated: boolean;
}
export interface QrBlock extends BlockBase {
  type: "qr";
  bg: string;
  radius: number;
  label: string;
}
export type LaidBlock = TextBlock | RuleBlock | ImageBlock | PillBlock | QrBlock;

export interface PosterLayout {
  canvas: { width: number; height: number };
  background: PosterBackground;
  blocks: LaidBlock[];
  overflow: boolean;
  missing: string[];
}

// small readers

export function num(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

export function str(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function alignOf(value: unknown): "left" | "center" | "right" {
  return value === "center" || value === "right" ? value : "left";
}

export function posterFontString(size: number, weight: number): string {
  return `${weight} ${size}px ${POSTER_FONT_FAMILY}`;
}

const codePoints = (text: string) => Array.from(text);

function isWide(cp: number): boolean {
  return (cp >= 0x2e80 && cp <= 0x9fff) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xff00 && cp <= 0xffef);
}

// The measure of a page without a 2D context: ideographs and full-width forms one em,
// everything else a little over half.
export function fallbackMeasure(text: string, size: number): number {
  let width = 0;
  for (const ch of text) width += isWide(ch.codePointAt(0)!) ? size : 0.55 * size;
  return width;
}

const fits = (width: number, maxWidth: number) => width <= maxWidth + WIDTH_TOLERANCE;

// wrapping and fitting

export function tokenizePosterText(text: string): string[] {
  const tokens: string[] = [];
  let run = "";
  for (const ch of codePoints(text)) {
    if (/^[A-Za-z0-9]$/.test(ch)) {
      run += ch;
      continue;
    }
    if (run) tokens.push(run);
    run = "";
    tokens.push(ch);
  }
  if (run) tokens.push(run);
  return tokens;
}

export function wrapPosterText(
  text: string,
  maxWidth: number,
  size: number,
  weight: number,
  measure: Measure,
): FitLine[] {
  const lines: FitLine[] = [];
  if (!text) return lines;
  const close = (line: string) => {
    const kept = line.replace(/\s+$/u, "");
    if (kept) lines.push({ text: kept, width: measure(kept, size, weight) });
  };
  let line = "";
  for (const token of tokenizePosterText(text)) {
    const candidate = line + token;
    if (line !== "" && !fits(measure(candidate, size, weight), maxWidth)) {
      close(line);
      line = token === " " ? "" : token;
    } else {
      line = candidate;
    }
  }
  close(line);
  return lines;
}

export function fitEllipsis(text: string, maxWidth: number, size: number, weight: number, measure: Measure): string {
  const cps = codePoints(text);
  for (let u = cps.length - 1; u >= 0; u--) {
    const candidate = cps.slice(0, u).join("") + ELLIPSIS;
    if (fits(measure(candidate, size, weight), maxWidth)) return candidate;
  }
  return ELLIPSIS;
}

export function fitPosterText(text: string, opts: FitSpec, measure: Measure): FitResult {
  let truncated = false;
  const cps = codePoints(text);
  if (opts.maxChars > 0 && cps.length > opts.maxChars) {
    text = opts.maxChars === 1 ? ELLIPSIS : cps.slice(0, opts.maxChars - 1).join("") + ELLIPSIS;
    truncated = true;
  }
  if (!text) return { size: opts.size, lines: [], overflow: truncated, truncated };
  const smallest = Math.max(1, opts.minSize);
  const allFit = (lines: FitLine[]) =>
    lines.length <= opts.maxLines && lines.every((l) => fits(l.width, opts.maxWidth));
  if (opts.autoFit) {
    for (let s = opts.size; s >= smallest - 0.001; s -= SHRINK_STEP) {
      const lines = wrapPosterText(text, opts.maxWidth, s, opts.weight, measure);
      if (allFit(lines)) return { size: s, lines, overflow: truncated, truncated };
    }
  } else {
    const lines = wrapPosterText(text, opts.maxWidth, opts.size, opts.weight, measure);
    if (allFit(lines)) return { size: opts.size, lines, overflow: truncated, truncated };
  }
  const size = opts.autoFit ? smallest : opts.size;
  let lines = wrapPosterText(text, opts.maxWidth, size, opts.weight, measure);
  if (lines.length > opts.maxLines) {
    lines = lines.slice(0, opts.maxLines);
    truncated = true;
  }
  const last = lines[lines.length - 1];
  if (last && (!fits(last.width, opts.maxWidth) || truncated)) {
    const shortened = fitEllipsis(last.text, opts.maxWidth, size, opts.weight, measure);
    lines[lines.length - 1] = { text: shortened, width: measure(shortened, size, opts.weight) };
  }
  return { size, lines, overflow: true, truncated };
}

export function lineX(align: string, x: number, w: number, lineWidth: number): number {
  if (align === "center") return x + (w - lineWidth) / 2;
  if (align === "right") return x + w - lineWidth;
  return x;
}

// layout

export function layoutPoster(poster: PosterSpec, values: Record<string, unknown>, measure: Measure): PosterLayout {
  const width = Math.max(1, Math.round(num(poster.canvas?.width, DEFAULT_CANVAS.width)));
  const height = Math.max(1, Math.round(num(poster.canvas?.height, DEFAULT_CANVAS.height)));
  const fields = new Map<string, PosterField>();
  for (const f of poster.fields ?? []) if (f && typeof f.key === "string") fields.set(f.key, f);
  const missingKeys: string[] = [];
  const blocks: LaidBlock[] = [];
  const rawBlocks = Array.isArray(poster.layout?.blocks) ? (poster.layout.blocks as unknown[]) : [];

  for (const raw of rawBlocks) {
    if (!raw || typeof raw !== "object" || typeof (raw as { type?: unknown }).type !== "string") continue;
    const b = raw as Record<string, unknown>;
    const x = num(b.x, 0);
    const y = num(b.y, 0);
    const field = typeof b.field === "string" ? b.field : null;
    const missing = field !== null && !fields.has(field);
    if (missing && !missingKeys.includes(field!)) missingKeys.push(field!);
    const value =
      field !== null && values[field] !== undefined && values[field] !== null && values[field] !== ""
        ? String(values[field])
        : "";
    const maxChars = field !== null ? num(fields.get(field)?.maxChars, 0) : 0;
    const base = { field, x, y, missing };

    switch (b.type) {
      case "text": {
        const size = Math.max(1, num(b.size, 40));
        const lineHeight = Math.max(0.5, num(b.lineHeight, 1.3));
        const w = Math.max(1, num(b.w, width - x));
        const maxLines = Math.max(1, Math.round(num(b.maxLines, 2)));
        const minSize = Math.max(1, num(b.minSize, 0.6 * size));
        const align = alignOf(b.align);
        const text = missing ? "" : str(b.prefix) + value;
        const fit = fitPosterText(
          text,
          { maxWidth: w, size, minSize, maxLines, weight: 400, autoFit: b.autoFit !== false, maxChars },
          measure,
        );
        const step = fit.size * lineHeight;
        blocks.push({
          ...base,
          type: "text",
          w,
          h: fit.lines.length * step,
          overflow: fit.overflow,
          size: fit.size,
          lineHeight,
          lines: fit.lines.map((l, i) => ({ ...l, x: lineX(align, x, w, l.width), y: y + i * step })),
          align,
          color: str(b.color) || "#FFFFFF",
          alpha: b.opacity === undefined ? 1 : Math.min(1, Math.max(0, num(b.opacity, 1))),
          font: posterFontString(fit.size, 400),
          baseline: "alphabetic",
          truncated: fit.truncated,
        });
        break;
      }
      case "rule": {
        blocks.push({
          ...base,
          type: "rule",
          w: Math.max(1, num(b.w, width - x)),
          h: Math.max(1, num(b.h, 4)),
          overflow: false,
          color: str(b.color) || "#4FD1C5",
          gradient: Array.isArray(b.gradient) ? b.gradient.map((c) => String(c)) : null,
        });
        break;
      }
      case "image": {
        const w = Math.max(1, num(b.w, width - x));
        blocks.push({
          ...base,
          type: "image",
          w,
          h: Math.max(1, num(b.h, 0.75 * w)),
          overflow: false,
          radius: Math.max(0, num(b.radius, 0)),
          fit: b.fit === "contain" ? "contain" : "cover",
        });
        break;
      }
      case "pill": {
        const w = Math.max(1, num(b.w, 320));
        const h = Math.max(1, num(b.h, 96));
        const size = Math.max(1, num(b.size, 44));
        const margin = Math.max(0, num(b.padding, 20));
        const text = missing ? "" : value;
        const fit = fitPosterText(
          text,
          {
            maxWidth: Math.max(1, w - 2 * margin),
            size,
            minSize: Math.max(1, 0.6 * size),
            maxLines: 1,
            weight: 700,
            autoFit: true,
            maxChars,
          },
          measure,
        );
        blocks.push({
          ...base,
          type: "pill",
          w,
          h,
          overflow: fit.overflow,
          size: fit.size,
          lines: fit.lines.map((l) => ({ ...l, x: x + (w - l.width) / 2, y: y + h / 2 })),
          fill: str(b.fill) || "#4FD1C5",
          color: str(b.color) || "#06232B",
          radius: Math.max(0, num(b.radius, h / 2)),
          font: posterFontString(fit.size, 700),
          baseline: "middle",
          truncated: fit.truncated,
        });
        break;
      }
      case "qr": {
        const side = Math.max(1, num(b.size, num(b.w, 96)));
        blocks.push({
          ...base,
          type: "qr",
          w: side,
          h: side,
          overflow: false,
          bg: str(b.color) || "#FFFFFF",
          radius: Math.max(0, num(b.radius, 8)),
          label: "二维码",
        });
        break;
      }
      default:
        break;
    }
  }
  return {
    canvas: { width, height },
    background: poster.layout?.background ?? DEFAULT_BACKGROUND,
    blocks,
    overflow: blocks.some((b) => b.overflow),
    missing: missingKeys,
  };
}

// the page measure

let measureContext: CanvasRenderingContext2D | null | undefined;

export function measurePosterText(text: string, size: number, weight: number): number {
  if (measureContext === undefined) {
    try {
      measureContext = typeof document === "undefined" ? null : document.createElement("canvas").getContext("2d");
    } catch {
      measureContext = null;
    }
  }
  if (!measureContext) return fallbackMeasure(text, size);
  measureContext.font = posterFontString(size, weight);
  return measureContext.measureText(text).width;
}

// the Chinese font check

export function renderGlyph(ctx: CanvasRenderingContext2D, ch: string, fontName: string): Uint8ClampedArray {
  ctx.clearRect(0, 0, 64, 64);
  ctx.font = `48px "${fontName}", ${POSTER_FONT_FAMILY}`;
  ctx.textBaseline = "top";
  ctx.fillStyle = "#000000";
  ctx.fillText(ch, 2, 2);
  return ctx.getImageData(0, 0, 64, 64).data;
}

export function defaultPosterFontDetector(fontName: string, sample: string = FONT_CHECK_SAMPLE): boolean {
  try {
    if (typeof document === "undefined") return false;
    const cps = codePoints(sample);
    if (cps.length < 2) return false;
    const canvas = document.createElement("canvas");
    canvas.width = 64;
    canvas.height = 64;
    const ctx = canvas.getContext("2d", { willReadFrequently: true } as CanvasRenderingContext2DSettings);
    if (!ctx) return false;
    const first = renderGlyph(ctx, cps[0], fontName).slice();
    const second = renderGlyph(ctx, cps[1], fontName);
    // Two real glyphs differ somewhere; two identical replacement boxes do not.
    for (let i = 0; i < first.length; i += 4) {
      if (first[i] !== second[i] || first[i + 3] !== second[i + 3]) return true;
    }
    return false;
  } catch {
    return false;
  }
}

export function cjkFontAvailable(
  detector: (fontName: string, sample: string) => boolean = defaultPosterFontDetector,
): boolean {
  return POSTER_FONTS.some((name) => {
    try {
      return detector(name, FONT_CHECK_SAMPLE) === true;
    } catch {
      return false;
    }
  });
}

// drawing

export type PosterImage = CanvasImageSource & {
  naturalWidth?: number;
  naturalHeight?: number;
  width?: number | SVGAnimatedLength;
  height?: number | SVGAnimatedLength;
};
export type PosterImages = Record<string, PosterImage | null | undefined>;

const drawn = new WeakMap<object, { layout: PosterLayout; images: PosterImages }>();

export function roundRectPath(
  ctx: CanvasRenderingContext2D,
  x: number,
  y: number,
  w: number,
  h: number,
  radius: number,
) {
  const r = Math.min(Math.max(0, radius), Math.min(w, h) / 2);
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.lineTo(x + w - r, y);
  ctx.arcTo(x + w, y, x + w, y + r, r);
  ctx.lineTo(x + w, y + h - r);
  ctx.arcTo(x + w, y + h, x + w - r, y + h, r);
  ctx.lineTo(x + r, y + h);
  ctx.arcTo(x, y + h, x, y + h - r, r);
  ctx.lineTo(x, y + r);
  ctx.arcTo(x, y, x + r, y, r);
  ctx.closePath();
}

export function paintBackground(
  ctx: CanvasRenderingContext2D,
  background: PosterBackground | null | undefined,
  width: number,
  height: number,
) {
  const bg = (background ?? {}) as Record<string, unknown>;
  if (bg.type === "gradient" && Array.isArray(bg.stops) && bg.stops.length > 0) {
    const gradient = ctx.createLinearGradient(0, 0, 0, height);
    for (const stop of bg.stops as unknown[]) {
      if (!Array.isArray(stop)) continue;
      gradient.addColorStop(Math.min(1, Math.max(0, num(stop[0], 0))), String(stop[1]));
    }
    ctx.fillStyle = gradient;
  } else if (bg.type === "solid" && typeof bg.color === "string") {
    ctx.fillStyle = bg.color;
  } else {
    ctx.fillStyle = "#0B2030";
  }
  ctx.fillRect(0, 0, width, height);
}

function sourceSize(img: PosterImage): [number, number] {
  const w = num(img.naturalWidth, 0) || num(img.width, 0);
  const h = num(img.naturalHeight, 0) || num(img.height, 0);
  return [w, h];
}

export function drawCover(
  ctx: CanvasRenderingContext2D,
  img: PosterImage,
  x: number,
  y: number,
  w: number,
  h: number,
  fit: "contain" | "cover" = "cover",
) {
  const [sw, sh] = sourceSize(img);
  if (sw <= 0 || sh <= 0) return;
  if (fit === "contain") {
    const k = Math.min(w / sw, h / sh);
    const dw = sw * k;
    const dh = sh * k;
    ctx.drawImage(img, x + (w - dw) / 2, y + (h - dh) / 2, dw, dh);
    return;
  }
  const k = Math.max(w / sw, h / sh);
  const cw = Math.min(sw, w / k);
  const ch = Math.min(sh, h / k);
  ctx.drawImage(img, Math.max(0, (sw - w / k) / 2), Math.max(0, (sh - h / k) / 2), cw, ch, x, y, w, h);
}

export function drawTextLines(ctx: CanvasRenderingContext2D, block: TextBlock | PillBlock, alpha: number) {
  ctx.save();
  ctx.font = block.font;
  ctx.fillStyle = block.color;
  ctx.globalAlpha = alpha;
  ctx.textAlign = "left";
  ctx.textBaseline = block.baseline;
  for (const line of block.lines) ctx.fillText(line.text, line.x, line.y);
  ctx.restore();
}

export function drawImageBlock(ctx: CanvasRenderingContext2D, block: ImageBlock, img: PosterImage | null | undefined) {
  ctx.save();
  roundRectPath(ctx, block.x, block.y, block.w, block.h, block.radius);
  if (!img) {
    ctx.fillStyle = "rgba(255,255,255,0.06)";
    ctx.fill();
    ctx.setLineDash([10, 8]);
    ctx.lineWidth = 2;
    ctx.strokeStyle = "rgba(255,255,255,0.18)";
    ctx.stroke();
  } else {
    ctx.clip();
    drawCover(ctx, img, block.x, block.y, block.w, block.h, block.fit);
  }
  ctx.restore();
}

export function drawQrBlock(ctx: CanvasRenderingContext2D, block: QrBlock) {
  const { x, y, w, h } = block;
  ctx.save();
  roundRectPath(ctx, x, y, w, h, block.radius);
  ctx.fillStyle = block.bg;
  ctx.fill();
  ctx.clip();
  const a = 0.22 * w;
  const r = 0.09 * w;
  const o = Math.max(2, 0.035 * w);
  ctx.strokeStyle = "#1A1A1A";
  ctx.lineWidth = o;
  for (const [fx, fy] of [
    [x + r, y + r],
    [x + w - r - a, y + r],
    [x + r, y + h - r - a],
  ]) {
    ctx.strokeRect(fx, fy, a, a);
    ctx.strokeRect(fx + 2 * o, fy + 2 * o, a - 4 * o, a - 4 * o);
  }
  ctx.font = `500 ${Math.max(10, 0.16 * w)}px ${POSTER_FONT_FAMILY}`;
  ctx.fillStyle = "#333333";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(block.label, x + w / 2, y + h / 2);
  ctx.restore();
}

function drawRule(ctx: CanvasRenderingContext2D, block: RuleBlock) {
  ctx.save();
  if (block.gradient && block.gradient.length >= 2) {
    const g = ctx.createLinearGradient(block.x, 0, block.x + block.w, 0);
    block.gradient.forEach((c, i) => g.addColorStop(i / (block.gradient!.length - 1), c));
    ctx.fillStyle = g;
  } else {
    ctx.fillStyle = block.color;
  }
  ctx.fillRect(block.x, block.y, block.w, block.h);
  ctx.restore();
}

export function drawPoster(ctx: CanvasRenderingContext2D, layout: PosterLayout, images: PosterImages = {}) {
  drawn.set(ctx.canvas, { layout, images });
  const { width, height } = layout.canvas;
  ctx.save();
  ctx.clearRect(0, 0, width, height);
  paintBackground(ctx, layout.background, width, height);
  const background = images.background ?? images.__background;
  if (background) drawCover(ctx, background, 0, 0, width, height, "cover");
  for (const block of layout.blocks) {
    if (block.missing) continue;
    switch (block.type) {
      case "text":
        drawTextLines(ctx, block, block.alpha);
        break;
      case "rule":
        drawRule(ctx, block);
        break;
      case "image":
        drawImageBlock(ctx, block, block.field ? images[block.field] : null);
        break;
      case "pill":
        ctx.save();
        roundRectPath(ctx, block.x, block.y, block.w, block.h, block.radius);
        ctx.fillStyle = block.fill;
        ctx.fill();
        ctx.restore();
        drawTextLines(ctx, block, 1);
        break;
      case "qr":
        drawQrBlock(ctx, block);
        break;
    }
  }
  ctx.restore();
}

function dataUrlBytes(url: string): Uint8Array {
  const comma = url.indexOf(",");
  return fromBase64(comma >= 0 ? url.slice(comma + 1) : "");
}

export function exportPng(
  canvas: HTMLCanvasElement,
  scale: number,
  layout?: PosterLayout | null,
  images?: PosterImages | null,
): Blob {
  const record = layout ? { layout, images: images ?? {} } : drawn.get(canvas);
  if (!record) throw new Error("exportPng：这块 canvas 还没画过海报，先 drawPoster 或传入 layout");
  const m = scale === 2 ? 2 : 1;
  const former = { width: canvas.width, height: canvas.height };
  try {
    canvas.width = Math.max(1, Math.round(record.layout.canvas.width * m));
    canvas.height = Math.max(1, Math.round(record.layout.canvas.height * m));
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("canvas 2d context 不可用");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.scale(m, m);
    drawPoster(ctx, record.layout, record.images);
    const url = canvas.toDataURL("image/png");
    const bytes = url && url.startsWith("data:image/png") ? dataUrlBytes(url) : new Uint8Array();
    if (bytes.length === 0) throw new Error("导出 PNG 失败：toDataURL 返回空");
    return new Blob([bytes as BlobPart], { type: "image/png" });
  } finally {
    canvas.width = former.width;
    canvas.height = former.height;
  }
}

// loading and encoding for the pane

export function loadImageFromUrl(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    if (typeof Image === "undefined") return reject(new Error("这个环境没有 Image"));
    const img = new Image();
    // Pictures from the asset scheme are another origin: without CORS they would taint
    // the canvas and the export would throw.
    img.crossOrigin = "anonymous";
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("图片解码失败"));
    img.src = url;
  });
}

export function blobToBase64(blob: Blob): Promise<string> {
  if (typeof FileReader !== "undefined") {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result ?? "");
        resolve(url.slice(url.indexOf(",") + 1));
      };
      reader.onerror = () => reject(reader.error ?? new Error("读 PNG 失败"));
      reader.readAsDataURL(blob);
    });
  }
  return blob.arrayBuffer().then(
    (buffer) => {
      const bytes = new Uint8Array(buffer);
      let bin = "";
      const chunk = 0x8000;
      for (let i = 0; i < bytes.length; i += chunk) bin += String.fromCharCode(...bytes.subarray(i, i + chunk));
      return btoa(bin);
    },
    (e) => Promise.reject(e instanceof Error ? e : new Error("读 PNG 失败")),
  );
}
