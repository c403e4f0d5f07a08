// The style library's rules: strip items, the pick, names and search.
export const AUTO_STYLE = "__auto__";
export const AUTO_LABEL = "自动";
export const AUTO_DESC = "不选风格，交给机器人判断";

export interface Style {
  id: string;
  name: string;
  num?: string;
  preview_url?: string;
  prompt_fragment?: string;
}

export function cardRowFit(width: number, count: number, cardWidth: number) {
  const w = Number.isFinite(width) ? Math.max(0, width) : 0;
  const n = Math.max(0, Math.floor(count));
  const cw = cardWidth > 0 ? cardWidth : 150;
  const fit = Math.floor((w + 8) / (cw + 8));
  if (!n) return { visible: 0, showMore: false };
  return { visible: Math.min(n, fit), showMore: n > fit };
}

export type StyleItem = { auto: true } | { auto: false; style: Style };
export function styleRowItems(styles: Style[], selectedId: string | null | undefined): StyleItem[] {
  const out: StyleItem[] = [{ auto: true }];
  const sel = selectedId && selectedId !== AUTO_STYLE ? styles.find((s) => s.id === selectedId) : undefined;
  if (sel) out.push({ auto: false, style: sel });
  for (const s of styles) if (s !== sel) out.push({ auto: false, style: s });
  return out;
}

export function styleDisplayName(name: string, max: number): string {
  const chars = Array.from(String(name ?? "").trim());
  return chars.length > max ? chars.slice(0, max).join("") + "…" : chars.join("");
}

export function searchStyles(styles: Style[], query: string): Style[] {
  const q = String(query ?? "")
    .trim()
    .toLowerCase();
  if (!q) return [...styles];
  return styles.filter((s) =>
    [s.name, s.num, s.id].some((v) =>
      String(v ?? "")
        .toLowerCase()
        .includes(q),
    ),
  );
}

export function pickStyle(current: string | null | undefined, clicked: string | null | undefined): string | null {
  const c = String(clicked ?? "").trim();
  if (!c || c === AUTO_STYLE || c === current) return null;
  return c;
}

export const selectedStyle = (styles: Style[], id: string | null | undefined) =>
  id && id !== AUTO_STYLE ? (styles.find((s) => s.id === id) ?? null) : null;
export function stylePickText(style: Style | null): string {
  return style ? `已选：${style.name}（${style.num ?? ""}）` : "自动（不选风格）";
}
export function autoCardMatches(query: string): boolean {
  const q = String(query ?? "").trim();
  if (!q) return true;
  return [AUTO_DESC, AUTO_LABEL, "不选"].some((t) => t.includes(q)) || "auto".includes(q.toLowerCase());
}
