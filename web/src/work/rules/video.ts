// Video projects: format texts, the default name, brief limits, action-row tiers, the
// video model chosen by probing (cached five minutes) and the production route.
import type { ProjectRef } from "../client";
export const isPortrait = (format: unknown) => format === "portrait";
export const formatLabel = (format: unknown) => (isPortrait(format) ? "竖" : "横");
export const formatName = (format: unknown) => (isPortrait(format) ? "竖版" : "横版");
export const formatAspect = (format: unknown) => (isPortrait(format) ? "9:16" : "16:9");

export const BRIEF_MAX = 500;
export const briefCountText = (n: number) => `${n} / ${BRIEF_MAX}`;
export const clampBriefHeight = (h: number, max: number) => Math.max(96, Math.min(max, h));

export type Tier = "a" | "b" | "c";
export const tierForWidth = (w: number): Tier => (w >= 700 ? "a" : w >= 560 ? "b" : "c");
const TIERS = {
  a: { add: 220, route: 160, assignee: 220, send: 140, gap: 10, addLabel: "＋ 添加参考素材" },
  b: { add: 128, route: 104, assignee: 136, send: 104, gap: 8, addLabel: "＋ 参考素材" },
  c: { add: 90, route: 92, assignee: 106, send: 88, gap: 6, addLabel: "＋ 素材" },
};
export const controlLabels = (tier: Tier) => ({ ...TIERS[tier], sendLabel: "派单开工" });

const pad = (n: number) => String(n).padStart(2, "0");
export function defaultProjectName(date: Date, names: string[]): string {
  const base = `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}-视频`;
  const taken = new Set(names);
  if (!taken.has(base)) return base;
  for (let i = 2; ; i++) if (!taken.has(`${base}-${i}`)) return `${base}-${i}`;
}

// Video models
export interface ModelEntry {
  provider: string;
  model: string;
  isDefault?: boolean;
}
export interface PickCache {
  provider: string;
  model: string;
  pickedAt: number;
  fingerprint: string;
  reason: string;
}
export interface PickResult {
  ok: boolean;
  picked: { provider: string; model: string } | null;
  source: "cache" | "probe" | "none";
  reason: string;
  tried: { provider: string; model: string; ok: boolean; error?: string }[];
  cache: PickCache | null;
}
export const PICK_TTL_MS = 300_000;

export const modelKey = (e: { provider: string; model: string }) => `${e.provider}/${e.model}`;
export const isSameModel = (
  a: { provider: string; model: string } | null | undefined,
  b: { provider: string; model: string } | null | undefined,
) => Boolean(a && b && a.provider === b.provider && a.model === b.model);

export function usableModels(entries: unknown): ModelEntry[] {
  const list = Array.isArray(entries) ? entries : [];
  const out: ModelEntry[] = [];
  for (const e of list) {
    const provider = typeof e?.provider === "string" ? e.provider.trim() : "";
    const model = typeof e?.model === "string" ? e.model.trim() : "";
    if (!provider || !model) continue;
    out.push({ provider, model, isDefault: typeof e.isDefault === "boolean" ? e.isDefault : out.length === 0 });
  }
  return out;
}

export function configFingerprint(entries: ModelEntry[]): string {
  return entries
    .map((e) => `${String(e.provider ?? "").trim()}/${String(e.model ?? "").trim()}`)
    .filter((k) => k !== "/")
    .join("|");
}

