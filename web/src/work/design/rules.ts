// What the design panes share apart from any view: limits and estimates, the reasons a
// template cannot be added, the variables handed to the templates, failure texts, the
// retry rule, how a job's results are grouped, and the lines a commit is summed up by.
import type { Asset } from "../client";

export const MODULE_LIMIT = 8;
export const IMAGE_LIMIT = 24;
export const SECONDS_PER_IMAGE = 10;
export const PARALLEL_IMAGES = 3;
export const PRODUCT_NAME_LIMIT = 40;
export const SELLING_POINT_LIMIT = 3;
export const RETRY_LIMIT = 3;
export const SCENES = ["温馨室内", "都市街头", "自然风光", "艺术创意"] as const;
export const FESTIVALS = ["春节", "情人节", "中秋", "双11"] as const;
export const TASK_LEVEL_CODES = ["key_invalid", "no_key", "insufficient"];
export const RESULT_HINT = "模型可能自加英文装饰或假品牌名，保留前请逐张看一眼，不要的直接取消勾选";

export interface DesignTemplate {
  id: string;
  name: string;
  category?: string;
  description?: string;
  shots?: { size?: string; [k: string]: unknown }[];
  slots?: { size?: string; [k: string]: unknown }[];
  vars?: string[];
  preview_url?: string;
  [k: string]: unknown;
}

// A template's image count: its shots, else its slots.
export function templateShots(t: { shots?: unknown[]; slots?: unknown[] } | null | undefined): number {
  if (!t) return 0;
  const shots = Array.isArray(t.shots) ? t.shots.length : 0;
  return shots > 0 ? shots : Array.isArray(t.slots) ? t.slots.length : 0;
}

export interface DesignItem {
  id: string;
  templateId: string;
  shotIndex: number;
  size: string;
  status: string;
  attempts: number;
  errorCode?: string | null;
  errorMessage?: string | null;
  pendingPath?: string | null;
  ms?: number | null;
  [k: string]: unknown;
}

export interface DesignJob {
  id: string;
  status: string;
  items: DesignItem[];
  okCount: number;
  failCount: number;
  total: number;
  createdAt: string;
  startedAt?: string | null;
  endedAt?: string | null;
  error?: string | null;
  [k: string]: unknown;
}

export interface CommitResult {
  imported: number;
  skipped: number;
  failed: number;
  notKept: number;
  setId?: string;
  folderRel?: string;
  items?: { itemId: string; status: string; fileName?: string }[];
}

