// Names, paths, drag payloads and refusal texts of the material library.
import { errorText } from "../client";

export const FOLDER_NAME_MAX = 60;
export const ASSET_NAME_MAX = 120;
export const MAX_DEPTH = 8;
export const DEPTH_WARNING = 5;
export const DRAG_TYPE = "application/x-ostrel-asset";

const FORBIDDEN = /[/\\:*?"<>|\u0000-\u001f\u007f]/g;

export function cleanFolderName(name: string): string {
  let s = Array.from(String(name ?? "").replace(FORBIDDEN, ""))
    .slice(0, FOLDER_NAME_MAX)
    .join("");
  s = s.trim().replace(/\.+$/, "").trim();
  return s;
}

export function folderNameError(name: string, siblings: string[]): string | null {
  const clean = cleanFolderName(name);
  if (!clean) return "文件夹要有名字";
  if (clean.startsWith(".")) return "不能以点开头（点开头的留给程序用）";
  if (siblings.includes(clean)) return "这里已经有一个同名文件夹";
  return null;
}

function runs(s: string): string[] {
  return s.match(/\d+|\D+/g) ?? [];
}
const isDigits = (r: string) => r.charCodeAt(0) >= 48 && r.charCodeAt(0) <= 57;
const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function naturalCompare(a: string, b: string): number {
  return compareNaturalKeys(naturalKey(a), naturalKey(b));
}

// A name split once into its digit and non-digit runs, for sorting many names.
export interface NaturalKey {
  text: string;
  runs: string[];
}
export const naturalKey = (text: string): NaturalKey => ({ text, runs: runs(text) });

export function compareNaturalKeys(ka: NaturalKey, kb: NaturalKey): number {
  const ra = ka.runs;
  const rb = kb.runs;
  const n = Math.min(ra.length, rb.length);
  for (let i = 0; i < n; i++) {
    const x = ra[i];
    const y = rb[i];
    const dx = isDigits(x);
    const dy = isDigits(y);
    if (dx && dy) {
      const tx = x.replace(/^0+/, "");
      const ty = y.replace(/^0+/, "");
      if (tx.length !== ty.length) return tx.length - ty.length;
      const c = cmp(tx, ty);
      if (c) return c;
    } else if (dx !== dy) {
      return dx ? -1 : 1;
    } else {
      const c = cmp(x, y);
      if (c) return c;
    }
  }
  if (ra.length !== rb.length) return ra.length - rb.length;
  return cmp(ka.text, kb.text);
}

export const relParent = (rel: string) => (rel.includes("/") ? rel.slice(0, rel.lastIndexOf("/")) : "");
export const relName = (rel: string) => (rel.includes("/") ? rel.slice(rel.lastIndexOf("/") + 1) : rel);
export const depthOf = (rel: string) => {
  const t = String(rel ?? "").replace(/^\/+|\/+$/g, "");
  return t ? t.split("/").length : 0;
};

export function dropHintText(label: string, folder: string): string {
  const segs = normDir(folder).split("/").filter(Boolean);
  return "松开导入到 " + label + (segs.length ? " › " + segs.join(" › ") : "");
}

export function mediaBadge(kind: string, width?: number | null, height?: number | null): string {
  if (kind === "image" && width && height) return `${width}×${height}`;
  if (kind === "audio") return "音频";
  if (kind === "video") return "视频";
  if (kind === "text") return "文本";
  return kind;
}

export const normDir = (dir: string) =>
  String(dir ?? "")
    .replace(/\\/g, "/")
    .split("/")
    .filter(Boolean)
    .join("/");
export const canMoveTo = (from: string, to: string) => normDir(from) !== normDir(to);
export function moveTargetLabel(label: string, folder: string): string {
  const f = normDir(folder);
  return f ? `素材/${label}/${f}/` : `素材/${label}/`;
}
export const moveNotice = (label: string, folder: string) => "已移动到 " + moveTargetLabel(label, folder);

export interface DragPayload {
  id: string;
  category: string;
  fromRel: string;
  name: string;
}

export function assetFromRel(a: { folder?: string; storedName: string }): string {
  const folder = String(a.folder ?? "").replace(/^\/+|\/+$/g, "");
  return folder ? `${folder}/${a.storedName}` : a.storedName;
}

export const encodeDragPayload = (p: DragPayload) => JSON.stringify(p);

export function decodeDragPayload(text: string | null | undefined): DragPayload | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    const ok = (x: unknown) => typeof x === "string" && x !== "";
    if (!v || typeof v !== "object" || !ok(v.id) || !ok(v.category) || !ok(v.fromRel)) return null;
    return {
      id: v.id,
      category: v.category,
      fromRel: v.fromRel,
      name: typeof v.name === "string" && v.name ? v.name : v.fromRel,
    };
  } catch {
    return null;
  }
}

