// The poster pane's rules: the form's fields and limits, the production line it decides,
// and the texts of versions and exports. Pure; the controller and the view use them.
import type { PosterField, PosterSpec } from "./posterEngine";
import type { DesignTemplate } from "../rules";

export type PosterLine = "compose" | "direct";
// A poster template as the library lists it; every part is checked before it is drawn.
export interface PosterTemplate extends DesignTemplate {
  line?: unknown;
  fields?: unknown;
  canvas?: { width?: unknown; height?: unknown } | null;
  background?: { kind?: string; color?: unknown } | null;
  layout?: { blocks?: unknown } | null;
  [extra: string]: unknown;
}
interface PosterFieldRecord {
  key: string;
  type?: unknown;
  label?: unknown;
  maxChars?: unknown;
  builtin?: unknown;
}
// What saving an exported poster answers.
export interface PosterSaved {
  fileName?: string;
  width?: number;
  height?: number;
  bytes?: number;
}
type MaybeTemplate = PosterTemplate | null | undefined;

export const PREVIEW_WIDTH = 360;
export const TITLE_THRESHOLD = 10;
export const BODY_THRESHOLD = 20;
export const BODY_KEYS = ["subtitle", "selling_point_1", "selling_point_2", "selling_point_3"];

export const NO_POSTER_COMMAND = "这个环境没有接上海报命令：在客户端里打开才能出图并保存到素材库";
export const NO_EXPORT_COMMAND = "这个环境没有接上导出命令：在客户端里打开才能把 PNG 写进海报文件夹";
export const NO_OPEN_DIR_COMMAND = "这个环境没有接上打开目录命令：在客户端里打开才能定位文件夹";
export const DIRECT_LINE_TEXT = "直出产线在 P1 接入；本版请用合成（背景图 + 精确叠字）";
export const PICK_TEMPLATE_FIRST = "先选一个海报模板";
export const RERENDER_NOTICE = "改完文案点「重出」：背景复用上一版，只重排文字";
export const TEMPLATE_GONE = "这一版的模板已经不在了，无法重画导出";
export const ONE_TEMPLATE_ONLY = "海报只能选 1 个模板：先取消当前那张";
export const EMPTY_LIBRARY_HINT = "模板库还没有海报模板。先设置素材目录，内置的「课程招生」会在启动时写进去。";
export const OVERFLOW_NOTICE = "有文字放不下：减一行或改短（不会静默截断）";

export const DEFAULT_POSTER_FIELDS: PosterField[] = [
  { key: "brand", type: "text", label: "品牌名", maxChars: 16, builtin: false },
  { key: "title", type: "text", label: "标题", maxChars: 20, builtin: false },
  { key: "subtitle", type: "text", label: "副标题", maxChars: 30, builtin: false },
  { key: "selling_point_1", type: "text", label: "卖点 1", maxChars: 24, builtin: false },
  { key: "selling_point_2", type: "text", label: "卖点 2", maxChars: 24, builtin: false },
  { key: "selling_point_3", type: "text", label: "卖点 3", maxChars: 24, builtin: false },
  { key: "price", type: "text", label: "价格", maxChars: 10, builtin: false },
  { key: "cta", type: "text", label: "行动语", maxChars: 10, builtin: false },
  { key: "qr", type: "qr", label: "二维码", maxChars: 0, builtin: true },
  { key: "hero", type: "image", label: "主视觉", maxChars: 0, builtin: true },
];

export const DEFAULT_POSTER_GRADIENT = {
  type: "gradient",
  stops: [
    [0, "#0B2030"],
    [0.55, "#123A3F"],
    [1, "#0D1B24"],
  ] as [number, string][],
};

const PRICE_PATTERN = /[¥￥元折]|立减|起/;
const QR_PATTERN = /https?:\/\/|二维码|条码|扫码/i;
const codePoints = (s: string) => Array.from(s);

// form

export function posterFormFields(template: MaybeTemplate): PosterField[] {
  const fields = Array.isArray(template?.fields) ? template.fields : null;
  if (!fields || fields.length === 0) return DEFAULT_POSTER_FIELDS.map((f) => ({ ...f }));
  return fields
    .filter((f: PosterFieldRecord | null) => f && typeof f.key === "string")
    .map((f: PosterFieldRecord) => ({
      key: f.key,
      type: typeof f.type === "string" && f.type ? f.type : "text",
      label: typeof f.label === "string" && f.label ? f.label : f.key,
      maxChars: typeof f.maxChars === "number" && Number.isFinite(f.maxChars) ? f.maxChars : 0,
      builtin: f.builtin === true,
    }));
}

