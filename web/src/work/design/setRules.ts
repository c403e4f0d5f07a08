// The marketing set pane's rules: copy modes per shot, the plan estimate, the painting
// warnings, and the texts of browsing a kept set.
import type { Asset } from "../client";
import { formatBytes } from "../viewer/rules";

export type CopyMode = "overlay" | "painted" | "both";
export const COPY_MODES: { key: CopyMode; label: string }[] = [
  { key: "overlay", label: "文字留白" },
  { key: "painted", label: "直接画在图上" },
  { key: "both", label: "两种各出一张" },
];
export const SPEC_REASON = "参数表格没法画准，请用留白后叠字";
export const PAINT_WARNING = "直接画字可能出错字、多出英文装饰或假品牌名，请逐张检查";
export const EMPTY_SCENE_HINT = "场景留空：场景镜头只出一张，「场景为」那句会被整句删掉";
export const SET_NAME_MAX = 40;
export const REMOVE_TIP = "从本套移除（不会删除素材）";
export const NOTHING_TO_EXPORT = "本套没有可导出的图";

export interface SetSlot {
  title?: string;
  role?: string;
  size?: string;
  copy?: string;
  recommend?: string;
}
export interface SetTemplate {
  id: string;
  name?: string;
  category?: string;
  slots?: SetSlot[];
  scenes?: string[];
  [k: string]: unknown;
}
export type Overrides = Record<string, string>;

export const isCopyMode = (v: unknown): v is CopyMode => v === "overlay" || v === "painted" || v === "both";

export const designSetSlots = (t: SetTemplate | null | undefined): SetSlot[] =>
  Array.isArray(t?.slots) ? t!.slots!.filter((s) => s && typeof s === "object") : [];
export const designSetScenes = (t: SetTemplate | null | undefined): string[] =>
  Array.isArray(t?.scenes) ? t!.scenes!.filter((s): s is string => typeof s === "string" && s.trim() !== "") : [];
export const designSetSlotCopy = (slot: SetSlot): "required" | "none" =>
  slot.copy === "required" ? "required" : "none";
export const designSetSlotRecommend = (slot: SetSlot): CopyMode =>
  isCopyMode(slot.recommend) ? slot.recommend : "overlay";
export const designSetPaintedBlockReason = (slot: SetSlot): string | null =>
  slot.role === "spec" ? SPEC_REASON : null;
export const designSetDefaultMode = (slot: SetSlot): CopyMode =>
  designSetPaintedBlockReason(slot) ? "overlay" : designSetSlotRecommend(slot);

const roleOf = (slot: SetSlot) => String(slot.role ?? "");

export function designSetModeOf(t: SetTemplate | null | undefined, role: string, overrides: Overrides): CopyMode {
  const slot = designSetSlots(t).find((s) => roleOf(s) === role);
  const override = isCopyMode(overrides[role]) ? (overrides[role] as CopyMode) : null;
  if (!slot) return override ?? "overlay";
  if (override) return designSetPaintedBlockReason(slot) && override !== "overlay" ? "overlay" : override;
  return designSetDefaultMode(slot);
}

export function designSetCopyModes(t: SetTemplate | null | undefined, overrides: Overrides): Record<string, CopyMode> {
  const out: Record<string, CopyMode> = {};
  for (const s of designSetSlots(t)) out[roleOf(s)] = designSetModeOf(t, roleOf(s), overrides);
  return out;
}

export function designSetSlotImages(
  _t: SetTemplate | null | undefined,
  role: string,
  mode: string,
  sceneCount: number,
): number {
  const shots = role === "scene" ? Math.max(1, Math.floor(sceneCount) || 0) : 1;
  return shots * (mode === "both" ? 2 : 1);
}

export function designSetPlan(t: SetTemplate | null | undefined, scenes: string[], overrides: Overrides) {
  const n = scenes.length;
  let shots = 0;
  let images = 0;
  for (const s of designSetSlots(t)) {
    const role = roleOf(s);
    shots += role === "scene" ? Math.max(1, n) : 1;
    images += designSetSlotImages(t, role, designSetModeOf(t, role, overrides), n);
  }
  const minSec = images === 0 ? 0 : Math.ceil(images / 3) * 10;
  const maxSec = images * 10;
  const r = images === 0 ? "0 秒" : `${minSec}~${maxSec} 秒`;
  return { shots, images, minSec, maxSec, label: `已选 ${shots} 个镜头 · 共 ${images} 张 · 估算耗时 ${r}` };
}

export function designSetPaintWarnings(t: SetTemplate | null | undefined, overrides: Overrides): string[] {
  return designSetSlots(t)
    .filter((s) => designSetSlotCopy(s) === "required" && designSetSlotRecommend(s) === "overlay")
    .filter((s) => {
      const m = designSetModeOf(t, roleOf(s), overrides);
      return m === "painted" || m === "both";
    })
    .map((s) => String(s.title ?? ""));
}