export interface Refusal {
  code: string;
  message: string;
  fileName?: string;
}
export function asMoveRefusal(e: unknown): Refusal | null {
  const r = e && typeof e === "object" ? (e as { code?: unknown; message?: unknown; fileName?: string }) : null;
  if (r && typeof r.code === "string") {
    return { code: r.code, message: String(r.message ?? ""), fileName: r.fileName };
  }
  return null;
}
export const asRenameRefusal = asMoveRefusal;

export function asBoundByCharacter(
  e: unknown,
): { code: string; message: string; characters: { id?: string; name: string }[] } | null {
  const r = asMoveRefusal(e);
  const characters = r ? (e as { characters?: unknown }).characters : undefined;
  if (!r || !Array.isArray(characters)) return null;
  return { code: r.code, message: r.message, characters };
}

export function moveErrorText(e: unknown): string {
  const r = asMoveRefusal(e);
  if (!r) return errorText(e);
  switch (r.code) {
    case "name_conflict":
      return "目标文件夹里已有同名文件，请先改名";
    case "duplicate_content":
      return "目标文件夹里已经有一份内容相同的文件";
    case "too_deep":
      return r.message || "文件夹太深了";
    case "not_found":
      return `找不到这个文件：${r.message}`;
    default:
      return r.message || "移动失败";
  }
}

export function assetBaseName(name: string): string {
  const t = String(name ?? "").trim();
  const last = t.includes("/") ? t.slice(t.lastIndexOf("/") + 1) : t;
  const dot = last.lastIndexOf(".");
  return dot > 0 ? last.slice(0, dot) : last;
}

export function assetNameError(name: string): string | null {
  const t = String(name ?? "").trim();
  if (!t) return "名字不能为空";
  if (Array.from(t).length > ASSET_NAME_MAX) return `名字太长：最多 ${ASSET_NAME_MAX} 个字`;
  const base = assetBaseName(t)
    .replace(FORBIDDEN, "")
    .replace(/^\.+|\.+$/g, "");
  if (!base || base === "." || base === "..") return "名字不合法：不能只有标点，也不能是 . 或 ..";
  return null;
}

export function renameErrorText(e: unknown): string {
  const r = asRenameRefusal(e);
  if (!r) return errorText(e);
  if (r.code === "name_conflict") return `名字重复：${r.message}`;
  if (r.code === "file_missing") return `文件已丢失：${r.message}`;
  if (r.code === "invalid_name") return r.message;
  return r.message || errorText(e);
}

export interface Crumb {
  label: string;
  rel?: string;
}
export function breadcrumbs(categoryLabel: string, folder: string): Crumb[] {
  const segs = normDir(folder).split("/").filter(Boolean);
  const out: Crumb[] = [{ label: "素材" }, { label: categoryLabel, rel: "" }];
  segs.forEach((s, i) => out.push({ label: s, rel: segs.slice(0, i + 1).join("/") }));
  delete out[out.length - 1].rel;
  return out;
}

export function importNotice(r: {
  imported?: number;
  duplicates?: number;
  rejected?: number;
  items?: { status?: string; reason?: string }[];
}): string {
  const parts: string[] = [];
  if (r.imported) parts.push(`导入 ${r.imported} 个`);
  if (r.duplicates) parts.push(`${r.duplicates} 个已在素材库`);
  if (r.rejected) {
    const first = (r.items ?? []).find((i) => i?.status === "rejected");
    parts.push(`拒绝 ${r.rejected} 个：${first?.reason || "格式不支持"}`);
  }
  return parts.length ? parts.join(" · ") : "没有可导入的文件";
}

export function canCreateFolderIn(listing: { canCreateFolder?: boolean } | null, folder: string): boolean {
  if (listing && typeof listing.canCreateFolder === "boolean") return listing.canCreateFolder;
  return depthOf(folder) < MAX_DEPTH;
}

export function clampMenu(x: number, y: number, w: number, h: number) {
  return { left: Math.max(8, Math.min(x, w - 216)), top: Math.max(8, Math.min(y, h - 176)) };
}

// The root card's two ways to a root, both through the system folder dialog (the only
// chooser the native side takes a root from). The suggested one is made by the native
// side at its own place, after the user agreed, and the dialog opens in it.
export interface RootGateDeps<T> {
  confirm: (suggested: string) => Promise<boolean>;
  makeSuggested: () => Promise<string>;
  pick: (near: string) => Promise<string | null>;
  setRoot: (root: string) => Promise<T>;
}
export type RootGateOutcome<T> = { kind: "set"; settings: T } | { kind: "left" };

export async function chooseSuggestedRoot<T>(deps: RootGateDeps<T>, suggested: string): Promise<RootGateOutcome<T>> {
  if (!(await deps.confirm(suggested))) return { kind: "left" };
  return pickRoot(deps, await deps.makeSuggested());
}

export async function pickRoot<T>(deps: RootGateDeps<T>, near: string): Promise<RootGateOutcome<T>> {
  const picked = await deps.pick(near);
  if (!picked) return { kind: "left" };
  return { kind: "set", settings: await deps.setRoot(picked) };
}