export const posterTextFields = (template: MaybeTemplate) =>
  posterFormFields(template).filter((f) => f.type !== "qr" && f.type !== "image");
export const posterSpecialField = (template: MaybeTemplate, type: string) =>
  posterFormFields(template).find((f) => f.type === type) ?? null;

export function clampPosterText(text: string, limit: number): { text: string; cut: number } {
  if (!(limit > 0)) return { text, cut: 0 };
  const cps = codePoints(text);
  if (cps.length <= limit) return { text, cut: 0 };
  return { text: cps.slice(0, limit).join(""), cut: cps.length - limit };
}

export function posterFieldHint(text: string, limit: number, cut: number): string {
  if (!(limit > 0)) return "";
  const n = codePoints(text).length;
  if (cut > 0) return `${n}/${limit} 字 · 超出 ${cut} 字，已截断`;
  if (n >= limit) return `${n}/${limit} 字 · 已满`;
  return `${n}/${limit} 字 · 还可写 ${limit - n} 字`;
}

export const cutNotice = (cut: number) => (cut > 0 ? `超出 ${cut} 字，已截断` : "");

const positive = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;

export function posterCanvasSize(template: MaybeTemplate): { width: number; height: number } {
  const c = template?.canvas;
  return positive(c?.width) && positive(c?.height)
    ? { width: Math.round(c.width), height: Math.round(c.height) }
    : { width: 1080, height: 1920 };
}

export function posterPreviewSize(template: MaybeTemplate): { width: number; height: number } {
  const { width, height } = posterCanvasSize(template);
  return { width: PREVIEW_WIDTH, height: Math.max(1, Math.round((PREVIEW_WIDTH * height) / width)) };
}

export function posterSummary(template: MaybeTemplate): string {
  const { width, height } = posterCanvasSize(template);
  return `${width}×${height} · 1 张`;
}

export function posterCardMeta(template: MaybeTemplate): string {
  const { width, height } = posterCanvasSize(template);
  return `1 张 · ${width}×${height}`;
}

export function posterTemplateSpec(template: MaybeTemplate): PosterSpec {
  const bg = template?.background;
  return {
    id: typeof template?.id === "string" ? template.id : "poster-preview",
    canvas: posterCanvasSize(template),
    fields: posterFormFields(template),
    layout: {
      blocks: Array.isArray(template?.layout?.blocks) ? template.layout.blocks : [],
      background:
        bg?.kind === "solid"
          ? { type: "solid", color: typeof bg.color === "string" ? bg.color : "#0B2030" }
          : DEFAULT_POSTER_GRADIENT,
    },
  };
}

export function posterVars(values: Record<string, unknown>, qr: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(values ?? {})) if (typeof v === "string" && v !== "") out[k] = v;
  const q = (qr ?? "").trim();
  if (q) out.qr = q;
  return out;
}

export function posterBackgroundNotice(degraded: unknown, reason: unknown): string {
  if (degraded !== true) return "";
  const r = typeof reason === "string" ? reason.trim() : "";
  return `背景图生成失败，已用纯色底（原因：${r || "未知原因"}）`;
}

// line choice

export const text = (values: Record<string, unknown>, key: string) =>
  typeof values?.[key] === "string" ? (values[key] as string) : "";
const joined = (values: Record<string, unknown>) =>
  Object.values(values ?? {})
    .filter((v) => typeof v === "string")
    .join("\n");

export const posterHasPrice = (values: Record<string, unknown>) =>
  text(values, "price").trim() !== "" || PRICE_PATTERN.test(joined(values));
export const posterHasQr = (values: Record<string, unknown>) =>
  text(values, "qr").trim() !== "" || QR_PATTERN.test(joined(values));
export const posterTitleChars = (values: Record<string, unknown>) => codePoints(text(values, "title").trim()).length;
export const posterBodyChars = (values: Record<string, unknown>) =>
  BODY_KEYS.reduce((n, k) => n + codePoints(text(values, k)).length, 0);

export function joinCn(list: string[]): string {
  if (list.length <= 1) return list[0] ?? "";
  if (list.length === 2) return `${list[0]}和${list[1]}`;
  return `${list.slice(0, -1).join("、")}和${list[list.length - 1]}`;
}

