// The page's colours: named once per theme in theme.css, used by name everywhere else, and
// readable in both themes. The pairs checked are every text the components draw against
// every background it can lie on (drawn_pairs.ts reads them from the style sheets and the
// components, inline styles included), and the text colours and marks on the page's surfaces.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { drawnTexts, readPage, together, type Drawn, type Ground } from "./drawn_pairs";
import { contrast, over, parseColour, stripComments, themes, type Rgba } from "./theme_values";
import { LEVEL_GRADIENTS } from "../src/root/TitleBar";
import { DEFAULT_GROUP_COLOR } from "../src/chat/channelMembers";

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

// WCAG 2.2: text below 24 px (below 18.66 px when bold) needs 4.5:1 on what it lies on,
// the labels of controls and quiet text included; large text and what is not text (a
// control's edge, the focus ring, a status dot) 3:1. Text of a disabled control is exempt.
const TEXT = 4.5;
const LARGE = 3;
const NON_TEXT = 3;

// Every colour a value can be in a theme: one for a plain colour, each stop of a gradient,
// a literal as it is.
function coloursIn(value: string, vars: Record<string, string>): Rgba[] {
  const out: Rgba[] = [];
  for (const m of value.matchAll(/var\(--([\w-]+)\)|#[0-9a-fA-F]{3,8}\b|rgba?\([^)]*\)|hsla?\([^)]*\)/g)) {
    const c = parseColour(m[1] ? (vars[m[1]] ?? "") : m[0]);
    if (c) out.push(c);
  }
  return out;
}

// The colours a ground can be: its layers laid over each other from the bottom.
function groundColours(g: Ground, vars: Record<string, string>): Rgba[] {
  let under: Rgba[] = [[0, 0, 0, 1]];
  for (const layer of [...g.layers].reverse()) {
    const cs = coloursIn(layer.value, vars);
    if (cs.length === 0) continue;
    under = cs.flatMap((c) => under.map((u) => (c[3] < 1 ? over(c, u) : c)));
  }
  return under;
}

export function pairProblems(drawn: Drawn[], vars: Record<string, string>): string[] {
  const problems = new Set<string>();
  for (const d of drawn) {
    const least = d.large ? LARGE : TEXT;
    for (const paint of d.colours)
      for (const g of d.grounds)
        if (together(paint, g.layers[0], d.depth))
          for (const s of groundColours(g, vars))
            for (const c of coloursIn(paint.value, vars)) {
              // Opacity fades the text toward what lies behind it.
              const t: Rgba = [c[0], c[1], c[2], c[3] * d.opacity];
              const ratio = contrast(t, s);
              if (ratio < least)
                problems.add(
                  `${d.where}: ${paint.value} (${paint.from})${d.opacity < 1 ? ` at opacity ${+d.opacity.toFixed(3)}` : ""} on ${g.layers.map((l) => `${l.value} (${l.from})`).join(" over ")} ${ratio.toFixed(2)}`,
                );
            }
  }
  return [...problems];
}

// The text colours and the surfaces they are written on, by role.
const BODY_TEXT = ["text-strong", "text-bright", "text", "text-secondary", "text-soft", "text-muted"];
const STATUS_TEXT = ["accent-text", "danger-text", "danger-text-2", "warning-text", "success-text", "link"];
const QUIET_TEXT = ["text-faint", "text-faint-2", "text-faint-3"];
// Ticket and job labels are written in their hue.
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
// Marks that are not text: the focus ring and the presence dots.
const MARKS = ["focus", "status-online", "status-idle", "status-busy", "status-offline"];
// Text fields (surface-input) hold typed text, read as the rest of the page's text.
const SURFACES = ["surface", "surface-alt", "surface-sunken", "surface-panel", "surface-floating"];
// Where the code does not tell what a text lies on, it may lie on any of the page's surfaces.
const FLOOR = [...SURFACES, "surface-deep"].map((n) => ({ value: `var(--${n})`, from: "a page surface" }));

// Inline colours that are someone's own, read from their record: a group's chosen colour;
// with the colours the program itself puts through the same place (the default of a group
// with no colour of its own, and of the ungrouped), held as any other text.
const USERS_OWN: [string, string, string[]][] = [
  ["chat/ChannelMembersPane.tsx", 'm.identityGroupColor || "var(--text-muted)"', []],
  ["chat/ChannelMembersPane.tsx", "g.color", [DEFAULT_GROUP_COLOR]],
  ["chat/CommunitySettings.tsx", 'm.identity_group_color || "var(--text-muted)"', []],
  ["members/MemberList.tsx", "getMemberNameColor(m.identityGroupColor, isPresent(m.status))", []],
  ["members/MemberList.tsx", "g.color", [DEFAULT_GROUP_COLOR]],
];
const withProgramColours = (drawn: Drawn[], own = USERS_OWN): Drawn[] =>
  drawn.map((d) => ({
    ...d,
    colours: d.colours.flatMap((p) => {
      if (p.own === undefined) return [p];
      const given = own.find(([file, expr]) => p.site?.startsWith(file) && p.own === expr)?.[2] ?? [];
      return given.map((value) => ({ ...p, value, from: `${p.from}, the program's ${value}` }));
    }),
  }));

// Backgrounds worked out at run time, by the component that paints them: what each unread
// part of the value can be. The title bar's progress is a level's two stops, or a grand
// master's own two colours; any colour of those lies between black and white.
const RUNTIME_GROUNDS: [string, string[]][] = [
  ["root/TitleBar.tsx", [...LEVEL_GRADIENTS.flat(), "#000000", "#ffffff"]],
];
const withRuntimeGrounds = (drawn: Drawn[]): Drawn[] =>
  drawn.map((d) => ({
    ...d,
    grounds: d.grounds.map((g) => ({
      layers: g.layers.map((l) => {
        const given = RUNTIME_GROUNDS.find(([file]) => l.site?.startsWith(file));
        return given && l.value.includes("\u0000")
          ? { ...l, value: l.value.replaceAll("\u0000", given[1].join(", ")) }
          : l;
      }),
    })),
  }));

const source = (f: string) => ({ path: relative(SRC, f), text: readFileSync(f, "utf8") });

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

  it.each(["dark", "light"] as const)("text and marks on the page's surfaces read in the %s theme", (name) => {
    const vars = t[name];
    const problems: string[] = [];
    for (const [names, least] of [
      [[...BODY_TEXT, ...STATUS_TEXT, ...QUIET_TEXT, ...TONES], TEXT],
      [MARKS, NON_TEXT],
    ] as const)
      for (const text of names)
        for (const surface of SURFACES) {
          const ratio = contrast(parseColour(vars[text])!, parseColour(vars[surface])!);
          if (ratio < least) problems.push(`${text} on ${surface}: ${ratio.toFixed(2)}`);
        }
    expect(problems).toEqual([]);
  });

  const page = readPage(
    filesUnder(SRC, [".css"])
      .filter((f) => f !== THEME)
      .map(source),
    filesUnder(SRC, [".ts", ".tsx"])
      .filter((f) => !/\.test\.tsx?$/.test(f) && !relative(SRC, f).startsWith("testing/"))
      .map(source),
    SRC,
  );

  it.each(["dark", "light"] as const)("every text the page draws reads in the %s theme", (name) => {
    const drawn = withProgramColours(withRuntimeGrounds(drawnTexts(page, name, t[name], FLOOR)));
    expect(drawn.length).toBeGreaterThan(300);
    expect(pairProblems(drawn, t[name])).toEqual([]);
  });

  it("the title bar's text is held on every stop of its gradient", () => {
    const bar = withRuntimeGrounds(drawnTexts(page, "dark", t.dark, FLOOR)).filter((d) =>
      d.where.startsWith("root/TitleBar.tsx"),
    );
    const onStops = bar.flatMap((d) => d.grounds.flatMap((g) => g.layers.map((l) => l.value)));
    for (const stop of LEVEL_GRADIENTS.flat())
      expect(
        onStops.some((v) => v.includes(stop)),
        stop,
      ).toBe(true);
  });

  it("every inline colour is read or is someone's own", () => {
    const left = page.unread.filter(
      (u) => !USERS_OWN.some(([file, expr]) => u.where.startsWith(file) && u.expr === expr),
    );
    expect(left).toEqual([]);
  });
});