export interface Point {
  text: string;
  guessed: boolean;
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function designProductName(fileName: string): string {
  const name = str(fileName).trim();
  if (!name) return "";
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? name : name.slice(0, dot);
}

export function designShotsOf(t: DesignTemplate | null | undefined): number {
  return Array.isArray(t?.shots) ? t!.shots!.length : 0;
}
export function designTemplateById(templates: DesignTemplate[], id: string): DesignTemplate | null {
  return templates.find((t) => t.id === id) ?? null;
}
export function designTotalShots(ids: string[], templates: DesignTemplate[]): number {
  return ids.reduce((n, id) => n + designShotsOf(designTemplateById(templates, id)), 0);
}

export function designEstimate(count: number) {
  const n = Number.isFinite(count) ? Math.max(0, Math.floor(count)) : 0;
  const minSec = Math.ceil(n / PARALLEL_IMAGES) * SECONDS_PER_IMAGE;
  const maxSec = n * SECONDS_PER_IMAGE;
  return {
    images: n,
    minSec,
    maxSec,
    label: n === 0 ? "0 张 · 估算 0 秒" : `共 ${n} 张 · 估算 ${minSec}~${maxSec} 秒`,
  };
}
export function designSummary(modules: number, images: number): string {
  const e = designEstimate(images);
  return `已选 ${modules} 个模块 · 共 ${e.images} 张 · 估算耗时 ${e.images === 0 ? "0 秒" : `${e.minSec}~${e.maxSec} 秒`}`;
}

export function designFestivalVisible(templates: DesignTemplate[], ids: string[]): boolean {
  return ids.some((id) => {
    const t = designTemplateById(templates, id);
    return Array.isArray(t?.vars) && t!.vars!.includes("festival");
  });
}

export function designSelectBlockReason(ids: string[], t: DesignTemplate, templates: DesignTemplate[]): string | null {
  if (ids.includes(t.id)) return null;
  if (ids.length >= MODULE_LIMIT) return `最多选 ${MODULE_LIMIT} 个模块`;
  const total = designTotalShots(ids, templates) + designShotsOf(t);
  if (total > IMAGE_LIMIT) return `最多 ${IMAGE_LIMIT} 张，再加这个会到 ${total} 张`;
  return null;
}

export function designSellingPointVars(points: Point[]): Record<string, string> {
  const out: Record<string, string> = {};
  points
    .map((p) => str(p?.text).trim())
    .filter(Boolean)
    .slice(0, SELLING_POINT_LIMIT)
    .forEach((text, i) => (out[`selling_point_${i + 1}`] = text));
  return out;
}

export function designVars(
  form: { productName: string; points: Point[]; scene: string | null; festival: string | null },
  styleId: string | null | undefined,
) {
  const out: Record<string, string> = {};
  const name = str(form.productName).trim().slice(0, PRODUCT_NAME_LIMIT);
  if (name) out.product_name = name;
  Object.assign(out, designSellingPointVars(form.points ?? []));
  if (form.scene) out.scene = form.scene;
  if (form.festival) out.festival = form.festival;
  const style = str(styleId).trim();
  if (style) out.styleId = style;
  return out;
}

export function designGuessedPoints(texts: unknown): Point[] {
  if (!Array.isArray(texts)) return [];
  return texts
    .map((t) => str(t).trim())
    .filter(Boolean)
    .slice(0, SELLING_POINT_LIMIT)
    .map((text) => ({ text, guessed: true }));
}

const ERROR_TEXTS: Record<string, string> = {
  key_invalid: "图片密钥无效，去 设置 → 模型配置 → 视频模型 检查",
  no_key: "还没有配视频模型的 Key，去 设置 → 模型配置 → 视频模型 填写",
  no_quota: "图片额度不足，请充值后再试",
  insufficient: "图片额度不足，请充值后再试",
  sensitive: "这张没过审（平台判定），换一张参考图或改提示词",
  "1027": "这张没过审（平台判定），换一张参考图或改提示词",
  timeout: "这张超时，可以重试这一张",
  network: "网络断了，恢复后点重试",
  app_restarted: "应用重启过，这一批没跑完，可重试失败的",
  cancelled: "已取消：已发出的那一张不会退回额度",
  busy: "接口正忙，等十几秒再试",
  bad_request: "描述被接口拒绝了",
};

export function secondsFromMessage(message: string): number | null {
  const m = /(?:已用|等待|耗时)\s*(\d+)\s*秒/.exec(str(message));
  return m ? Number(m[1]) : null;
}

export function designJobErrorText(code: string | null | undefined, message: string | null | undefined): string {
  const c = str(code);
  const msg = str(message);
  if (c === "timeout") {
    const d = secondsFromMessage(msg);
    return d === null ? ERROR_TEXTS.timeout : `这张超时（已用 ${d} 秒），可以重试这一张`;
  }
  if (Object.prototype.hasOwnProperty.call(ERROR_TEXTS, c)) return ERROR_TEXTS[c];
  if (msg.trim()) return msg.trim();
  return c ? `这张没成（${c}），可以重试这一张` : "这张没成，可以重试这一张";
}

// A job-level error reads "code: message"; the code is what stands before the first colon
// (a bare code has no colon at all).
export function designJobLevelErrorText(error: string | null | undefined): string {
  const text = str(error);
  const colon = text.indexOf(":");
  return designJobErrorText((colon >= 0 ? text.slice(0, colon) : text).trim(), text);
}

export const designJobProgressLine = (job: DesignJob) => `${job.okCount}/${job.total} 完成 · 失败 ${job.failCount}`;
export const designJobLive = (job: DesignJob | null | undefined) =>
  Boolean(job && (job.status === "queued" || job.status === "running"));
export function designJobHasLiveWork(job: DesignJob | null | undefined): boolean {
  if (!job) return false;
  return designJobLive(job) || (job.items ?? []).some((i) => i.status === "queued" || i.status === "running");
}
export function designCanRetryItem(item: DesignItem): boolean {
  return (
    item.status === "fail" &&
    (Number(item.attempts) || 0) < RETRY_LIMIT &&
    !TASK_LEVEL_CODES.includes(str(item.errorCode))
  );
}

export function designElapsedSeconds(job: DesignJob, now: number): number {
  const start = str(job.startedAt) || str(job.createdAt);
  const t = Date.parse(start);
  if (!Number.isFinite(t)) return 0;
  return Math.max(0, Math.floor((now - t) / 1000));
}
// The "now" a pane shows: the job's end once it has one, else the pane's clock.
export function designShownNow(job: DesignJob, clock: number): number {
  const end = Date.parse(str(job.endedAt));
  return Number.isFinite(end) ? end : clock;
}

export function templateOrder(job: DesignJob): string[] {
  const seen: string[] = [];
  for (const i of job.items ?? []) if (!seen.includes(i.templateId)) seen.push(i.templateId);
  return seen;
}

export interface ResultGroup {
  templateId: string;
  name: string;
  ok: number;
  total: number;
  items: DesignItem[];
}
export function designResultGroups(job: DesignJob, templates: DesignTemplate[]): ResultGroup[] {
  return templateOrder(job).map((templateId) => {
    const items = (job.items ?? []).filter((i) => i.templateId === templateId);
    return {
      templateId,
      name: designTemplateById(templates, templateId)?.name || templateId,
      ok: items.filter((i) => i.status === "ok").length,
      total: items.length,
      items: [...items].sort((a, b) => a.shotIndex - b.shotIndex),
    };
  });
}
export const designFailedItems = (job: DesignJob) => (job.items ?? []).filter((i) => i.status === "fail");
export const designWorkingItems = (job: DesignJob) =>
  (job.items ?? []).filter((i) => i.status === "queued" || i.status === "running");
export const designOkItems = (job: DesignJob) => (job.items ?? []).filter((i) => i.status === "ok");
export const designResultSelected = (job: DesignJob, unticked: Set<string>) =>
  designOkItems(job).filter((i) => !unticked.has(i.id));
export const designKeepSelectionLine = (n: number) => `已选 ${n} 张保留`;

export function designCommitLine(r: CommitResult): string {
  const parts = [`已入库 ${r.imported ?? 0} 张`];
  if (r.skipped > 0) parts.push(`跳过重复 ${r.skipped} 张`);
  if (r.failed > 0) parts.push(`失败 ${r.failed} 张`);
  if (r.notKept > 0) parts.push(`未保留 ${r.notKept} 张`);
  return parts.join(" · ");
}

export function designCommitStatusOf(item: DesignItem, commit: CommitResult | null): string | null {
  const entry = commit?.items?.find((e) => e.itemId === item.id);
  if (entry) return entry.status;
  return item.status === "ok" ? null : item.status;
}

// A library picture as a draft keeps it: enough to show it again and to find it.
export interface AssetRef {
  id: string;
  name: string;
  absPath: string;
  bytes: number;
}

// A picture the library does not hold (yet), shaped as a library row so the cards and the
// viewer can show it.
export function looseImageRow(p: AssetRef & { source: string }): Asset & { source: string } {
  return {
    id: p.id,
    category: "prop",
    folder: "",
    name: p.name,
    storedName: "",
    relPath: "",
    absPath: p.absPath,
    sha256: "",
    bytes: p.bytes,
    mediaKind: "image",
    width: null,
    height: null,
    durationMs: null,
    source: p.source,
  };
}

export function pendingRow(item: DesignItem, templateName: string): Asset & { source: string } {
  return looseImageRow({
    id: `pending-${item.id}`,
    name: `${templateName} · 第 ${item.shotIndex + 1} 张 · ${item.size}`,
    absPath: str(item.pendingPath),
    bytes: 0,
    source: "generated",
  });
}

export function secondsText(ms: number | null | undefined): string | null {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return null;
  return `${(ms / 1000).toFixed(1)} 秒`;
}
