// The ink a letter is written in on a fill colour of its own (a letter avatar's palette
// colour): of the page's two inks, near-black and white, the one that reads better on it.
// The fill stays as it is chosen; only the letter follows it.
export type Ink = "var(--ink-dark)" | "var(--ink-light)";

function luminance(hex: string): number | null {
  const m = /^#([0-9a-f]{6})$/i.exec(hex.trim());
  if (!m) return null;
  const lin = (i: number) => {
    const s = parseInt(m[1].slice(i, i + 2), 16) / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(0) + 0.7152 * lin(2) + 0.0722 * lin(4);
}

export function inkOn(fill: string): Ink {
  const l = luminance(fill);
  if (l === null) return "var(--ink-light)";
  // Contrast against black is (l + 0.05) / 0.05, against white 1.05 / (l + 0.05).
  return (l + 0.05) / 0.05 > 1.05 / (l + 0.05) ? "var(--ink-dark)" : "var(--ink-light)";
}
