// The two themes' named colours as theme.css gives them, and WCAG's contrast of two colours.
import { readFileSync } from "node:fs";
import { join } from "node:path";

const THEME = join(__dirname, "..", "src", "theme.css");

export const stripComments = (css: string) => css.replace(/\/\*[\s\S]*?\*\//g, "");

export type Rgba = [number, number, number, number];

export function parseColour(text: string): Rgba | null {
  const t = text.trim().toLowerCase();
  let m = /^#([0-9a-f]{3,8})$/.exec(t);
  if (m) {
    let h = m[1];
    if (h.length <= 4) h = [...h].map((c) => c + c).join("");
    const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return [n(0), n(2), n(4), h.length === 8 ? n(6) / 255 : 1];
  }
  m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(t);
  if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
  m = /^hsla?\(\s*([\d.]+)\s*,\s*([\d.]+)%\s*,\s*([\d.]+)%\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(t);
  if (m) {
    // CSS's hsl(): the hue's place on the colour wheel at the given saturation and lightness.
    const [h, s, l] = [+m[1], +m[2] / 100, +m[3] / 100];
    const k = (n: number) => (n + h / 30) % 12;
    const f = (n: number) => l - s * Math.min(l, 1 - l) * Math.max(-1, Math.min(k(n) - 3, 9 - k(n), 1));
    return [f(0) * 255, f(8) * 255, f(4) * 255, m[4] === undefined ? 1 : +m[4]];
  }
  return null;
}

// The custom properties of each theme block of theme.css.
export function themes(): Record<"dark" | "light", Record<string, string>> {
  const css = stripComments(readFileSync(THEME, "utf8"));
  const out = { dark: {} as Record<string, string>, light: {} as Record<string, string> };
  for (const block of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const theme = /data-theme="light"/.test(block[1]) ? "light" : "dark";
    for (const d of block[2].matchAll(/--([\w-]+)\s*:\s*([^;]+);/g)) out[theme][d[1]] = d[2].trim();
  }
  return out;
}

export const over = (top: Rgba, under: Rgba): Rgba => {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1) as Rgba;
};

function luminance([r, g, b]: Rgba) {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(text: Rgba, surface: Rgba): number {
  const a = luminance(over(text, surface));
  const b = luminance(surface);
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}
