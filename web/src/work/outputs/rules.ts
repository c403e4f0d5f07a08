// The outputs panel's formatting, order and row menu.
export const INLINE_LIMIT = 12 * 1024 * 1024;
export const MENU_WIDTH = 196;
export const MENU_ROW = 30;

export interface Output {
  id: string;
  relPath: string;
  absPath: string;
  bytes?: number | null;
  durationMs?: number | null;
  width?: number | null;
  height?: number | null;
  createdAt?: string | null;
  missing?: boolean;
  sourceJobId?: string | null;
  sourceTicket?: string | null;
}

export function formatBytes(n: unknown): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "—";
  if (n < 1024) return `${n} B`;
  const kb = n / 1024;
  if (kb < 1024) return kb < 10 ? `${kb.toFixed(1)} KB` : `${Math.round(kb)} KB`;
  const mb = kb / 1024;
  if (mb < 1024) return mb < 100 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
  return `${(mb / 1024).toFixed(1)} GB`;
}

const p2 = (n: number) => String(n).padStart(2, "0");
export function formatDuration(ms: unknown): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms < 0) return "—";
  const s = Math.round(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h ? `${h}:${p2(m)}:${p2(s % 60)}` : `${m}:${p2(s % 60)}`;
}
export function shortDuration(ms: unknown): string {
  const s = Math.max(0, Math.round((typeof ms === "number" && Number.isFinite(ms) ? ms : 0) / 1000));
  return `${Math.floor(s / 60)}:${p2(s % 60)}`;
}
export const formatResolution = (w: unknown, h: unknown) =>
  typeof w === "number" && typeof h === "number" && w > 0 && h > 0 ? `${w}×${h}` : "—";
export const metaLine = (o: Output) =>
  [formatDuration(o.durationMs), formatResolution(o.width, o.height), formatBytes(o.bytes)].join(" · ");

export function charUnits(ch: string): number {
  const c = ch.codePointAt(0) ?? 0;
  const wide =
    (c >= 0x1100 && c <= 0x115f) ||
    (c >= 0x2e80 && c <= 0xa4cf) ||
    (c >= 0xac00 && c <= 0xd7a3) ||
    (c >= 0xf900 && c <= 0xfaff) ||
    (c >= 0xfe30 && c <= 0xfe4f) ||
    (c >= 0xff00 && c <= 0xff60) ||
    (c >= 0xffe0 && c <= 0xffe6);
  return wide ? 2 : 1;
}
export const unitsOf = (t: string) => Array.from(t).reduce((n, ch) => n + charUnits(ch), 0);

export function elideName(name: string, max = 24): string {
  if (unitsOf(name) <= max) return name;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 && name.length - dot <= 6 ? name.slice(dot) : "";
  const stem = ext ? name.slice(0, dot) : name;
  const budget = Math.max(4, max - unitsOf(ext) - 1);
  if (unitsOf(stem) <= budget) return stem + "…" + ext;
  const chars = Array.from(stem);
  const headMax = Math.max(1, Math.floor((budget - 1) * 0.6));
  let head = "";
  let hu = 0;
  for (const ch of chars) {
    if (hu + charUnits(ch) > headMax) break;
    head += ch;
    hu += charUnits(ch);
  }
  const tailMax = Math.max(1, budget - 1 - hu);
  let tail = "";
  let tu = 0;
  for (let i = chars.length - 1; i >= 0; i--) {
    if (tu + charUnits(chars[i]) > tailMax) break;
    tail = chars[i] + tail;
    tu += charUnits(chars[i]);
  }
  return head + "…" + tail + ext;
}

