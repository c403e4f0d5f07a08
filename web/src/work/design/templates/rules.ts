// The template library's rules: card texts, broken-template placeholders, the strip fit,
// category tabs, search, the pick in the dialog and example-picture addresses.
import { shellInternals } from "../../../shell/shell";
import { safeBase } from "../../../lib/safeAddress";
import { cardRowFit } from "../../styles/rules";
import { templateShots, type DesignTemplate } from "../rules";

export { cardRowFit };

export interface TemplateCheck {
  id?: string;
  ok?: boolean;
  name?: string;
  category?: string;
  errors?: { field?: string; message?: string }[];
}

const CATEGORY_LABELS: Record<string, string> = {
  ec: "电商",
  tryon: "试穿",
  set: "套图",
  poster: "海报",
  style: "风格",
};
export const templateCategoryLabel = (key: string) => CATEGORY_LABELS[key] ?? key;

export const BROKEN_DESCRIPTION = "模板配置有误：具体原因在卡片上标出";
// Templates that carry no example picture of their own.
const NO_EXAMPLE = new Set(["poster-course-9x16"]);

export function templateSizesText(t: DesignTemplate): string {
  const list = Array.isArray(t.shots) && t.shots.length ? t.shots : Array.isArray(t.slots) ? t.slots : [];
  const sizes: string[] = [];
  for (const s of list) {
    const size = typeof s?.size === "string" ? s.size.trim() : "";
    if (size && !sizes.includes(size)) sizes.push(size);
  }
  return sizes.join(" / ");
}

export function templateCardMeta(t: DesignTemplate): string {
  const sizes = templateSizesText(t);
  return sizes ? `${templateShots(t)} 张 · ${sizes}` : `${templateShots(t)} 张`;
}

export function templateValidationReason(check: TemplateCheck): string {
  const errors = Array.isArray(check.errors) ? check.errors : [];
  if (!errors.length) return "⚠ 模板配置有误（体检没有给出原因）";
  const first = errors[0] ?? {};
  const message = first.message ?? "";
  const head = first.field ? `${first.field}：${message}` : message;
  return `⚠ ${head}${errors.length > 1 ? `（另有 ${errors.length - 1} 处）` : ""}`;
}

export function templateInvalidReasons(checks: TemplateCheck[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const c of checks) if (c && c.ok === false && c.id) out[c.id] = templateValidationReason(c);
  return out;
}

export function mergeInvalidTemplates(
  templates: DesignTemplate[],
  checks: TemplateCheck[],
  category?: string | null,
): DesignTemplate[] {
  const out = [...templates];
  const ids = new Set(out.map((t) => t.id));
  for (const c of checks) {
    if (!c || c.ok !== false || !c.id || ids.has(c.id)) continue;
    ids.add(c.id);
    out.push({
      id: c.id,
      name: (typeof c.name === "string" && c.name.trim()) || c.id,
      category: c.category || category || "ec",
      description: BROKEN_DESCRIPTION,
      shots: [],
      vars: [],
      builtin: false,
      author: "?",
      version: 0,
    });
  }
  return out;
}

export const templateRowFit = (width: number, count: number) => cardRowFit(width, count, 150);

export function templateRowItems(templates: DesignTemplate[], selected: string[]): DesignTemplate[] {
  const first: DesignTemplate[] = [];
  for (const id of selected) {
    const t = templates.find((x) => x.id === id);
    if (t && !first.includes(t)) first.push(t);
  }
  return [...first, ...templates.filter((t) => !first.includes(t))];
}

export interface CategoryTab {
  key: string;
  label: string;
  count: number;
}
export function templateCategoryTabs(templates: DesignTemplate[]): CategoryTab[] {
  const tabs: CategoryTab[] = [];
  for (const t of templates) {
    const key = typeof t.category === "string" ? t.category.trim() : "";
    if (!key) continue;
    const tab = tabs.find((x) => x.key === key);
    if (tab) tab.count++;
    else tabs.push({ key, label: templateCategoryLabel(key), count: 1 });
  }
  return tabs.length > 1 ? [{ key: "all", label: "全部", count: templates.length }, ...tabs] : tabs;
}

export function searchTemplates(templates: DesignTemplate[], query: string): DesignTemplate[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...templates];
  return templates.filter(
    (t) =>
      String(t.name ?? "")
        .toLowerCase()
        .includes(q) || String(t.id).toLowerCase().includes(q),
  );
}

export function filterTemplates(templates: DesignTemplate[], tab: string, query: string): DesignTemplate[] {
  const inTab =
    !tab || tab === "all"
      ? templates
      : templates.filter((t) => (typeof t.category === "string" ? t.category.trim() : "") === tab);
  return searchTemplates(inTab, query);
}

export function togglePickSelection(ids: string[], id: string, limit = 24): { ids: string[]; blocked: string | null } {
  if (ids.includes(id)) return { ids: ids.filter((x) => x !== id), blocked: null };
  const cap = Number.isFinite(limit) ? Math.max(0, Math.floor(limit)) : 0;
  if (ids.length >= cap) return { ids, blocked: `最多选 ${cap} 个` };
  return { ids: [...ids, id], blocked: null };
}
export const pickCountText = (n: number, limit: number) => `已选 ${n} / 上限 ${limit}`;

// The example pictures' base: what the shell handed the page (https, or plain http on
// loopback only), else the built-in host.
export const BUILT_IN_PREVIEW_BASE = "https://preview.ostrel.app";
export const acceptablePreviewBase = safeBase;
export function templatePreviewBase(): string {
  return (
    acceptablePreviewBase((shellInternals() as { previewBase?: unknown } | undefined)?.previewBase) ??
    BUILT_IN_PREVIEW_BASE
  );
}

export function resolveTemplatePreviewUrl(t: DesignTemplate, base: string = templatePreviewBase()): string | null {
  const own = typeof t.preview_url === "string" ? t.preview_url.trim() : "";
  if (own) return own;
  if (NO_EXAMPLE.has(t.id)) return null;
  return `${base}/templates/previews/${encodeURIComponent(t.id)}.jpg`;
}

// Page-wide: a template id -> the address that failed to load; never asked for again.
const failedPreviews = new Map<string, string>();
export const previewFailed = (templateId: string, url: string) => failedPreviews.get(templateId) === url;
export const recordPreviewFailure = (templateId: string, url: string) => void failedPreviews.set(templateId, url);
export const forgetPreviewFailuresForTests = () => failedPreviews.clear();

// The picture a card shows now: none for no address or one that already failed.
export function templateThumbUrl(t: DesignTemplate, base?: string): string | null {
  const url = resolveTemplatePreviewUrl(t, base);
  return url && !previewFailed(t.id, url) ? url : null;
}
