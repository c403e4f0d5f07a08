// Template picking: the pinyin agent id, the identity text, the intro popover's place and body.
import { pinyin } from "pinyin-pro";
import type { BotTemplate } from "../../api/records";

export function toPinyin(text: string | null | undefined): string {
  if (!text) return "";
  const syllables = pinyin(text, { toneType: "none", type: "array", v: true, nonZh: "consecutive" }) as string[];
  return syllables
    .join("")
    .toLowerCase()
    .replace(/[^a-z0-9_-]/g, "");
}

export function templateIdentityContent(t: BotTemplate | null | undefined): string {
  if (!t || typeof t !== "object") return "";
  if (typeof t.identity_content === "string" && t.identity_content) return t.identity_content;
  if (typeof t.soul_content === "string" && t.soul_content) return t.soul_content;
  return "";
}

export const POPOVER = { width: 400, height: 300, margin: 12, gap: 8, minHeight: 160, closeDelayMs: 150 };

export const clamp = (v: number, lo: number, hi: number) => (hi < lo ? lo : Math.min(Math.max(v, lo), hi));

export interface Rect {
  top: number;
  left: number;
  bottom: number;
  width: number;
}

export function computeIntroPopoverRect(
  anchor: Rect,
  viewport: { width: number; height: number },
  { margin = POPOVER.margin, gap = POPOVER.gap } = {},
) {
  const width = Math.min(POPOVER.width, Math.max(0, viewport.width - 2 * margin));
  const below = viewport.height - margin - (anchor.bottom + gap);
  const above = anchor.top - gap - margin;
  let side: "below" | "above";
  let height: number;
  if (below >= POPOVER.height) [side, height] = ["below", POPOVER.height];
  else if (above >= POPOVER.height) [side, height] = ["above", POPOVER.height];
  else {
    side = above > below ? "above" : "below";
    const room = Math.max(above, below);
    height =
      room >= POPOVER.minHeight
        ? Math.min(POPOVER.height, room)
        : Math.min(POPOVER.height, Math.max(0, viewport.height - 2 * margin));
  }
  let top = side === "below" ? anchor.bottom + gap : anchor.top - gap - height;
  top = clamp(top, margin, viewport.height - margin - height);
  let left = anchor.left + anchor.width / 2 - width / 2;
  let align: "center" | "left" | "right" = "center";
  if (left + width > viewport.width - margin) {
    left = viewport.width - margin - width;
    align = "right";
  }
  if (left < margin) {
    left = margin;
    align = "left";
  }
  const lim = viewport.width - margin - width;
  left = clamp(left, Math.min(margin, lim), Math.max(margin, lim));
  return { rect: { top, left, width, height }, side, align };
}

export type IntroLine = { kind: "heading" | "bullet" | "para"; text: string };

export function introLines(text: string): IntroLine[] {
  return String(text ?? "")
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean)
    .map((l) => {
      if (l.startsWith("#")) return { kind: "heading", text: l.replace(/^#+\s*/, "") };
      if (l.startsWith("- ")) return { kind: "bullet", text: l.slice(2) };
      return { kind: "para", text: l };
    });
}