export const designSetTemplates = <T extends SetTemplate>(list: T[]): T[] =>
  (Array.isArray(list) ? list : []).filter((t) => t?.category === "set" && designSetSlots(t).length > 0);

export function initialCopyOverrides(stored: unknown): Overrides {
  const out: Overrides = {};
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return out;
  for (const [k, v] of Object.entries(stored as Record<string, unknown>)) if (isCopyMode(v)) out[k] = v;
  return out;
}

// "全部镜头：" replaces every override; shots that cannot be painted stay on text space.
export function designSetAllModes(t: SetTemplate | null | undefined, mode: CopyMode): Overrides {
  const out: Overrides = {};
  for (const s of designSetSlots(t))
    out[roleOf(s)] = designSetPaintedBlockReason(s) && mode !== "overlay" ? "overlay" : mode;
  return out;
}
export const designSetAllPressed = (t: SetTemplate | null | undefined, overrides: Overrides, mode: CopyMode) => {
  const slots = designSetSlots(t);
  return slots.length > 0 && slots.every((s) => designSetModeOf(t, roleOf(s), overrides) === mode);
};

export const designSetSceneHint = (n: number) => (n === 0 ? EMPTY_SCENE_HINT : `场景镜头按所选 ${n} 个场景各出一张`);

// The product card's size line: "{w}×{h} · {bytes}".
export function productMeta(
  a: { width?: number | null; height?: number | null; bytes?: number | null } | null | undefined,
): string {
  if (!a) return "";
  const size = a.width && a.height ? `${a.width}×${a.height}` : "尺寸未知";
  return `${size} · ${formatBytes(Number.isFinite(a.bytes as number) && (a.bytes as number) > 0 ? (a.bytes as number) : 0)}`;
}

// browsing a kept set

export interface SetItem {
  itemId: string;
  seq: number;
  title: string;
  width?: number | null;
  height?: number | null;
  bytes?: number | null;
  absPath: string;
  assetId?: string | null;
  fileName?: string;
  missing?: boolean;
  removed?: boolean;
}
export interface SetPage {
  setId: string;
  productName?: string;
  templateName?: string;
  keptCount?: number;
  createdAt?: string;
  items: SetItem[];
}

export function setBytes(bytes: unknown): string {
  const n = typeof bytes === "number" && Number.isFinite(bytes) && bytes >= 0 ? bytes : 0;
  if (n < 1024) return `${n}B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)}KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)}MB`;
  return `${(n / 1024 ** 3).toFixed(2)}GB`;
}

export function setItemCaption(i: SetItem): string {
  const seq = String(Math.max(0, Math.trunc(Number(i.seq) || 0))).padStart(2, "0");
  const size = i.width && i.height ? `${i.width}×${i.height}` : "尺寸未知";
  return `${seq} ${i.title ?? ""} · ${size} · ${setBytes(i.bytes)}` + (i.missing ? " · 文件不见了" : "");
}

export function setTimeLine(text: unknown): string {
  const s = typeof text === "string" ? text : "";
  return s.length < 16 ? "" : s.slice(0, 16).replace("T", " ");
}

export function setBrowseTitleLine(p: SetPage): string {
  const parts: string[] = [];
  if (p.productName?.trim()) parts.push(p.productName.trim());
  if (p.templateName?.trim()) parts.push(p.templateName.trim());
  parts.push(`${Number(p.keptCount) || 0} 张`);
  const t = setTimeLine(p.createdAt);
  if (t) parts.push(t);
  return parts.join(" · ");
}

export const visibleSetItems = (items: SetItem[]) => items.filter((i) => !i.removed);
export const exportableSetItems = (items: SetItem[]) => items.filter((i) => !i.removed && !i.missing);

export function setBrowseBarLine(items: SetItem[]): string {
  const list = exportableSetItems(items);
  const total = list.reduce(
    (sum, i) => sum + (typeof i.bytes === "number" && Number.isFinite(i.bytes) && i.bytes > 0 ? i.bytes : 0),
    0,
  );
  return `整套 ${list.length} 张 · ${setBytes(total)}`;
}

export function rowOf(i: SetItem): Asset & { source: string } {
  return {
    id: i.assetId ? i.assetId : `set-${i.itemId}`,
    category: "prop",
    folder: "",
    name: i.title ?? "",
    storedName: i.fileName ?? "",
    relPath: "",
    absPath: i.absPath,
    bytes: typeof i.bytes === "number" ? i.bytes : 0,
    width: i.width ?? null,
    height: i.height ?? null,
    mediaKind: "image",
    source: "generated",
  };
}
