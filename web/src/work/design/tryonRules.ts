// The try-on pane's rules: who may stand in as the person, what blocks a start, the
// image cap per job and the summary lines.
import { formatBytes } from "../viewer/rules";
import { templateShots } from "./rules";

export const TRYON_IMAGE_LIMIT = 24;
export const NO_PORTRAIT = "这个角色还没有人物图";
export const KEEP_HINT = "保留前请逐张检查：人的长相与体型有没有变、商品的颜色材质与标识有没有变";
export type PersonSource = "character" | "asset";
export const PERSON_SOURCES: { key: PersonSource; label: string }[] = [
  { key: "character", label: "从角色选" },
  { key: "asset", label: "从素材选" },
];

export interface Character {
  id: string;
  name: string;
  status?: string;
  missing?: string[];
  portrait?: { id?: string; absPath?: string; bytes?: number } | null;
}

export interface ShotTemplate {
  id: string;
  shots?: unknown[];
  slots?: unknown[];
}

export function tryonRoleBlockedReason(
  c: Pick<Character, "status" | "missing" | "portrait"> | null | undefined,
): string | null {
  if (!c) return null;
  if ("portrait" in c && c.portrait !== undefined) {
    const p = c.portrait;
    const empty = !p || typeof p !== "object" || (!String(p.id ?? "").trim() && !String(p.absPath ?? "").trim());
    return empty ? NO_PORTRAIT : null;
  }
  if (c.status === "complete") return null;
  const missing = Array.isArray(c.missing) ? c.missing : [];
  return missing.length === 0 || missing.includes("人物图") ? NO_PORTRAIT : null;
}

export function tryonStartBlocked(s: {
  source: PersonSource;
  character: Character | null | undefined;
  personAsset: unknown;
  product: unknown;
  selectedIds: string[];
}): string | null {
  const need: string[] = [];
  if (s.source === "character" && !s.character) need.push("角色");
  if (s.source === "asset" && !s.personAsset) need.push("人物图");
  if (!s.product) need.push("商品图");
  if (need.length) return `先选：${need.join("、")}`;
  if (s.source === "character" && s.character) {
    const r = tryonRoleBlockedReason(s.character);
    if (r) return r;
  }
  if (!s.selectedIds.length) return "先勾一条试穿模板";
  return null;
}

export function tryonTotalImages(ids: string[], templates: ShotTemplate[]): number {
  return ids.reduce((sum, id) => sum + templateShots(templates.find((t) => t.id === id)), 0);
}

export function tryonSummary(templateCount: number, images: number): string {
  const n = Math.max(0, Math.floor(images) || 0);
  const r = n === 0 ? "0 秒" : `${Math.ceil(n / 3) * 10}~${n * 10} 秒`;
  return `已选 ${templateCount} 个模板 · 共 ${n} 张 · 估算耗时 ${r}`;
}

export function tryonSelectBlockReason(ids: string[], t: ShotTemplate, templates: ShotTemplate[]): string | null {
  if (ids.includes(t.id)) return null;
  const total = tryonTotalImages(ids, templates) + templateShots(t);
  return total > TRYON_IMAGE_LIMIT ? `单次最多 ${TRYON_IMAGE_LIMIT} 张，再加这条会到 ${total} 张` : null;
}

export function tryonPersonLine(
  source: PersonSource,
  characterName: string | null | undefined,
  pictureName: string | null | undefined,
): string {
  if (source === "character") return characterName ? `本次人物：角色「${characterName}」` : "本次人物：还没选角色";
  return pictureName ? `本次人物：素材图「${pictureName}」` : "本次人物：还没选人物图";
}

export function assetMeta(
  a: { width?: number | null; height?: number | null; bytes?: number | null } | null | undefined,
): string {
  if (!a) return "";
  const bytes = typeof a.bytes === "number" && Number.isFinite(a.bytes) && a.bytes > 0 ? a.bytes : 0;
  return `${a.width && a.height ? `${a.width}×${a.height}` : "尺寸未知"} · ${formatBytes(bytes)}`;
}

export const characterStatusWord = (status: unknown) => (status === "complete" ? "完整" : "未完整");