export function pickPosterLine(values: Record<string, unknown>): { line: PosterLine; reason: string } {
  const entries: string[] = [];
  if (posterHasPrice(values)) entries.push("价格");
  if (posterHasQr(values)) entries.push("二维码");
  const title = posterTitleChars(values);
  if (title > TITLE_THRESHOLD) entries.push(`标题 ${title} 字（超过 ${TITLE_THRESHOLD}）`);
  const body = posterBodyChars(values);
  if (body > BODY_THRESHOLD) entries.push(`正文 ${body} 字（超过 ${BODY_THRESHOLD}）`);
  if (entries.length) return { line: "compose", reason: `有${joinCn(entries)}，需要精确排版，建议合成` };
  return { line: "direct", reason: "没有价格和二维码，标题不超过 10 字、正文不超过 20 字，交给模型直接出图即可" };
}

const LINE_NAME: Record<PosterLine, string> = { compose: "合成", direct: "直出" };
export const lineName = (line: PosterLine) => LINE_NAME[line];

export function effectivePosterLine(
  values: Record<string, unknown>,
  manual: unknown,
  templateLine: unknown,
): { line: PosterLine; reason: string } {
  const auto = pickPosterLine(values);
  if (manual === "compose" || manual === "direct") {
    if (manual === auto.line) return auto;
    return { line: manual, reason: `已手动切到${LINE_NAME[manual]}（判定建议：${LINE_NAME[auto.line]}）` };
  }
  if (templateLine === "compose" && auto.line === "direct")
    return { line: "compose", reason: "模板声明必须合成（招生 / 促销类模板），字要像素级准确" };
  return auto;
}

// versions

export interface PosterVersion {
  version: number;
  jobId: string;
  folderRel: string;
  folderAbs: string;
  setJsonRel: string | null;
  fileName: string;
  absPath: string;
  bytes: number;
  width: number;
  height: number;
  renderMs: number;
  bgCached: boolean;
  bgCacheKey: string | null;
  values: Record<string, string>;
  qr: string;
  line: PosterLine;
  createdAt: number;
  templateId: string;
  heroAbsPath: string | null;
  bgPath: string | null;
}

export const posterVersionLabel = (n: number) => `v${Math.max(1, Math.floor(n))}`;

export function posterFolderLine(folder: unknown): string {
  const segments = (typeof folder === "string" ? folder : "").split("/").filter((s) => s.trim() !== "");
  const last = segments[segments.length - 1];
  return last ? `已存入 素材/海报/${last}/` : "已存入 素材/海报/";
}

const sizeText = (w: unknown, h: unknown) => (positive(w) && positive(h) ? `${w}×${h}` : "尺寸未知");

export function posterVersionMeta(
  v: Pick<PosterVersion, "bytes" | "width" | "height" | "renderMs" | "bgCached">,
): string {
  return `${v.bytes} 字节 · ${sizeText(v.width, v.height)} · 渲染 ${Math.round(v.renderMs)} ms · ${v.bgCached ? "背景命中缓存" : "背景本次已出图"}`;
}

export function posterExportNotice(answer: PosterSaved | null | undefined): string {
  return `已保存 ${answer?.fileName ?? ""} · ${sizeText(answer?.width, answer?.height)} · ${answer?.bytes ?? 0} 字节`;
}

export function posterBackgroundReusable(
  remembered: { templateId: string; heroId: string | null } | null | undefined,
  templateId: string | null | undefined,
  heroId: string | null | undefined,
): boolean {
  if (!remembered || !templateId) return false;
  return remembered.templateId === templateId && (remembered.heroId ?? null) === (heroId ?? null);
}

export function nextPosterVersion(versions: { version: number }[]): number {
  let high = 0;
  for (const v of versions) high = Math.max(high, Math.floor(v.version));
  return high + 1;
}

// The templates the pane may use: those the library check gave no error reason.
export function usablePosterTemplates(templates: PosterTemplate[], reasons: Record<string, string>): PosterTemplate[] {
  return (templates ?? []).filter((t) => t && typeof t.id === "string" && !reasons[t.id]);
}

// The picker holds one poster template: with one in the working choice, the others wait.
export function posterPickBlock(t: PosterTemplate, working: string[]): string | null {
  return working.length > 0 && !working.includes(t.id) ? ONE_TEMPLATE_ONLY : null;
}