export function relativeTime(t: string | null | undefined, now: number): string {
  const v = t ? new Date(t).getTime() : NaN;
  if (!Number.isFinite(v)) return "";
  const d = now - v;
  if (d < 60_000) return "刚刚";
  if (d < 3_600_000) return `${Math.floor(d / 60_000)} 分钟前`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)} 小时前`;
  if (d < 7 * 86_400_000) return `${Math.floor(d / 86_400_000)} 天前`;
  const date = new Date(v);
  const md = `${date.getMonth() + 1}月${date.getDate()}日`;
  return date.getFullYear() === new Date(now).getFullYear() ? md : `${date.getFullYear()}年${md}`;
}
export function absoluteTime(t: string | null | undefined): string {
  const v = t ? new Date(t) : null;
  if (!v || !Number.isFinite(v.getTime())) return "";
  return `${v.getFullYear()}-${p2(v.getMonth() + 1)}-${p2(v.getDate())} ${p2(v.getHours())}:${p2(v.getMinutes())}`;
}

export function sortOutputs(list: Output[]): Output[] {
  const t = (o: Output) => (o.createdAt ? new Date(o.createdAt).getTime() : NaN);
  return [...list].sort((a, b) => {
    const ta = t(a);
    const tb = t(b);
    if (Number.isFinite(ta) && Number.isFinite(tb) && ta !== tb) return tb - ta;
    return a.id < b.id ? 1 : a.id > b.id ? -1 : 0;
  });
}

export function sourceLine(
  o: Output,
  { aliasName, shortNo }: { aliasName?: string | null; shortNo?: string | null },
): string {
  const who = o.sourceJobId ? aliasName || "机器人" : "手动放入";
  return shortNo ? `${who} · ${shortNo}` : who;
}
export const rowTone = (o: Output) => (o.missing ? "var(--text-muted)" : "var(--success)");

export function revealToast(r: { ok: boolean; via: string; error?: string }): string {
  if (r.ok && r.via === "reveal") return "已在文件管理器中定位";
  if (r.ok) return "已打开所在文件夹，路径已复制";
  return `打不开文件管理器：${r.error || "未知原因"}（路径已复制）`;
}

export interface MenuItem {
  key: "play" | "locate" | "copy-path" | "open-dir" | "system-play";
  label: string;
  disabled: boolean;
  hint?: string;
}
export function outputMenuItems(o: Output): MenuItem[] {
  const big = typeof o.bytes === "number" && o.bytes > INLINE_LIMIT;
  const gone = "文件已经不在磁盘上了";
  return [
    o.missing
      ? { key: "play", label: "播放", disabled: true, hint: gone }
      : big
        ? { key: "play", label: "播放", disabled: true, hint: "文件较大，用系统播放器打开" }
        : { key: "play", label: "播放", disabled: false, hint: "在列表里展开播放" },
    { key: "locate", label: "在界面中定位", disabled: false },
    { key: "copy-path", label: "复制路径", disabled: false },
    { key: "open-dir", label: "打开文件目录", disabled: false },
    o.missing
      ? { key: "system-play", label: "用系统播放器打开", disabled: true, hint: gone }
      : { key: "system-play", label: "用系统播放器打开", disabled: false },
  ];
}
export function nextEnabledIndex(items: { disabled: boolean }[], index: number, step: number): number {
  const n = items.length;
  if (!items.some((i) => !i.disabled)) return -1;
  let i = index;
  for (let k = 0; k < n; k++) {
    i = (((i + step) % n) + n) % n;
    if (!items[i].disabled) return i;
  }
  return -1;
}
export const firstEnabledIndex = (items: { disabled: boolean }[]) => items.findIndex((i) => !i.disabled);
export function menuPosition(x: number, y: number, items: number, w: number, h: number) {
  return {
    left: Math.max(8, Math.min(x, w - MENU_WIDTH - 8)),
    top: Math.max(8, Math.min(y, h - items * MENU_ROW - 12)),
  };
}

// Each scan takes a number; an answer that is not the newest is dropped.
export function createScanSequence() {
  let seq = 0;
  return {
    next: () => ++seq,
    isCurrent: (n: number) => n === seq,
  };
}