export async function pickModel(
  entries: unknown,
  {
    probe,
    cache,
    now,
    ttlMs = PICK_TTL_MS,
  }: { probe: (e: ModelEntry) => Promise<boolean>; cache?: PickCache | null; now: number; ttlMs?: number },
): Promise<PickResult> {
  const usable = usableModels(entries);
  if (!usable.length)
    return { ok: false, picked: null, source: "none", reason: "没有配置视频模型", tried: [], cache: null };
  const fingerprint = configFingerprint(usable);
  if (cache) {
    const age = now - cache.pickedAt;
    if (age >= 0 && age < ttlMs && cache.fingerprint === fingerprint && usable.some((e) => isSameModel(e, cache))) {
      return {
        ok: true,
        picked: { provider: cache.provider, model: cache.model },
        source: "cache",
        reason: `缓存命中：${Math.round(age / 1000)} 秒前探测过 ${modelKey(cache)}，配置未变`,
        tried: [],
        cache,
      };
    }
  }
  const tried: PickResult["tried"] = [];
  for (const e of usable) {
    let ok = false;
    let error: string | undefined;
    try {
      ok = Boolean(await probe(e));
    } catch (err) {
      ok = false;
      error =
        err instanceof Error
          ? err.message
          : typeof err === "string"
            ? err
            : String((err as { message?: unknown } | null)?.message ?? err);
    }
    tried.push(
      error === undefined
        ? { provider: e.provider, model: e.model, ok }
        : { provider: e.provider, model: e.model, ok, error },
    );
    if (ok) {
      const k = tried.length - 1;
      const reason =
        k === 0
          ? `按顺序探测：${modelKey(e)} 可用（默认模型直接用）`
          : `按顺序探测：前 ${k} 个不可用，${modelKey(e)} 可用`;
      return {
        ok: true,
        picked: { provider: e.provider, model: e.model },
        source: "probe",
        reason,
        tried,
        cache: { provider: e.provider, model: e.model, pickedAt: now, fingerprint, reason },
      };
    }
  }
  const list = tried
    .map((t) => (t.error !== undefined ? `${modelKey(t)}（${t.error}）` : `${modelKey(t)} 不可用`))
    .join("；");
  return {
    ok: false,
    picked: null,
    source: "none",
    reason: `全部 ${tried.length} 个视频模型都不可用：${list}`,
    tried,
    cache: null,
  };
}

let pageCache: PickCache | null = null;
export async function pickWithCache(
  entries: unknown,
  probe: (e: ModelEntry) => Promise<boolean>,
  now: number,
): Promise<PickResult> {
  const r = await pickModel(entries, { probe, cache: pageCache, now });
  if (r.source === "probe" && r.cache) pageCache = r.cache;
  return r;
}
export function forgetPickCacheForTests() {
  pageCache = null;
}

// Routes
export type Route = "video" | "code" | "mixed";
export const ROUTE_LABELS: Record<Route, string> = { video: "视频模型", code: "代码动画", mixed: "混合" };
export const AUTO_ROUTE_LABEL = "自动（按需求判断）";
export const NO_VIDEO_MODEL_TEXT = "还没有配置视频模型。去 设置 → 模型配置 → 视频配置 添加";
export const CODE_WORDS = [
  "演示",
  "教程",
  "界面",
  "数据",
  "图表",
  "流程",
  "原理",
  "步骤",
  "财报",
  "参数对比",
  "功能",
  "文字动画",
  "字幕动画",
];
export const VIDEO_WORDS = [
  "人物",
  "真人",
  "模特",
  "实拍",
  "场景",
  "情绪",
  "故事",
  "短剧",
  "口播",
  "试穿",
  "走秀",
  "产品",
];

export const normalizeRoute = (t: unknown): Route | "" => {
  const s = typeof t === "string" ? t.trim() : "";
  return s === "video" || s === "code" || s === "mixed" ? s : "";
};
export const hitsOf = (text: string, words: string[]) => words.filter((w) => String(text ?? "").includes(w));

export interface Detection {
  route: Route;
  hits: { code: string[]; video: string[] };
}
export function detectRoute({ description, refs }: { description: string; refs?: ProjectRef[] }): Detection {
  const code = hitsOf(description, CODE_WORDS);
  const video = hitsOf(description, VIDEO_WORDS);
  const list = Array.isArray(refs) ? refs : [];
  if (list.some((r) => r?.kind === "character") && !video.includes("人物")) video.push("人物（参考素材里有角色）");
  if (list.some((r) => r?.kind === "asset" && r?.mediaKind === "video") && !video.includes("实拍"))
    video.push("实拍（参考素材里有视频）");
  const route: Route = code.length && video.length ? "mixed" : code.length ? "code" : "video";
  return { route, hits: { code, video } };
}

