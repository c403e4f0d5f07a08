// The recent design outputs column: which batches it lists for the current view, and the
// texts of its cards and of an opened card's shots.
import type { WorkNav } from "../rules/nav";

export type PanelMode = "project" | "no-project" | "library" | "poster" | "design";
export type Scope = "ecommerce" | "set" | "tryon" | "free" | "poster";

export const RECENT_LIMIT = 50;
export const FINISHED_SHOWN = 8;
export const RELOAD_MS = 2000;
export const MENU_WIDTH = 200;
export const MENU_ROW = 30;

export interface OutputCard {
  jobId: string;
  productName?: string | null;
  createdAt?: string | null;
  status: string;
  total?: number;
  okCount?: number;
  failCount?: number;
  keptCount?: number;
  hasSet?: boolean;
  thumbPath?: string | null;
}

export interface DetailItem {
  id: string;
  status: string;
  absPath?: string | null;
  pendingPath?: string | null;
  templateName?: string | null;
  templateId?: string | null;
  shotIndex?: number;
  prompt?: string | null;
}
export interface OutputDetail {
  kind?: string;
  vars?: unknown;
  items?: DetailItem[];
  templateIds?: string[];
  productAssetId?: string | null;
  productAssetPath?: string | null;
  productName?: string | null;
  styleId?: string | null;
  category?: string | null;
  folderRel?: string | null;
  folderAbs?: string | null;
  total?: number;
  failCount?: number;
}

export function rightPanelMode(nav: Pick<WorkNav, "open" | "designNode">, hasProject: boolean): PanelMode {
  if (nav.open === "video") return hasProject ? "project" : "no-project";
  if (nav.open === "materials") return "library";
  return nav.designNode === "design-poster" ? "poster" : "design";
}

const SCOPES: Record<string, Scope> = {
  "design-ec": "ecommerce",
  "design-set": "set",
  "design-tryon": "tryon",
  "design-free": "free",
  "design-poster": "poster",
};
export const scopeOf = (node: string | null | undefined): Scope | null => (node ? (SCOPES[node] ?? null) : null);
export const panelScope = (mode: PanelMode, node: string | null | undefined): Scope | null =>
  mode === "poster" ? "poster" : mode === "design" ? scopeOf(node) : null;

const SCOPE_LABELS: Record<Scope, string> = {
  ecommerce: "电商图",
  set: "营销套图",
  tryon: "模特试穿",
  free: "自由生图",
  poster: "海报",
};
export const scopeLabel = (s: Scope | null | undefined) => (s ? (SCOPE_LABELS[s] ?? "") : "");

export const isRunning = (c: Pick<OutputCard, "status">) => c.status === "queued" || c.status === "running";
export const cardTitle = (c: Pick<OutputCard, "productName">) =>
  (typeof c.productName === "string" && c.productName.trim()) || "未命名批次";

const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? Math.max(0, Math.floor(v)) : 0);