describe("the contrast reading", () => {
  const vars = {
    "surface-sunken": "#1e1f22",
    panel: "#2b2d31",
    dim: "#5c5f66",
    mid: "#80848e",
    pale: "#eeeeee",
    bright: "#ffffff",
    accent: "#5865f2",
    wash: "rgba(255, 255, 255, 0.1)",
  };
  const floor = [{ value: "var(--surface-sunken)", from: "floor" }];
  const own: [string, string, string[]][] = [["X.tsx", "g.color", ["var(--dim)"]]];
  const problems = (css: string, tsx: string) => {
    const model = readPage([{ path: "x.css", text: css }], [{ path: "X.tsx", text: tsx }]);
    return pairProblems(withProgramColours(drawnTexts(model, "dark", vars, floor), own), vars);
  };
  const PANEL = `.panel { background: var(--panel); } .name { color: var(--dim); } .ok { color: var(--bright); }`;

  it.each([
    [
      "a rule with both",
      `.x { color: var(--dim); background: var(--panel); }`,
      `export const A = () => <b className="x">hi</b>;`,
      1,
    ],
    [
      "text on its parent's background",
      PANEL,
      `export const A = () => <div className="panel"><span className="name">hi</span></div>;`,
      1,
    ],
    [
      "a background on the same element from another rule",
      `.b { color: var(--bright); } .b.p { background: var(--wash); } .c { color: var(--bright); } .c.p { background: var(--pale); }`,
      `export const A = ({ p }: { p: boolean }) => <div><b className={p ? "b p" : "b"}>hi</b><i className={\`c \${p ? "p" : ""}\`}>hi</i></div>;`,
      1,
    ],
    [
      "through a component's children",
      PANEL,
      `function Box({ children }: { children: unknown }) { return <div className="panel">{children}</div>; }
      export const A = () => <Box><span className="name">hi</span></Box>;`,
      1,
    ],
    [
      "a component's root inside its user",
      PANEL,
      `function Name() { return <span className="name">hi</span>; }
      export const A = () => <div className="panel"><Name /></div>;`,
      1,
    ],
    [
      "an inline colour",
      `.panel { background: var(--panel); }`,
      `export const A = () => <div className="panel"><span style={{ color: "var(--dim)" }}>hi</span></div>;`,
      1,
    ],
    [
      "an inline colour from a table",
      `.panel { background: var(--panel); }`,
      `const T = { a: "var(--dim)", b: "var(--bright)" };
      export const A = ({ k }: { k: "a" | "b" }) => <div className="panel"><span style={{ color: T[k] }}>{k}</span></div>;`,
      1,
    ],
    [
      "an inline colour inside a rule with both",
      `.panel { background: var(--panel); color: var(--bright); }`,
      `export const A = () => <div className="panel"><span style={{ color: "var(--dim)" }}>hi</span></div>;`,
      1,
    ],
    [
      "a child's colour inside a rule with both",
      `.panel { background: var(--panel); color: var(--bright); } .name { color: var(--dim); }`,
      `export const A = () => <div className="panel"><span className="name">hi</span></div>;`,
      1,
    ],
    [
      "a child's colour on its parent's state",
      `.item.on { background: var(--accent); color: var(--bright); } .note { color: var(--pale); }`,
      `export const A = ({ on }: { on: boolean }) => <div className={on ? "item on" : "item"}><span className="note">hi</span></div>;`,
      1,
    ],
    [
      "a rule for the parent's state changes the child's colour",
      `.item.on { background: var(--accent); color: var(--bright); } .note { color: var(--pale); } .item.on .note { color: var(--bright); }`,
      `export const A = ({ on }: { on: boolean }) => <div className={on ? "item on" : "item"}><span className="note">hi</span></div>;`,
      0,
    ],
    [
      "a class made from a field whose type names its words",
      `.panel { background: var(--panel); } .ok { color: var(--bright); } .t-act { background: var(--bright); color: var(--surface-sunken); }`,
      `interface T { kind: "a" | "b" }
      export const A = ({ list }: { list: T[] }) => <div className="panel">{list.map((t) => <div className={\`t t-\${t.kind}\`}><span className="ok">{t.kind}</span><b className="t-act">go</b></div>)}</div>;`,
      0,
    ],
    [
      "a class made from a field of any words",
      `.panel { background: var(--panel); } .ok { color: var(--bright); } .t-act { background: var(--bright); color: var(--surface-sunken); }`,
      `interface T { kind: string }
      export const A = ({ list }: { list: T[] }) => <div className="panel">{list.map((t) => <div className={\`t t-\${t.kind}\`}><span className="ok">{t.kind}</span><b className="t-act">go</b></div>)}</div>;`,
      1,
    ],
    [
      "an inline background",
      `.ok { color: var(--dim); }`,
      `export const A = () => <span className="ok" style={{ background: "var(--panel)" }}>hi</span>;`,
      1,
    ],
    [
      "no place found: the floor",
      `.name { color: var(--dim); }`,
      `export const A = () => <span className="name">hi</span>;`,
      1,
    ],
    [
      "readable text",
      `.panel { background: var(--panel); } .ok { color: var(--bright); }`,
      `export const A = () => <div className="panel"><span className="ok">hi</span></div>;`,
      0,
    ],
    [
      "a placeholder on its field",
      `.f { background: var(--panel); } .f::placeholder { color: var(--dim); }`,
      `export const A = () => <input className="f" placeholder="搜索" />;`,
      1,
    ],
    [
      "a placeholder no rule colours: the engine's grey",
      `.f { background: var(--pale); }`,
      `export const A = ({ kept }: { kept: boolean }) => <input className="f" placeholder={kept ? "已记住" : "密码"} />;`,
      1,
    ],
    [
      "a placeholder of a field given its props",
      `.f { background: var(--pale); }`,
      `export const A = (props: object) => <input className="f" {...props} />;`,
      1,
    ],
    [
      "a field with no placeholder",
      `.f { background: var(--pale); }`,
      `export const A = () => <input className="f" />;`,
      0,
    ],
    [
      "a placeholder rule for every field",
      `.f { background: var(--pale); } input::placeholder { color: var(--dim); }`,
      `export const A = () => <input className="f" placeholder="搜索" />;`,
      0,
    ],
    [
      "the program's own colour through someone's own",
      `.panel { background: var(--panel); }`,
      `export const A = ({ g }: { g: { color: string } }) => <div className="panel"><b style={{ color: g.color }}>{g.color}</b></div>;`,
      1,
    ],
    [
      "someone's own colour alone: not held",
      `.panel { background: var(--panel); }`,
      `export const A = ({ m }: { m: { color: string } }) => <div className="panel"><b style={{ color: m.color }}>hi</b></div>;`,
      0,
    ],
    ["a colour rule no component uses", `.md-quote { color: var(--dim); }`, `export const A = () => <b>hi</b>;`, 1],
    [
      "an ancestor's opacity fades its text",
      `.panel { background: var(--panel); } .ok { color: var(--bright); } .faded { opacity: 0.3; }`,
      `export const A = () => <div className="panel faded"><span className="ok">hi</span></div>;`,
      1,
    ],
    [
      "a fade on the pictures only",
      `.panel { background: var(--panel); } .ok { color: var(--bright); } .faded img { opacity: 0.3; }`,
      `export const A = () => <div className="panel faded"><img src="" /><span className="ok">hi</span></div>;`,
      0,
    ],
    [
      "a disabled control",
      `.x { background: var(--panel); } .x:disabled { color: var(--dim); }`,
      `export const A = () => <button className="x">hi</button>;`,
      0,
    ],
    [
      "large text at 3:1",
      `.x { background: var(--panel); color: var(--mid); font-size: 24px; }`,
      `export const A = () => <h1 className="x">hi</h1>;`,
      0,
    ],
    [
      "small text of the same colours at 4.5:1",
      `.x { background: var(--panel); color: var(--mid); font-size: 14px; }`,
      `export const A = () => <b className="x">hi</b>;`,
      1,
    ],
    [
      "a control's label at 4.5:1",
      `.btn { background: var(--panel); color: var(--mid); }`,
      `export const A = () => <button className="btn">保存</button>;`,
      1,
    ],
  ])("%s", (_, css, tsx, found) => {
    expect(problems(css, tsx)).toHaveLength(found);
  });

  it("a colour it cannot read is listed", () => {
    const model = readPage(
      [],
      [{ path: "X.tsx", text: `export const A = ({ c }: { c: string }) => <b style={{ color: c }}>hi</b>;` }],
    );
    expect(model.unread).toEqual([{ where: "X.tsx:1", expr: "c" }]);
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
  "chat/MessageList.tsx", // avatars' letter palette
  "chat/DmRow.tsx", // avatars' letter palette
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