const quote = (hits: string[]) => hits.map((h) => `「${h}」`).join("");
export function autoReason(route: Route, hits: Detection["hits"]): string {
  if (route === "code")
    return `需求里有${quote(hits.code)}这类要逐字准确的内容，视频模型只能写对 2~6 个字的短标题，长句、表格、界面文字会出错。`;
  if (route === "mixed")
    return `需求里既有要逐字准确的${quote(hits.code)}，又有${quote(hits.video)}这类要实拍/视频质感的镜头，合在一起做必然有一头做不好。`;
  if (hits.video.length) return `需求里是${quote(hits.video)}这一路，视频模型直接出片最快。`;
  return "需求里没有明显偏代码或偏实拍的字眼，默认走视频模型（出片快）。";
}
export function userReason(route: Route, d: Detection): string {
  const label = ROUTE_LABELS[route];
  if (d.route === route)
    return `你在项目里选了「${label}」，自动判断也是这一条（${autoReason(d.route, d.hits).replace(/。$/, "")}）。`;
  return `你在项目里选了「${label}」（自动判断原本会选「${ROUTE_LABELS[d.route]}」，按你的选择走）。`;
}
export function resolveRoute({
  description,
  refs,
  explicit,
}: {
  description: string;
  refs?: ProjectRef[];
  explicit?: unknown;
}) {
  const d = detectRoute({ description, refs });
  const chosen = normalizeRoute(explicit);
  if (chosen) return { route: chosen, source: "user" as const, reason: userReason(chosen, d), hits: d.hits };
  return { route: d.route, source: "auto" as const, reason: autoReason(d.route, d.hits), hits: d.hits };
}

export type RouteValue =
  { kind: "auto" } | { kind: "route"; route: Route } | { kind: "model"; provider: string; model: string };
export const encodeModel = (provider: string, model: string) => `model:${provider}/${model}`;
export function decodeRouteValue(value: unknown): RouteValue {
  const v = typeof value === "string" ? value.trim() : "";
  if (v.startsWith("model:")) {
    const rest = v.slice(6);
    const slash = rest.indexOf("/");
    if (slash > 0 && slash < rest.length - 1)
      return { kind: "model", provider: rest.slice(0, slash), model: rest.slice(slash + 1) };
    return { kind: "auto" };
  }
  const r = normalizeRoute(v);
  return r ? { kind: "route", route: r } : { kind: "auto" };
}
export function routeValueOf(p: {
  modelProvider?: string | null;
  modelName?: string | null;
  renderRoute?: string | null;
}): string {
  const provider = String(p.modelProvider ?? "").trim();
  const name = String(p.modelName ?? "").trim();
  if (provider && name) return `model:${provider}/${name}`;
  return normalizeRoute(p.renderRoute);
}
export function routePatch(value: string) {
  const d = decodeRouteValue(value);
  if (d.kind === "model") return { renderRoute: "video", modelProvider: d.provider, modelName: d.model };
  if (d.kind === "route") return { renderRoute: d.route, modelProvider: "", modelName: "" };
  return { renderRoute: "", modelProvider: "", modelName: "" };
}
export function shortModelName(name: string): string {
  let s = String(name ?? "").trim();
  const stripped = s.replace(/^minimax[-_]/i, "");
  if (stripped) s = stripped;
  return s.length > 8 ? s.slice(0, 7) + "…" : s;
}
export function routeFaceLabel(value: string): { text: string; title: string } {
  const d = decodeRouteValue(value);
  if (d.kind === "model")
    return { text: shortModelName(d.model), title: `制作与模型：${d.provider}/${d.model}（视频模型，已锁定）` };
  if (d.kind === "route") return { text: ROUTE_LABELS[d.route], title: `制作与模型：${ROUTE_LABELS[d.route]}` };
  return { text: "自动", title: "制作与模型：自动（按需求判断）" };
}
export interface MenuGroup {
  kind: "auto" | "video" | "none";
  title?: string;
  items: { value: string; label: string; hint?: string }[];
}
export function routeMenuGroups(entries: unknown): MenuGroup[] {
  const usable = usableModels(entries);
  const groups: MenuGroup[] = [{ kind: "auto", items: [{ value: "", label: AUTO_ROUTE_LABEL }] }];
  if (usable.length) {
    const defaultIndex = Math.max(
      0,
      usable.findIndex((e) => e.isDefault),
    );
    groups.push({
      kind: "video",
      title: "视频模型",
      items: usable.map((e, i) => ({
        value: encodeModel(e.provider, e.model),
        label: i === defaultIndex ? `${e.model}（默认）` : e.model,
        hint: e.provider,
      })),
    });
  }
  groups.push({
    kind: "none",
    title: "不用模型",
    items: [
      { value: "code", label: "代码动画", hint: "文字 / 图表 / 界面演示" },
      { value: "mixed", label: "混合", hint: "代码动画 + 视频片段" },
    ],
  });
  return groups;
}
