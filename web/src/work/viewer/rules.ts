// The asset viewer's pure helpers, and the byte sizes the library and the design panes show.

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

export type ViewMode = "image" | "audio" | "video" | "text" | "none";
export const viewMode = (kind: string): ViewMode =>
  kind === "image" || kind === "audio" || kind === "video" || kind === "text" ? kind : "none";

export function clampIndex(index: number, step: number, count: number): number {
  if (!Number.isFinite(index) || count <= 0) return 0;
  const base = Math.min(Math.max(Math.trunc(index), 0), count - 1);
  return Math.min(Math.max(base + step, 0), count - 1);
}

export function keyAction(key: string): "close" | "prev" | "next" | null {
  if (key === "Escape") return "close";
  if (key === "ArrowLeft") return "prev";
  if (key === "ArrowRight") return "next";
  return null;
}

export function metaLine(a: {
  name: string;
  width?: number | null;
  height?: number | null;
  bytes?: number | null;
}): string {
  const parts = [a.name];
  if (a.width && a.height) parts.push(`${a.width}×${a.height}`);
  if (typeof a.bytes === "number") parts.push(formatBytes(a.bytes));
  return parts.join(" · ");
}

export function positionText(index: number, count: number): string {
  if (count <= 0) return "";
  return `${Math.min(Math.max(index + 1, 1), count)} / ${count}`;
}

// Typing in a field never drives the viewer.
export function isTypingTarget(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable === true;
}

// The largest audio or video the viewer plays inline: it is held in memory as a blob.
export const VIEWER_MEDIA_LIMIT = 64 * 1024 * 1024;
