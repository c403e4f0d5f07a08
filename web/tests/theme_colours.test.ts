// The page's colours: named once per theme in theme.css, used by name everywhere else, and
// readable in both themes. The pairs checked are the ones the style sheets draw: a rule
// that sets a text colour and a background, and the text colours on the surfaces text sits on.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "..", "src");
const THEME = join(SRC, "theme.css");

function filesUnder(dir: string, ends: string[], out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) filesUnder(p, ends, out);
    else if (ends.some((e) => name.endsWith(e))) out.push(p);
  }
  return out;
}

const stripComments = (css: string) => css.replace(/\/\*[\s\S]*?\*\//g, "");

type Rgba = [number, number, number, number];

function parseColour(text: string): Rgba | null {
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
  return null;
}

// The custom properties of each theme block of theme.css.
function themes(): Record<"dark" | "light", Record<string, string>> {
  const css = stripComments(readFileSync(THEME, "utf8"));
  const out = { dark: {} as Record<string, string>, light: {} as Record<string, string> };
  for (const block of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const theme = /data-theme="light"/.test(block[1]) ? "light" : "dark";
    for (const d of block[2].matchAll(/--([\w-]+)\s*:\s*([^;]+);/g)) out[theme][d[1]] = d[2].trim();
  }
  return out;
}

const over = (top: Rgba, under: Rgba): Rgba => {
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

// A value's colours once its var() names are resolved in a theme: one for a plain colour,
// each stop of a gradient.
function resolve(value: string, vars: Record<string, string>): Rgba[] {
  const names = [...value.matchAll(/var\(--([\w-]+)\)/g)].map((m) => m[1]);
  const out: Rgba[] = [];
  for (const n of names) {
    const c = vars[n] && parseColour(vars[n]);
    if (c) out.push(c);
  }
  return out;
}

interface Pair {
  where: string;
  selector: string;
  text: string;
  surface: string;
  least: number;
}

// Labels of controls (buttons, tabs, chips, badges) and large text need 3:1, body text 4.5:1;
// text on a disabled control is not held to a ratio.
const CONTROL =
  /btn|button|tab\b|tab-|chip|badge|pill|tag\b|switch|toggle|count|kbd|dot|swatch|avatar|seg\b|choice|rail-|status/i;

function drawnPairs(): Pair[] {
  const pairs: Pair[] = [];
  for (const file of filesUnder(SRC, [".css"])) {
    if (file === THEME) continue;
    const css = stripComments(readFileSync(file, "utf8"));
    for (const block of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
      const selector = block[1].trim();
      const body = block[2];
      const text = /(?:^|[;\s])color\s*:\s*([^;]+)/.exec(body)?.[1];
      const surface = /(?:^|[;\s])background(?:-color)?\s*:\s*([^;]+)/.exec(body)?.[1];
      if (!text || !surface || !text.includes("var(") || !surface.includes("var(")) continue;
      if (/disabled|placeholder|@keyframes|\bfrom\b|\bto\b|%$/.test(selector)) continue;
      const size = /font-size\s*:\s*(\d+)px/.exec(body);
      const large = size && (+size[1] >= 24 || (+size[1] >= 19 && /font-weight\s*:\s*(6|7|8|9|bold)/.test(body)));
      pairs.push({
        where: relative(SRC, file),
        selector: selector.replace(/\s+/g, " "),
        text: text.trim(),
        surface: surface.trim(),
        least: large || CONTROL.test(selector) ? 3 : 4.5,
      });
    }
  }
  return pairs;
}

// What a surface drawn with a wash lies on: the main view's surface of the same theme.
function surfaceColours(value: string, vars: Record<string, string>): Rgba[] {
  const base = parseColour(vars["surface"])!;
  return resolve(value, vars).map((c) => (c[3] < 1 ? over(c, base) : c));
}

export function pairProblems(pairs: Pair[], vars: Record<string, string>): string[] {
  const problems: string[] = [];
  for (const p of pairs) {
    const texts = resolve(p.text, vars);
    for (const s of surfaceColours(p.surface, vars))
      for (const t of texts) {
        const ratio = contrast(t, s);
        if (ratio < p.least) problems.push(`${p.where} ${p.selector}: ${p.text} on ${p.surface} ${ratio.toFixed(2)}`);
      }
  }
  return problems;
}

// The text colours and the surfaces they are written on, by role.
const BODY_TEXT = ["text-strong", "text-bright", "text", "text-secondary", "text-soft", "text-muted"];
const STATUS_TEXT = ["accent-text", "danger-text", "danger-text-2", "warning-text", "success-text", "link"];
// Ticket and job labels are written in their hue: 3:1 as the labels of controls.
const TONES = [
  "tone-gray",
  "tone-blue",
  "tone-sky",
  "tone-orange",
  "tone-amber",
  "tone-green",
  "tone-lime",
  "tone-red",
  "tone-coral",
];
const QUIET_TEXT = ["text-faint", "text-faint-2", "text-faint-3"];
// Text fields (surface-input) hold typed text, checked as text above; their hints are placeholders.
const SURFACES = ["surface", "surface-alt", "surface-sunken", "surface-panel", "surface-floating"];

describe("theme colours", () => {
  const t = themes();

  it("names the same colours in both themes", () => {
    expect(Object.keys(t.light).sort()).toEqual(Object.keys(t.dark).sort());
    for (const theme of [t.dark, t.light])
      for (const [name, value] of Object.entries(theme)) expect(parseColour(value), name).not.toBeNull();
  });

  it("every colour a style sheet names is defined", () => {
    const missing = new Set<string>();
    for (const file of [...filesUnder(SRC, [".css"]), ...filesUnder(SRC, [".ts", ".tsx"])]) {
      if (file === THEME) continue;
      for (const m of readFileSync(file, "utf8").matchAll(/var\(--([\w-]+)\)/g))
        if (!(m[1] in t.dark)) missing.add(`${relative(SRC, file)}: --${m[1]}`);
    }
    expect([...missing].filter((m) => !/--(ui|cs|ms|app|chat)-/.test(m))).toEqual([]);
  });

  it.each(["dark", "light"] as const)("text on its surfaces reads in the %s theme", (name) => {
    const vars = t[name];
    const problems: string[] = [];
    for (const [texts, least] of [
      [BODY_TEXT, 4.5],
      [STATUS_TEXT, 4.5],
      [QUIET_TEXT, 3],
      [TONES, 3],
    ] as const)
      for (const text of texts)
        for (const surface of SURFACES) {
          const ratio = contrast(parseColour(vars[text])!, parseColour(vars[surface])!);
          if (ratio < least) problems.push(`${text} on ${surface}: ${ratio.toFixed(2)}`);
        }
    expect(problems).toEqual([]);
  });

  it.each(["dark", "light"] as const)("every pair a rule draws reads in the %s theme", (name) => {
    const pairs = drawnPairs();
    expect(pairs.length).toBeGreaterThan(50);
    expect(pairProblems(pairs, t[name])).toEqual([]);
  });

  it("a pair below its limit is found", () => {
    const vars = { fg: "#777777", bg: "#888888", wash: "rgba(255, 255, 255, 0.1)", surface: "#000000", ok: "#ffffff" };
    const pair = (text: string, surface: string, least = 4.5) => ({
      where: "x.css",
      selector: ".x",
      text,
      surface,
      least,
    });
    expect(pairProblems([pair("var(--fg)", "var(--bg)")], vars)).toHaveLength(1);
    expect(pairProblems([pair("var(--ok)", "var(--wash)")], vars)).toEqual([]);
    expect(pairProblems([pair("var(--fg)", "linear-gradient(var(--surface), var(--bg))", 3)], vars)).toHaveLength(1);
    expect(contrast([255, 255, 255, 1], [0, 0, 0, 1])).toBeCloseTo(21);
  });
});

// Literal colours outside theme.css. What stays literal is content, not the page's look:
// colours drawn into a picture or a sandboxed document, a user's or a community's chosen
// colours and their presets, and the window colour handed to the native side.
const LITERAL = /#[0-9a-fA-F]{3,8}\b|\brgba?\(\s*\d|\bhsla?\(\s*\d/;
const NAMED = /(?:^|[\s:,(])(white|black|red|green|blue|gray|grey|yellow|orange|purple|pink|silver)(?:[\s;,)]|$)/;
const CONTENT_FILES = new Set([
  "workbench/canvas.ts", // the canvas window's native background and agent documents' own pages
  "work/design/poster/posterEngine.ts", // drawn into the poster picture
  "work/design/poster/posterRules.ts", // a poster's default background, stored with it
  "root/TitleBar.tsx", // the title bar's chosen gradient presets
  "settings/appearance/appearanceRules.ts", // the title bar's colour presets
  "chat/communityPermissions.ts", // identity groups' colours, stored on the server
  "chat/CommunitySettings.tsx", // a group's own colour as its default
  "chat/ChannelMembersPane.tsx", // a group's own colour as its default
  "chat/channelMembers.ts", // a group's own colour as its default
  "chat/MemberMenu.tsx", // a group's own colour as its default
  "members/memberRules.ts", // the default group colour, stored with the group
  "chat/MessageList.tsx", // avatars' letter palette
  "chat/DmRow.tsx", // avatars' letter palette
  "workbench/monitors.ts", // monitor chart hues, their borders made from them with an alpha suffix
]);

describe("no literal colour outside the theme", () => {
  it("style sheets name every colour", () => {
    const found: string[] = [];
    for (const file of filesUnder(SRC, [".css"])) {
      if (file === THEME) continue;
      stripComments(readFileSync(file, "utf8"))
        .split("\n")
        .forEach((line, i) => {
          const value = line.includes(":") ? line.slice(line.indexOf(":")) : "";
          if (
            LITERAL.test(value) ||
            (/color|background|border|outline|shadow|fill|stroke/.test(line) && NAMED.test(value))
          )
            found.push(`${relative(SRC, file)}:${i + 1}: ${line.trim()}`);
        });
    }
    expect(found).toEqual([]);
  });

  it("components name every colour", () => {
    const found: string[] = [];
    for (const file of filesUnder(SRC, [".ts", ".tsx"])) {
      const rel = relative(SRC, file);
      if (CONTENT_FILES.has(rel) || /\.test\.tsx?$/.test(rel) || rel.startsWith("testing/")) continue;
      readFileSync(file, "utf8")
        .split("\n")
        .forEach((line, i) => {
          if (/^\s*(\/\/|\*)/.test(line)) return;
          if (LITERAL.test(line)) found.push(`${rel}:${i + 1}: ${line.trim()}`);
        });
    }
    expect(found).toEqual([]);
  });

  it("the guard catches a literal", () => {
    expect(LITERAL.test("color: #fff;")).toBe(true);
    expect(LITERAL.test("background: rgba(0, 0, 0, 0.5)")).toBe(true);
    expect(LITERAL.test("color: var(--text);")).toBe(false);
    expect(NAMED.test(": white;")).toBe(true);
    expect(NAMED.test(": nowrap;")).toBe(false);
  });
});