export function relativeTimeLabel(text: string | null | undefined, now: number): string {
  const t = typeof text === "string" ? Date.parse(text) : NaN;
  if (!Number.isFinite(t)) return "—";
  const diff = now - t;
  if (diff < 60_000) return "刚刚";
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)} 小时前`;
  if (diff < 30 * 86_400_000) return `${Math.floor(diff / 86_400_000)} 天前`;
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})/.exec(String(text));
  return m ? `${Number(m[2])} 月 ${Number(m[3])} 日` : "—";
}

export function cardMeta(c: OutputCard): string {
  const total = count(c.total);
  if (total === 0) return "0 张";
  return count(c.failCount) > 0 ? `${total} 张 · 成功 ${count(c.okCount)}` : `${total} 张`;
}

export const cardKeepLabel = (c: OutputCard) =>
  c.hasSet || count(c.keptCount) > 0 ? `已保留 ${count(c.keptCount)}` : "未保留 · 72h 后清理";

export function sortCards(cards: OutputCard[]): OutputCard[] {
  const time = (c: OutputCard) => {
    const t = Date.parse(String(c.createdAt ?? ""));
    return Number.isFinite(t) ? t : null;
  };
  return [...cards].sort((a, b) => {
    const ta = time(a);
    const tb = time(b);
    if (ta !== tb) {
      if (ta === null) return 1;
      if (tb === null) return -1;
      return tb - ta;
    }
    return a.jobId < b.jobId ? 1 : a.jobId > b.jobId ? -1 : 0;
  });
}

export function splitCards(cards: OutputCard[]) {
  const sorted = sortCards(cards);
  return { running: sorted.filter(isRunning), finished: sorted.filter((c) => !isRunning(c)) };
}

export function progressOf(c: OutputCard) {
  const total = count(c.total);
  const done = Math.min(total, count(c.okCount) + count(c.failCount));
  const percent = total ? Math.round((done / total) * 100) : 0;
  return { done, total, percent, label: `${done}/${total} · ${percent}%` };
}

export const shouldSeeAll = (finished: number) => finished > FINISHED_SHOWN;
export const seeAllLabel = (n: number) => `看全部 ${n} 条`;
export const collapseLabel = () => `只看最近 ${FINISHED_SHOWN} 条`;
export const visibleCards = (finished: OutputCard[], all: boolean) =>
  all ? finished : finished.slice(0, FINISHED_SHOWN);

export interface Shot {
  path: string;
  label: string;
}
export function outputShots(
  detail: OutputDetail | null | undefined,
  card: Pick<OutputCard, "thumbPath"> | null | undefined,
): Shot[] {
  const seen = new Set<string>();
  const out: Shot[] = [];
  for (const i of detail?.items ?? []) {
    if (i?.status !== "ok") continue;
    const path = (i.absPath && String(i.absPath)) || (i.pendingPath && String(i.pendingPath)) || "";
    if (!path || seen.has(path)) continue;
    seen.add(path);
    const name = (i.templateName && i.templateName.trim()) || (i.templateId && i.templateId.trim()) || "成品";
    out.push({ path, label: `${name} · 第 ${count(i.shotIndex) + 1} 张` });
  }
  if (!out.length && card?.thumbPath) out.push({ path: card.thumbPath, label: "缩略图" });
  return out;
}

export function failLine(detail: OutputDetail | null | undefined, card: OutputCard | null | undefined): string | null {
  const n = typeof detail?.failCount === "number" ? count(detail.failCount) : count(card?.failCount);
  return n > 0 ? `失败 ${n} 张` : null;
}

export const canExpandCard = (c: OutputCard) => !isRunning(c);
export function toggleExpanded(openId: string | null, c: OutputCard): string | null {
  if (!canExpandCard(c)) return null;
  return openId === c.jobId ? null : c.jobId;
}
export const clampShotIndex = (i: number, n: number) => (n <= 0 ? 0 : Math.min(Math.max(Math.trunc(i) || 0, 0), n - 1));

export const loadFailedText = (reason?: string | null) => `读不到记录（${(reason && reason.trim()) || "未知原因"}）`;
export const remakeLoadFailed = (reason?: string | null) =>
  `核对参数失败（${(reason && reason.trim()) || "未知原因"}），再点一次重试`;

export function panelEmptyText(mode: PanelMode): string {
  if (mode === "no-project") return "先在左栏选一个视频项目。";
  if (mode === "poster") return "还没有海报成品。在中间做好后点「开始生成」。";
  if (mode === "library") return "这里不列成品：素材和角色是原料与配置，成品在设计里。";
  return "这个分类还没有成品。在中间做好后点「开始生成」。";
}

// The card menu sits at the pointer, kept inside the window with a margin and room for its rows.
export function menuPosition(x: number, y: number, winW: number, winH: number, rows = 3, margin = 8) {
  const h = rows * MENU_ROW;
  return {
    left: Math.max(margin, Math.min(x, winW - MENU_WIDTH - margin)),
    top: Math.max(margin, Math.min(y, winH - h - margin)),
  };
}
