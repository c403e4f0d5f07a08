// Every text colour the page draws and every background it can lie on, read from the style
// sheets and the components. An element's text takes its colour from the rules that match it
// and its inline style, or else from its parent; it lies on its own background, or else on
// whatever its parent lies on. Parents are followed through the components: a component's
// outer elements lie inside the elements of each place that uses it, and what a component
// is given as children lies inside the element that renders them; such an element is read
// once for each place (its classes with that place's props), so places do not mix. A value's declared type that names its words (a union of string literals, read by
// TypeScript's checker) gives the classes it can make. Where a class, a colour
// or a place cannot be told from the code, every candidate is kept, and where there is no
// parent to be found the text is held against every page surface the caller names (the
// views', panels' and menus' backgrounds). A rule that sets both a colour and a background
// pairs them with each other, unless a rule over it on the same element changes one; a
// colour an element inside it sets, by a rule or inline, lies on that background instead of
// the rule's colour, unless a rule of the inner element asks for that state of its ancestor
// (`.item.active .note` over `.note`) and gives the colour drawn there.
// A field's placeholder is text too: the colour of the placeholder rules that match it, or
// else the engine's own grey. An inline colour read from a record (someone's own) is a hole
// in the element's colours, which the caller fills with what the program puts there itself.
//
// An element's opacity, and that of every element it lies inside, fades its text toward what
// lies behind: the text is held at its colour's alpha times the least opacity its rules, its
// inline style and its parents' can give, laid over its ground (a rule of opacity 0 hides,
// and is not a fade). A ground painted inside the faded element is not faded with it.
//
// What it leaves to the window check (tests/e2e/contrast_e2e.mjs): a rule whose subject names
// neither a tag nor a class (`.x > *`), an ancestor of a descendant selector beyond a place it
// cannot find (no ancestor is assumed there), and text put into the page by other means than a
// component (a message's markdown is read as its rules).
import { posix } from "node:path";
import ts from "typescript";

export interface Source {
  path: string;
  text: string;
}

type Theme = "dark" | "light";

interface Compound {
  tag: string | null;
  classes: string[];
  state: boolean; // a pseudo-class, an attribute or a pseudo-element: not always in force
  attrs: [string, string][]; // the attribute values it asks for
}

export interface Rule {
  where: string;
  selector: string;
  subject: Compound;
  ancestors: Compound[];
  parent: Compound | null; // the compound before a `>` right before the subject
  definite: boolean; // holds whenever its subject's classes are present
  theme: Theme | null;
  color?: string;
  background?: string;
  large: boolean | null; // null: sets no font size
  opacity?: number;
}

// A value of a colour as CSS writes it (var() names, literal colours, gradients), with the
// rule or the line it comes from.
export interface Paint {
  value: string;
  from: string;
  rule?: Rule; // the rule that gives it, and the element it gives it to
  el?: number;
  ownColour?: boolean; // a background whose rule brings a colour rule of the element with it
  site?: string; // an inline style's element
  own?: string; // an inline colour read from a record: its expression, the value a hole
  yields?: Rule[]; // a colour rule's element's rules over it that ask for one ancestor
}

// A background seen from the text: its layers top first, the last one opaque.
export interface Ground {
  layers: Paint[];
}

export interface Drawn {
  where: string; // the component line that puts the text there
  colours: Paint[];
  grounds: Ground[];
  large: boolean;
  opacity: number; // the least its element and those it lies inside can give it
  depth?: Map<number, number>; // how far up from the text each element it lies inside is
}

// An inline colour no literal or named colour can be read from (a user's or a server's own
// colour): each must be listed by the caller with its reason.
export interface Unread {
  where: string;
  expr: string;
}

const stripComments = (css: string) => css.replace(/\/\*[\s\S]*?\*\//g, "");

function splitTop(text: string, sep: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let cur = "";
  for (const ch of text) {
    if (ch === "(" || ch === "[") depth++;
    if (ch === ")" || ch === "]") depth--;
    if (ch === sep && depth === 0) {
      out.push(cur);
      cur = "";
    } else cur += ch;
  }
  out.push(cur);
  return out;
}

function parseCompound(text: string): Compound {
  // :is()/:where() may name alternatives and :not() names what is absent: neither is required.
  const bare = text.replace(/:(?:not|is|where|has)\((?:[^()]|\([^()]*\))*\)/g, (m) =>
    m.startsWith(":not") || m.startsWith(":has") ? "" : ":state",
  );
  const tag = /^[a-zA-Z][\w-]*/.exec(bare)?.[0] ?? null;
  const classes = [...bare.matchAll(/\.([\w-]+)/g)].map((m) => m[1]);
  const state = /[:[]/.test(bare) && !/^::?(before|after)$/.test(bare.replace(/^[^:[]*/, ""));
  const attrs = [...bare.matchAll(/\[([\w-]+)="?([^"\]]*)"?\]/g)].map((m): [string, string] => [m[1], m[2]]);
  return { tag: tag === "html" || tag === "body" ? null : tag, classes, state, attrs };
}

const DISABLED = /:disabled|\[disabled|\.disabled\b|\[aria-disabled="?true/;

export function parseRules(where: string, css: string): Rule[] {
  const rules: Rule[] = [];
  const stack: string[] = [];
  let prelude = "";
  for (const ch of stripComments(css)) {
    if (ch === "{") {
      stack.push(prelude.trim());
      prelude = "";
    } else if (ch === "}") {
      const head = stack.pop() ?? "";
      const body = prelude;
      prelude = "";
      if (head.startsWith("@") || stack.some((s) => /^@(-webkit-)?keyframes/.test(s))) continue;
      const media = stack.some((s) => s.startsWith("@"));
      const decls: Record<string, string> = {};
      for (const d of body.split(";")) {
        const i = d.indexOf(":");
        if (i > 0) decls[d.slice(0, i).trim().toLowerCase()] = d.slice(i + 1).trim();
      }
      const color = decls["color"];
      const background = decls["background-color"] ?? decls["background"] ?? decls["background-image"];
      const size = /^(\d+(?:\.\d+)?)px/.exec(decls["font-size"] ?? "");
      const bold = /^(6|7|8|9)00$|bold/.test(decls["font-weight"] ?? "");
      const large = size ? +size[1] >= 24 || (bold && +size[1] >= 18.66) : null;
      const faded = /^(0?\.\d+|0|1(\.0*)?)$/.exec(decls["opacity"] ?? "");
      const opacity = faded ? +faded[0] : undefined;
      if (color === undefined && background === undefined && large === null && opacity === undefined) continue;
      for (const sel of splitTop(head, ",")) {
        const selector = sel.trim().replace(/\s+/g, " ");
        if (!selector || DISABLED.test(selector)) continue;
        const parts = selector
          .replace(/\s*([>+~])\s*/g, " $1")
          .split(" ")
          .filter(Boolean);
        const compounds: Compound[] = [];
        const child = parts.length > 1 && parts[parts.length - 1].startsWith(">");
        for (const p of parts) {
          if (p.startsWith("+") || p.startsWith("~")) {
            // A sibling shares the parent: what is before it says nothing of the ancestors.
            compounds.pop();
            compounds.push(parseCompound(p.slice(1)));
          } else compounds.push(parseCompound(p.replace(/^>/, "")));
        }
        const subject = compounds.pop()!;
        // The root (html, body, #root) is the floor the caller names; scroll bars and
        // selections are not text.
        if (!subject.tag && subject.classes.length === 0) continue;
        if (/::-webkit-|::selection/.test(selector)) continue;
        const theme = /data-theme="?light/.test(selector)
          ? "light"
          : /data-theme="?dark/.test(selector)
            ? "dark"
            : null;
        const last = compounds[compounds.length - 1];
        const parent = child && last && last.classes.length > 0 ? last : null;
        const ancestors = compounds.filter((c) => c.classes.length > 0 && c !== parent);
        rules.push({
          where,
          selector,
          subject,
          ancestors,
          parent,
          definite: !media && !subject.state && ancestors.length === 0 && !parent && !/[+~]/.test(selector),
          theme,
          color,
          background,
          large,
          opacity,
        });
      }
    } else prelude += ch;
  }
  return rules;
}

// ---- the components ----

interface ClassSet {
  definite: Set<string>;
  maybe: Set<string>;
  patterns: RegExp[];
}

interface El {
  id: number;
  where: string;
  tag: string;
  node: ts.JsxElement | ts.JsxSelfClosingElement;
  classes: ClassSet;
  forwards: boolean; // its className takes what its users give
  colours: Paint[];
  grounds: Paint[];
  opacity?: number; // an inline opacity
  hasText: boolean;
  placeholder: boolean; // a field that may be given a placeholder
  fixedAttrs: Map<string, string>; // attributes written as plain words
  parents: number[] | "top" | null; // set for a component's element as one place uses it
}

const emptyClasses = (): ClassSet => ({ definite: new Set(), maybe: new Set(), patterns: [] });

const isJsx = (n: ts.Node): n is ts.JsxElement | ts.JsxSelfClosingElement =>
  ts.isJsxElement(n) || ts.isJsxSelfClosingElement(n);
const openingOf = (n: ts.JsxElement | ts.JsxSelfClosingElement) => (ts.isJsxElement(n) ? n.openingElement : n);
const tagOf = (n: ts.JsxElement | ts.JsxSelfClosingElement) => openingOf(n).tagName.getText();
const isDom = (tag: string) => /^[a-z]/.test(tag);

function attr(n: ts.JsxElement | ts.JsxSelfClosingElement, name: string): ts.Expression | undefined {
  for (const a of openingOf(n).attributes.properties)
    if (ts.isJsxAttribute(a) && a.name.getText() === name && a.initializer) {
      const i = a.initializer;
      if (ts.isStringLiteral(i)) return i;
      if (ts.isJsxExpression(i)) return i.expression;
    }
  return undefined;
}

interface Program {
  files: Map<string, ts.SourceFile>;
  decls: Map<string, ts.Node[]>; // top-level and local names: functions, variables
  usages: Map<string, ts.Node[]>; // <Name …> elements and Name(…) calls
  declsIn: Map<string, Map<string, ts.Node[]>>; // by file
  imports: Map<string, Map<string, { file: string; name: string }>>; // by file: local name → where from
  wordsOf(e: ts.Node): string[] | null; // the words its declared type allows, if it names them
}

// What a name means where it is written: a declaration in the same file, or the one its
// import names.
function declsFor(prog: Program, name: string, at: ts.Node): ts.Node[] {
  const file = at.getSourceFile().fileName;
  const local = prog.declsIn.get(file)?.get(name);
  if (local && local.length > 0) return local;
  const from = prog.imports.get(file)?.get(name);
  if (!from) return [];
  return prog.declsIn.get(from.file)?.get(from.name) ?? [];
}

function nameOfFunction(f: ts.Node): string | null {
  if (ts.isFunctionDeclaration(f) || ts.isFunctionExpression(f)) if (f.name) return f.name.text;
  let p = f.parent;
  while (p && (ts.isCallExpression(p) || ts.isParenthesizedExpression(p) || ts.isAsExpression(p))) p = p.parent;
  if (p && ts.isVariableDeclaration(p) && ts.isIdentifier(p.name)) return p.name.text;
  return null;
}

// Declaration files (the language's and the packages') read once for every reading.
const libFiles = new Map<string, ts.SourceFile | undefined>();

// What TypeScript's own checker says an expression can be, over the same sources laid out
// under `root` (the packages they import are found from there): the words of a union of
// string literals (`type: "error" | "info"`), or null where its type is no such set. The
// checker is started only when a value is first asked of it.
function typeReader(sources: Source[], root: string): (e: ts.Node) => string[] | null {
  let checker: ts.TypeChecker | null = null;
  let program: ts.Program | null = null;
  const at = (n: ts.Node) => posix.join(root, n.getSourceFile().fileName);
  const start = () => {
    const options: ts.CompilerOptions = {
      target: ts.ScriptTarget.ES2022,
      module: ts.ModuleKind.ESNext,
      moduleResolution: ts.ModuleResolutionKind.Bundler,
      jsx: ts.JsxEmit.ReactJSX,
      lib: ["lib.es2022.d.ts", "lib.dom.d.ts", "lib.dom.iterable.d.ts"],
      strict: true,
      noEmit: true,
      skipLibCheck: true,
      types: [],
    };
    const mine = new Map(sources.map((s) => [posix.join(root, s.path), s.text]));
    const host = ts.createCompilerHost(options, true);
    const { getSourceFile, fileExists, readFile } = host;
    host.getSourceFile = (name, lang, ...rest) => {
      const text = mine.get(name);
      if (text !== undefined) return ts.createSourceFile(name, text, lang, true, ts.ScriptKind.TSX);
      if (!libFiles.has(name)) libFiles.set(name, getSourceFile.call(host, name, lang, ...rest));
      return libFiles.get(name);
    };
    host.fileExists = (name) => mine.has(name) || fileExists.call(host, name);
    host.readFile = (name) => mine.get(name) ?? readFile.call(host, name);
    program = ts.createProgram([...mine.keys()], options, host);
    checker = program.getTypeChecker();
  };
  // The checker's node for one of ours: the same kind over the same text.
  const counterpart = (n: ts.Node): ts.Node | null => {
    let cur: ts.Node | undefined = program!.getSourceFile(at(n));
    while (cur) {
      if (cur.kind === n.kind && cur.pos === n.pos && cur.end === n.end) return cur;
      let next: ts.Node | undefined;
      ts.forEachChild(cur, (c) => {
        if (!next && c.pos <= n.pos && n.end <= c.end) next = c;
      });
      cur = next;
    }
    return null;
  };
  return (e) => {
    if (!checker) start();
    const n = counterpart(e);
    if (!n) return null;
    const type = checker!.getTypeAtLocation(n);
    const words: string[] = [];
    for (const t of type.isUnion() ? type.types : [type]) {
      if (t.isStringLiteral()) words.push(t.value);
      else if (!(t.flags & (ts.TypeFlags.Undefined | ts.TypeFlags.Null | ts.TypeFlags.BooleanLiteral))) return null;
    }
    return words.length > 0 ? words : null;
  };
}

function buildProgram(sources: Source[], root: string): Program {
  const files = new Map<string, ts.SourceFile>();
  const decls = new Map<string, ts.Node[]>();
  const usages = new Map<string, ts.Node[]>();
  const declsIn = new Map<string, Map<string, ts.Node[]>>();
  const imports = new Map<string, Map<string, { file: string; name: string }>>();
  const paths = new Set(sources.map((s) => s.path));
  const resolveModule = (from: string, spec: string): string | null => {
    if (!spec.startsWith(".")) return null;
    const base = posix.join(posix.dirname(from), spec);
    for (const c of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`])
      if (paths.has(c)) return c;
    return null;
  };
  const add = (m: Map<string, ts.Node[]>, k: string, n: ts.Node) => m.set(k, [...(m.get(k) ?? []), n]);
  for (const s of sources) {
    const sf = ts.createSourceFile(s.path, s.text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
    files.set(s.path, sf);
    const mine = new Map<string, ts.Node[]>();
    declsIn.set(s.path, mine);
    const imported = new Map<string, { file: string; name: string }>();
    imports.set(s.path, imported);
    for (const st of sf.statements)
      if (ts.isImportDeclaration(st) && ts.isStringLiteral(st.moduleSpecifier) && st.importClause?.namedBindings) {
        const file = resolveModule(s.path, st.moduleSpecifier.text);
        const nb = st.importClause.namedBindings;
        if (file && ts.isNamedImports(nb))
          for (const el of nb.elements) imported.set(el.name.text, { file, name: (el.propertyName ?? el.name).text });
      }
    const visit = (n: ts.Node) => {
      const named =
        (ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n)) && n.name
          ? n.name.text
          : ts.isVariableDeclaration(n) && ts.isIdentifier(n.name)
            ? n.name.text
            : null;
      if (named) {
        add(decls, named, n);
        add(mine, named, n);
      }
      if (isJsx(n) && !isDom(tagOf(n))) add(usages, tagOf(n), n);
      if (ts.isCallExpression(n) && ts.isIdentifier(n.expression)) add(usages, n.expression.text, n);
      ts.forEachChild(n, visit);
    };
    visit(sf);
  }
  return { files, decls, usages, declsIn, imports, wordsOf: typeReader(sources, root) };
}

// The function a declaration names, if it is one.
function functionOf(d: ts.Node): ts.FunctionLikeDeclaration | null {
  if (ts.isFunctionDeclaration(d) || ts.isFunctionExpression(d) || ts.isArrowFunction(d)) return d;
  if (ts.isVariableDeclaration(d) && d.initializer) {
    let i: ts.Node = d.initializer;
    while (ts.isCallExpression(i) && i.arguments.length > 0) i = i.arguments[0]; // forwardRef(), memo()
    if (ts.isFunctionExpression(i) || ts.isArrowFunction(i)) return i;
  }
  return null;
}

// Every string an expression can be, as far as the code tells: literals, both sides of a
// choice, the parts of a template, what a named constant or a called function holds.
// `open` says some part is data (a prop, a field of a record) the code does not fix.
interface Strings {
  values: string[];
  open: boolean;
  absent?: boolean; // a prop its user does not give
}

type Env = Map<string, Strings>;
const NO_ENV: Env = new Map();

const known = new WeakMap<ts.Node, Strings>();

function stringsOf(e: ts.Node, prog: Program, seen = new Set<ts.Node>(), env: Env = NO_ENV): Strings {
  if (seen.has(e)) return { values: [], open: false };
  const plain = env === NO_ENV;
  if (plain && known.has(e)) return known.get(e)!;
  seen.add(e);
  try {
    const r = stringsOfInner(e, prog, seen, env);
    if (plain) known.set(e, r);
    return r;
  } finally {
    seen.delete(e);
  }
}

function stringsOfInner(e: ts.Node, prog: Program, seen: Set<ts.Node>, env: Env): Strings {
  const merge = (parts: Strings[]): Strings => ({
    values: parts.flatMap((p) => p.values),
    open: parts.some((p) => p.open),
  });
  if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) return { values: [e.text], open: false };
  if (ts.isNumericLiteral(e)) return { values: [], open: false };
  if (ts.isTemplateExpression(e)) {
    let combos = [e.head.text];
    let open = false;
    for (const span of e.templateSpans) {
      const inner = stringsOf(span.expression, prog, seen, env);
      open ||= inner.open;
      const options = inner.values.length > 0 && inner.values.length <= 32 ? inner.values : ["\u0000"];
      if (inner.open && inner.values.length > 0) options.push("\u0000");
      combos = combos.flatMap((c) => options.map((o) => c + o + span.literal.text)).slice(0, 256);
    }
    return { values: combos, open };
  }
  if (ts.isParenthesizedExpression(e) || ts.isAsExpression(e) || ts.isNonNullExpression(e))
    return stringsOf(e.expression, prog, seen, env);
  if (ts.isConditionalExpression(e)) {
    const known = truthOf(e.condition, prog, env);
    if (known === true) return stringsOf(e.whenTrue, prog, seen, env);
    if (known === false) return stringsOf(e.whenFalse, prog, seen, env);
    return merge([stringsOf(e.whenTrue, prog, seen, env), stringsOf(e.whenFalse, prog, seen, env)]);
  }
  if (ts.isBinaryExpression(e)) {
    const k = e.operatorToken.kind;
    if (k === ts.SyntaxKind.AmpersandAmpersandToken) return stringsOf(e.right, prog, seen, env);
    if (k === ts.SyntaxKind.BarBarToken || k === ts.SyntaxKind.QuestionQuestionToken || k === ts.SyntaxKind.PlusToken)
      return merge([stringsOf(e.left, prog, seen, env), stringsOf(e.right, prog, seen, env)]);
    return { values: [], open: false };
  }
  if (e.kind === ts.SyntaxKind.UndefinedKeyword || e.kind === ts.SyntaxKind.NullKeyword)
    return { values: [], open: false };
  if (ts.isIdentifier(e)) {
    if (e.text === "undefined") return { values: [], open: false };
    const bound = env.get(e.text);
    if (bound) return bound;
    const use = declsFor(prog, e.text, e).filter((d) => !ts.isParameter(d));
    if (use.length === 0) return { values: [], open: true };
    return merge(use.map((d) => valueOfDecl(d, prog, seen, env)));
  }
  if (ts.isPropertyAccessExpression(e) || ts.isElementAccessExpression(e)) {
    // A field whose type names its words is one of them; else whatever its record holds.
    const words = prog.wordsOf(e);
    if (words) return { values: words, open: false };
    return stringsOf(e.expression, prog, seen, env);
  }
  if (ts.isCallExpression(e)) {
    const callee = e.expression;
    // [..].filter(Boolean).join(" ") and the like: the strings of what they are called on.
    if (ts.isPropertyAccessExpression(callee)) return stringsOf(callee.expression, prog, seen, env);
    if (ts.isIdentifier(callee)) {
      const fs = declsFor(prog, callee.text, callee)
        .map(functionOf)
        .filter((f): f is ts.FunctionLikeDeclaration => !!f);
      if (fs.length === 0) return { values: [], open: true };
      return merge(fs.map((f) => allStrings(f, prog, seen, bindArgs(f, e.arguments, prog, seen, env))));
    }
    return { values: [], open: true };
  }
  // Read with a place's props, a list is what its items are.
  if (ts.isArrayLiteralExpression(e) && env !== NO_ENV)
    return merge(e.elements.map((x) => stringsOf(ts.isSpreadElement(x) ? x.expression : x, prog, seen, env)));
  if (ts.isArrayLiteralExpression(e) || ts.isObjectLiteralExpression(e)) return allStrings(e, prog, seen, env);
  return { values: [], open: true };
}

function valueOfDecl(d: ts.Node, prog: Program, seen: Set<ts.Node>, env: Env): Strings {
  const f = functionOf(d);
  if (f) return allStrings(f, prog, seen, env);
  if (ts.isVariableDeclaration(d)) {
    if (d.initializer) return stringsOf(d.initializer, prog, seen, env);
    return { values: [], open: true };
  }
  return { values: [], open: true };
}

// Every string a function body or a literal table can give: its literals, and what the
// names it returns hold.
const knownAll = new WeakMap<ts.Node, Strings>();

function allStrings(n: ts.Node, prog: Program, seen: Set<ts.Node>, env: Env = NO_ENV): Strings {
  if (env !== NO_ENV) return allStringsInner(n, prog, seen, env);
  if (!knownAll.has(n)) knownAll.set(n, allStringsInner(n, prog, seen, env));
  return knownAll.get(n)!;
}

function allStringsInner(n: ts.Node, prog: Program, seen: Set<ts.Node>, env: Env): Strings {
  const values: string[] = [];
  let open = false;
  // Called with a place's props: what the function returns, read with them.
  if (
    env !== NO_ENV &&
    (ts.isFunctionDeclaration(n) || ts.isFunctionExpression(n) || ts.isArrowFunction(n)) &&
    n.body
  ) {
    if (!ts.isBlock(n.body)) return stringsOf(n.body, prog, seen, env);
    const returns: ts.Expression[] = [];
    const find = (c: ts.Node) => {
      if (ts.isReturnStatement(c) && c.expression) returns.push(c.expression);
      if (!ts.isFunctionLike(c)) ts.forEachChild(c, find);
    };
    ts.forEachChild(n.body, find);
    for (const r of returns) {
      const s = stringsOf(r, prog, seen, env);
      values.push(...s.values);
      open ||= s.open;
    }
    return { values, open };
  }
  const visit = (c: ts.Node) => {
    if (ts.isStringLiteral(c) || ts.isNoSubstitutionTemplateLiteral(c) || ts.isTemplateExpression(c)) {
      const s = stringsOf(c, prog, seen, env);
      values.push(...s.values);
      open ||= s.open;
      return;
    }
    if (ts.isReturnStatement(c) && c.expression && !ts.isStringLiteral(c.expression)) {
      const s = stringsOf(c.expression, prog, seen, env);
      values.push(...s.values);
      open ||= s.open && !ts.isCallExpression(c.expression);
    }
    if (ts.isArrowFunction(c) && c !== n && !ts.isBlock(c.body)) {
      const s = stringsOf(c.body, prog, seen, env);
      values.push(...s.values);
    }
    if (ts.isPropertyAssignment(c) && ts.isIdentifier(c.initializer)) {
      const s = stringsOf(c.initializer, prog, seen, env);
      values.push(...s.values);
    }
    ts.forEachChild(c, visit);
  };
  if (ts.isArrowFunction(n) && !ts.isBlock(n.body)) {
    const s = stringsOf(n.body, prog, seen, env);
    values.push(...s.values);
    open ||= s.open;
  }
  ts.forEachChild(n, visit);
  return { values, open };
}

// Whether a condition is known from the props a place gives: `!x`, a name for one, and
// `SET.has(k)` on a set of literals. Anything else is not known (null).
function truthOf(e: ts.Expression, prog: Program, env: Env, depth = 0): boolean | null {
  if (env === NO_ENV || depth > 8) return null;
  if (ts.isParenthesizedExpression(e)) return truthOf(e.expression, prog, env, depth + 1);
  if (ts.isPrefixUnaryExpression(e) && e.operator === ts.SyntaxKind.ExclamationToken) {
    const t = truthOf(e.operand, prog, env, depth + 1);
    return t === null ? null : !t;
  }
  if (ts.isIdentifier(e)) {
    const d = (prog.decls.get(e.text) ?? []).find((x) => x.getSourceFile() === e.getSourceFile());
    if (d && ts.isVariableDeclaration(d) && d.initializer) return truthOf(d.initializer, prog, env, depth + 1);
    return null;
  }
  if (ts.isCallExpression(e) && ts.isPropertyAccessExpression(e.expression) && e.expression.name.text === "has") {
    const setName = e.expression.expression;
    const arg = e.arguments[0];
    if (!ts.isIdentifier(setName) || !arg) return null;
    const d = (prog.decls.get(setName.text) ?? []).find((x) => x.getSourceFile() === e.getSourceFile());
    const init = d && ts.isVariableDeclaration(d) ? d.initializer : undefined;
    if (!init || !ts.isNewExpression(init) || !init.arguments?.[0] || !ts.isArrayLiteralExpression(init.arguments[0]))
      return null;
    const members = init.arguments[0].elements.filter(ts.isStringLiteral).map((x) => x.text);
    const k = stringsOf(arg, prog, new Set(), env);
    if (k.open || k.values.length === 0) return null;
    if (k.values.every((v) => members.includes(v))) return true;
    if (k.values.every((v) => !members.includes(v))) return false;
  }
  return null;
}

// What a called function's parameters hold: its arguments, or the defaults it names for
// those left out.
function bindArgs(
  f: ts.FunctionLikeDeclaration,
  args: readonly ts.Expression[],
  prog: Program,
  seen: Set<ts.Node>,
  env: Env,
): Env {
  const out: Env = new Map(env);
  f.parameters.forEach((param, i) => {
    const arg = args[i];
    if (ts.isIdentifier(param.name)) {
      out.set(
        param.name.text,
        arg
          ? stringsOf(arg, prog, seen, env)
          : param.initializer
            ? stringsOf(param.initializer, prog, seen, env)
            : { values: [], open: false, absent: true },
      );
      return;
    }
    if (!ts.isObjectBindingPattern(param.name)) return;
    for (const b of param.name.elements) {
      if (!ts.isIdentifier(b.name)) continue;
      const key = (b.propertyName ?? b.name).getText();
      let given: Strings | null = null;
      if (arg && ts.isObjectLiteralExpression(arg)) {
        given = { values: [], open: false, absent: true };
        for (const prop of arg.properties) {
          if (ts.isShorthandPropertyAssignment(prop) && prop.name.text === key)
            given = stringsOf(prop.name, prog, seen, env);
          if (ts.isPropertyAssignment(prop) && prop.name.getText() === key)
            given = stringsOf(prop.initializer, prog, seen, env);
        }
      }
      if (!given) given = { values: [], open: true };
      if (given.absent && b.initializer) given = stringsOf(b.initializer, prog, seen, env);
      out.set(b.name.text, given);
    }
  });
  return out;
}

function classesOf(e: ts.Expression, prog: Program, env: Env = NO_ENV): { set: ClassSet; forwards: boolean } {
  const set = emptyClasses();
  let forwards = false;
  const addTokens = (text: string, definite: boolean) => {
    for (const tok of text.split(/\s+/).filter(Boolean)) {
      // A word that is all hole is a class given from elsewhere: read where it is given.
      if (/^\u0000+$/.test(tok)) continue;
      if (tok.includes("\u0000")) {
        const re = new RegExp(
          `^${tok
            .split("\u0000")
            .map((s) => s.replace(/[-]/g, "\\-"))
            .join("[\\w-]*")}$`,
        );
        set.patterns.push(re);
      } else (definite ? set.definite : set.maybe).add(tok);
    }
  };
  if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) {
    addTokens(e.text, true);
    return { set, forwards };
  }
  if (ts.isTemplateExpression(e)) {
    // The fixed words of a template are always there; a word touching a hole is a pattern.
    const fixed = [e.head.text, ...e.templateSpans.map((s) => s.literal.text)].join("\u0000");
    for (const tok of fixed.split(/\s+/).filter(Boolean)) if (!tok.includes("\u0000")) set.definite.add(tok);
  }
  const refs = (n: ts.Node): boolean =>
    (ts.isIdentifier(n) && /^className$|^extra$/.test(n.text)) || ts.forEachChild(n, refs) === true;
  forwards = refs(e);
  const s = stringsOf(e, prog, new Set(), env);
  for (const v of s.values) addTokens(v, false);
  return { set, forwards };
}

const NOT_TYPED = new Set([
  "checkbox",
  "radio",
  "range",
  "color",
  "file",
  "submit",
  "button",
  "reset",
  "image",
  "hidden",
]);

// WebKit's placeholder colour where no rule gives one (darkGray), the same in both looks.
export const ENGINE_PLACEHOLDER = "#a9a9a9";

const COLOUR = /var\(--[\w-]+\)|#[0-9a-fA-F]{3,8}\b|rgba?\([^)]*\)|hsla?\([^)]*\)/;

function inlinePaints(
  style: ts.Expression,
  prog: Program,
  where: string,
  unread: Unread[],
): { colours: Paint[]; grounds: Paint[]; opacity?: number } {
  const colours: Paint[] = [];
  const grounds: Paint[] = [];
  let opacity: number | undefined;
  const visit = (n: ts.Node) => {
    if (ts.isPropertyAssignment(n) && ts.isIdentifier(n.name)) {
      const key = n.name.text;
      if (key === "opacity") {
        // A number written there; one worked out at run time is not read.
        const v = ts.isNumericLiteral(n.initializer) ? +n.initializer.text : NaN;
        if (v > 0 && v <= 1) opacity = Math.min(opacity ?? 1, v);
        return;
      }
      const target = key === "color" ? colours : /^background(Color|Image)?$/.test(key) ? grounds : null;
      if (target) {
        const s = stringsOf(n.initializer, prog);
        for (const v of s.values)
          if (COLOUR.test(v)) target.push({ value: v, from: `${where} style ${key}`, site: where });
        if (s.open && key === "color") {
          // Someone's own colour: a hole the caller fills with the program's own colours that
          // can go through it (a default for a record without one).
          const expr = n.initializer.getText();
          unread.push({ where, expr });
          colours.push({ value: "\u0000", from: `${where} style ${key} ${expr}`, site: where, own: expr });
        }
      }
      return;
    }
    ts.forEachChild(n, visit);
  };
  visit(style);
  return { colours, grounds, opacity };
}

// The attributes an element writes as plain words; an input that names no type, and is not
// given its props, is a text field.
function fixedAttrsOf(n: ts.JsxElement | ts.JsxSelfClosingElement): Map<string, string> {
  const out = new Map<string, string>();
  const props = openingOf(n).attributes.properties;
  for (const a of props)
    if (ts.isJsxAttribute(a) && a.initializer && ts.isStringLiteral(a.initializer))
      out.set(a.name.getText(), a.initializer.text);
  const named = (name: string) => props.some((a) => ts.isJsxAttribute(a) && a.name.getText() === name);
  if (tagOf(n) === "input" && !named("type") && !props.some(ts.isJsxSpreadAttribute)) out.set("type", "text");
  return out;
}

export interface Model {
  rules: Rule[];
  els: El[];
  texts: { el: number; where: string }[];
  unread: Unread[];
  parentsOf(el: El): number[] | "top";
}

// `root` is where the components' paths lie, for their types to be read.
export function readPage(css: Source[], tsx: Source[], root = "."): Model {
  const rules = css.flatMap((s) => parseRules(s.path, s.text));
  const prog = buildProgram(tsx, posix.resolve(root));
  const els: El[] = [];
  const byNode = new Map<ts.Node, El>();
  const unread: Unread[] = [];
  const lineOf = (n: ts.Node) => {
    const sf = n.getSourceFile();
    return `${sf.fileName}:${sf.getLineAndCharacterOfPosition(n.getStart()).line + 1}`;
  };
  for (const sf of prog.files.values()) {
    const visit = (n: ts.Node) => {
      if (isJsx(n) && isDom(tagOf(n))) {
        const where = lineOf(n);
        const cls = attr(n, "className");
        const { set, forwards } = cls ? classesOf(cls, prog) : { set: emptyClasses(), forwards: false };
        const style = attr(n, "style");
        const paints = style ? inlinePaints(style, prog, where, unread) : { colours: [], grounds: [] };
        const el: El = {
          id: els.length,
          where,
          tag: tagOf(n),
          node: n,
          classes: set,
          forwards,
          colours: paints.colours,
          grounds: paints.grounds,
          opacity: paints.opacity,
          hasText: false,
          fixedAttrs: fixedAttrsOf(n),
          placeholder:
            /^(input|textarea)$/.test(tagOf(n)) &&
            (attr(n, "placeholder") !== undefined || openingOf(n).attributes.properties.some(ts.isJsxSpreadAttribute)),
          parents: null,
        };
        els.push(el);
        byNode.set(n, el);
      }
      ts.forEachChild(n, visit);
    };
    visit(sf);
  }

  // Where the elements that take a forwarded className are used, what their users give.
  const usedClasses = (fnName: string): ClassSet => {
    const set = emptyClasses();
    for (const u of prog.usages.get(fnName) ?? []) {
      if (!isJsx(u)) continue;
      const c = attr(u, "className");
      if (!c) continue;
      const got = classesOf(c, prog).set;
      for (const x of [...got.definite, ...got.maybe]) set.maybe.add(x);
      set.patterns.push(...got.patterns);
    }
    return set;
  };

  // The named function (a component or a helper) a node is written in.
  const enclosingNamed = (n: ts.Node): { fn: ts.Node; name: string } | null => {
    for (let p = n.parent; p; p = p.parent)
      if (ts.isFunctionDeclaration(p) || ts.isFunctionExpression(p) || ts.isArrowFunction(p)) {
        const name = nameOfFunction(p);
        if (name) return { fn: p, name };
      }
    return null;
  };

  for (const el of els) {
    if (!el.forwards) continue;
    const f = enclosingNamed(el.node);
    if (!f) continue;
    const given = usedClasses(f.name);
    for (const x of given.maybe) el.classes.maybe.add(x);
    el.classes.patterns.push(...given.patterns);
  }

  // The DOM elements a node lies directly inside.
  const memo = new Map<ts.Node, number[] | "top">();
  const containersOf = (n: ts.Node, depth = 0): number[] | "top" => {
    if (memo.has(n)) return memo.get(n)!;
    memo.set(n, []); // a cycle adds nothing
    const out = depth > 40 ? "top" : findContainers(n, depth);
    memo.set(n, out);
    return out;
  };
  const union = (parts: (number[] | "top")[]): number[] | "top" => {
    if (parts.some((p) => p === "top")) return "top";
    return [...new Set((parts as number[][]).flat())];
  };
  // The elements in a component that render what it was given under `prop`.
  const renderersOf = (component: string, prop: string, at: ts.Node): number[] | null => {
    const out: number[] = [];
    for (const d of declsFor(prog, component, at)) {
      const f = functionOf(d);
      if (!f) continue;
      const visit = (c: ts.Node) => {
        if (ts.isJsxExpression(c) && c.expression) {
          const t = c.expression.getText();
          if (t === prop || t === `props.${prop}` || t.endsWith(`.${prop}`)) {
            const up = containersOf(c.parent);
            if (up !== "top") out.push(...up);
          }
        }
        ts.forEachChild(c, visit);
      };
      visit(f);
    }
    return out.length > 0 ? out : null;
  };
  // The elements a component hands the rest of its props to (`{...rest}`): its children go there.
  const spreadersOf = (component: string, at: ts.Node): number[] | null => {
    const out: number[] = [];
    for (const d of declsFor(prog, component, at)) {
      const f = functionOf(d);
      if (!f) continue;
      const visit = (c: ts.Node) => {
        if (isJsx(c) && isDom(tagOf(c)) && openingOf(c).attributes.properties.some(ts.isJsxSpreadAttribute))
          out.push(byNode.get(c)!.id);
        ts.forEachChild(c, visit);
      };
      visit(f);
    }
    return out.length > 0 ? out : null;
  };
  // An element of a component as one place uses it: its classes read with that place's props,
  // and, for an outer element, lying where that place puts it.
  const instances = new Map<string, number>();
  const instanceAt = (
    el: El,
    component: string,
    use: ts.JsxElement | ts.JsxSelfClosingElement,
    depth: number,
  ): number => {
    const key = `${el.id}@${use.getSourceFile().fileName}:${use.pos}`;
    const had = instances.get(key);
    if (had !== undefined) return had;
    const env: Env = new Map();
    const f = declsFor(prog, component, use)
      .map(functionOf)
      .find((x) => x);
    const param = f?.parameters[0];
    if (param && ts.isObjectBindingPattern(param.name))
      for (const b of param.name.elements) {
        if (!ts.isIdentifier(b.name)) continue;
        const key2 = (b.propertyName ?? b.name).getText();
        const given = attr(use, key2);
        env.set(
          b.name.text,
          given
            ? stringsOf(given, prog)
            : b.initializer
              ? stringsOf(b.initializer, prog)
              : { values: [], open: false, absent: true },
        );
      }
    const cls = attr(el.node, "className");
    const inst: El = {
      ...el,
      id: els.length,
      classes: cls ? classesOf(cls, prog, env).set : emptyClasses(),
      forwards: false,
      parents: null,
    };
    els.push(inst);
    instances.set(key, inst.id);
    inst.parents = isRoot(el.node) ? containersOf(use, depth + 1) : parentsOf(el);
    return inst.id;
  };
  const isRoot = (n: ts.Node) => {
    for (let p = n.parent; p; p = p.parent) {
      if (isJsx(p) || ts.isJsxOpeningElement(p)) return false;
      if ((ts.isFunctionDeclaration(p) || ts.isFunctionExpression(p) || ts.isArrowFunction(p)) && nameOfFunction(p))
        return true;
    }
    return false;
  };
  const findContainers = (n: ts.Node, depth: number): number[] | "top" => {
    let child: ts.Node = n;
    for (let p = n.parent; p; child = p, p = p.parent) {
      if (isJsx(p) || (ts.isJsxOpeningElement(p) && ts.isJsxElement(p.parent))) {
        const j = isJsx(p) ? p : (p.parent as ts.JsxElement);
        const tag = tagOf(j);
        if (isDom(tag)) {
          if (ts.isJsxOpeningElement(p) || ts.isJsxSelfClosingElement(p)) continue; // an attribute of it
          return [byNode.get(j)!.id];
        }
        // Inside a component's element: what renders that child or that prop.
        let prop = "children";
        for (let q: ts.Node | undefined = child; q && q !== j; q = q.parent)
          if (ts.isJsxAttribute(q)) prop = q.name.getText();
        const r = renderersOf(tag, prop, j) ?? (prop === "children" ? spreadersOf(tag, j) : null);
        if (r) return r.map((id) => instanceAt(els[id], tag, j, depth));
        return containersOf(j, depth + 1);
      }
      if (ts.isFunctionDeclaration(p) || ts.isFunctionExpression(p) || ts.isArrowFunction(p)) {
        const name = nameOfFunction(p);
        if (!name) continue; // a callback inside an element: keep climbing
        const uses = prog.usages.get(name) ?? [];
        if (uses.length === 0) return "top";
        return union(uses.map((u) => containersOf(u, depth + 1)));
      }
      if (ts.isVariableDeclaration(p) && ts.isIdentifier(p.name)) {
        // An element kept in a name: it lies where the name is written.
        const name = p.name.text;
        const scope = enclosingNamed(p)?.fn ?? p.getSourceFile();
        const spots: ts.Node[] = [];
        const visit = (c: ts.Node) => {
          if (ts.isIdentifier(c) && c.text === name && c !== p.name) spots.push(c);
          ts.forEachChild(c, visit);
        };
        visit(scope);
        if (spots.length === 0) return "top";
        return union(spots.map((s) => containersOf(s, depth + 1)));
      }
      if (ts.isSourceFile(p)) return "top";
    }
    return "top";
  };

  const parentsOf = (el: El): number[] | "top" => el.parents ?? containersOf(el.node);

  // Text: words written in an element, or a value put there.
  const texts: { el: number; where: string }[] = [];
  for (const sf of prog.files.values()) {
    const visit = (n: ts.Node) => {
      const isText =
        (ts.isJsxText(n) && n.text.trim() !== "") ||
        (ts.isJsxExpression(n) && n.expression && !ts.isJsxAttribute(n.parent) && writesText(n.expression));
      if (isText) {
        const up = containersOf(n);
        if (up !== "top") for (const id of up) texts.push({ el: id, where: lineOf(n) });
      }
      ts.forEachChild(n, visit);
    };
    visit(sf);
  }
  for (const t of texts) els[t.el].hasText = true;
  return { rules, els, texts, unread, parentsOf };
}

// An expression child that writes words rather than elements: a value, a call, a choice of
// words. Elements, children passed on and lists of elements are followed as elements.
function writesText(e: ts.Expression): boolean {
  if (ts.isIdentifier(e)) return !/^(children|props)$/.test(e.text) && !/^[A-Z]/.test(e.text);
  if (ts.isPropertyAccessExpression(e)) return !/children$/.test(e.name.text);
  let jsx = false;
  const visit = (n: ts.Node) => {
    if (isJsx(n) || ts.isJsxFragment(n)) jsx = true;
    else ts.forEachChild(n, visit);
  };
  visit(e);
  if (!jsx) return true;
  // `cond ? "words" : <El/>` writes the words too.
  if (ts.isConditionalExpression(e)) return writesText(e.whenTrue) || writesText(e.whenFalse);
  if (ts.isBinaryExpression(e)) return !isJsx(e.right) && writesText(e.right);
  return false;
}

// ---- matching rules to elements ----

function possible(set: ClassSet, c: string) {
  return set.definite.has(c) || set.maybe.has(c) || set.patterns.some((p) => p.test(c));
}

export function drawnTexts(model: Model, theme: Theme, vars: Record<string, string>, floor: Paint[]): Drawn[] {
  const { rules, els } = model;
  const live = rules.filter((r) => r.theme === null || r.theme === theme);
  // Whether some element the given one lies inside (at any depth) may carry a compound's
  // classes; where the chain of parents ends unknown, it may.
  const insideMemo = new Map<string, Map<number, boolean>>();
  const inside = (el: El, a: Compound): boolean => {
    const key = a.classes.join(".");
    let memo = insideMemo.get(key);
    if (!memo) insideMemo.set(key, (memo = new Map()));
    const hit = memo.get(el.id);
    if (hit !== undefined) return hit;
    memo.set(el.id, false); // a cycle finds nothing new
    // Where the chain of parents is lost, no ancestor is assumed: what lies there is held
    // against the floor instead.
    const up = model.parentsOf(el);
    const r = up !== "top" && up.some((id) => carries(els[id], a) || inside(els[id], a));
    memo.set(el.id, r);
    return r;
  };
  // An attribute a rule asks for that the element writes otherwise.
  const refuses = (c: Compound, el: El) =>
    c.attrs.some(([name, value]) => el.fixedAttrs.has(name) && el.fixedAttrs.get(name) !== value);
  const carries = (el: El, a: Compound) =>
    (!a.tag || a.tag === el.tag) && a.classes.every((c) => possible(el.classes, c));
  const matches = (r: Rule, el: El) => {
    if (r.subject.tag && r.subject.tag !== el.tag) return false;
    if (refuses(r.subject, el)) return false;
    if (!r.subject.classes.every((c) => possible(el.classes, c))) return false;
    if (r.parent) {
      const up = model.parentsOf(el);
      if (up === "top" || !up.some((id) => carries(els[id], r.parent!))) return false;
    }
    return r.ancestors.every((a) => inside(el, a));
  };
  const definiteOn = (r: Rule, el: El) => r.definite && r.subject.classes.every((c) => el.classes.definite.has(c));
  const perEl = new Map<number, Rule[]>();
  const rulesOf = (el: El) => {
    if (!perEl.has(el.id))
      perEl.set(
        el.id,
        live.filter((r) => matches(r, el)),
      );
    return perEl.get(el.id)!;
  };
  const opaque = (value: string) => {
    const found = [...value.matchAll(/var\(--([\w-]+)\)|(#[0-9a-fA-F]{3,8}\b|rgba?\([^)]*\)|hsla?\([^)]*\))/g)];
    const alpha = (c: string) => /^(rgba|hsla)|transparent/.test(c) || /^#([0-9a-f]{4}|[0-9a-f]{8})$/i.test(c);
    return found.length > 0 && found.every((m) => (m[1] ? !alpha(vars[m[1]] ?? "rgba") : !alpha(m[2])));
  };
  const paints = (value: string) => COLOUR.test(value) && !/^(none|transparent|inherit)\b/.test(value);

  const colourMemo = new Map<number, Paint[]>();
  const coloursOf = (el: El): Paint[] => {
    if (colourMemo.has(el.id)) return colourMemo.get(el.id)!;
    colourMemo.set(el.id, []);
    const own: Paint[] = el.colours.map((p) => ({ ...p, el: el.id }));
    // Someone's own colour may be empty, leaving the rules' colour.
    let fixed = el.colours.some((p) => p.own === undefined);
    // An inline colour is over every rule.
    if (!fixed)
      for (const r of rulesOf(el))
        if (r.color !== undefined && COLOUR.test(r.color)) {
          // Rules that change this colour when one ancestor carries a class (`.item.active .note`).
          const yields = rulesOf(el).filter(
            (o) =>
              o.color !== undefined &&
              COLOUR.test(o.color) &&
              over(o, r) &&
              o.ancestors.length + (o.parent ? 1 : 0) === 1 &&
              !o.subject.state,
          );
          own.push({ value: r.color, from: `${r.where} ${r.selector}`, rule: r, el: el.id, yields });
          if (definiteOn(r, el)) fixed = true;
        }
    if (!fixed) {
      const up = model.parentsOf(el);
      if (up === "top") own.push({ value: "var(--text-strong)", from: "the page's own text" });
      else for (const id of up) own.push(...coloursOf(els[id]));
    }
    const out = dedupe(own);
    colourMemo.set(el.id, out);
    return out;
  };

  const groundMemo = new Map<number, Ground[]>();
  const groundsOf = (el: El): Ground[] => {
    if (groundMemo.has(el.id)) return groundMemo.get(el.id)!;
    groundMemo.set(el.id, []);
    const own: Paint[] = el.grounds.map((p) => ({ ...p, el: el.id }));
    let fixed = el.grounds.some((g) => opaque(g.value));
    let always = false; // a rule always in force gives it a background, translucent or not
    let clear = false;
    // An inline background is over every rule.
    if (el.grounds.length === 0)
      for (const r of rulesOf(el)) {
        if (r.background === undefined) continue;
        if (!paints(r.background)) {
          clear = true;
          continue;
        }
        // Where this background applies, so does every plain colour rule naming less of the element.
        const ownColour = rulesOf(el).some(
          (c) =>
            c.color !== undefined &&
            COLOUR.test(c.color) &&
            c.definite &&
            c.subject.classes.every((x) => r.subject.classes.includes(x)),
        );
        own.push({ value: r.background, from: `${r.where} ${r.selector}`, rule: r, el: el.id, ownColour });
        if (definiteOn(r, el) && opaque(r.background)) fixed = true;
        if (definiteOn(r, el)) always = true;
      }
    let below: Ground[] = [];
    if (!fixed || clear || own.some((p) => !opaque(p.value))) {
      const up = model.parentsOf(el);
      if (up === "top") below = floor.map((p) => ({ layers: [p] }));
      else for (const id of up) below.push(...groundsOf(els[id]));
      below = dedupeGrounds(below).slice(0, 64);
    }
    const out: Ground[] = [];
    for (const p of own) {
      if (opaque(p.value)) out.push({ layers: [p] });
      else for (const b of below) out.push({ layers: [p, ...b.layers] });
    }
    if (!fixed && !always) out.push(...below);
    const r = dedupeGrounds(out).slice(0, 96);
    groundMemo.set(el.id, r);
    return r;
  };

  // The least opacity an element's text can be shown at: its own (inline over its rules),
  // times the least of the elements it lies inside.
  const opacityMemo = new Map<number, number>();
  const opacityOf = (el: El): number => {
    const had = opacityMemo.get(el.id);
    if (had !== undefined) return had;
    opacityMemo.set(el.id, 1); // a cycle fades no further
    const rules = rulesOf(el).filter((r) => r.opacity !== undefined && r.opacity > 0);
    const own = el.opacity ?? Math.min(1, ...rules.map((r) => r.opacity!));
    const up = model.parentsOf(el);
    const below = up === "top" || up.length === 0 ? 1 : Math.min(...up.map((id) => opacityOf(els[id])));
    const out = own * below;
    opacityMemo.set(el.id, out);
    return out;
  };

  const largeOf = (el: El) => {
    const sizes = rulesOf(el).filter((r) => r.large !== null);
    return sizes.length > 0 && sizes.every((r) => r.large) && sizes.some((r) => definiteOn(r, el));
  };

  // Only a field one types into draws a placeholder: where its type is not told (its props
  // passed on), the backgrounds of the other kinds of input are not behind it.
  const fieldGrounds = (el: El) =>
    groundsOf(el).filter(
      (g) =>
        !g.layers.some(
          (l) => l.el === el.id && l.rule?.subject.attrs.some(([n, v]) => n === "type" && NOT_TYPED.has(v)),
        ),
    );

  // The elements a text lies inside, each at the fewest steps up it is found.
  const depthOf = (el: El): Map<number, number> => {
    const out = new Map<number, number>([[el.id, 0]]);
    let ring = [el.id];
    for (let step = 1; ring.length > 0 && out.size < 4096; step++) {
      const next: number[] = [];
      for (const id of ring) {
        const up = model.parentsOf(els[id]);
        if (up !== "top")
          for (const p of up)
            if (!out.has(p)) {
              out.set(p, step);
              next.push(p);
            }
      }
      ring = next;
    }
    return out;
  };

  const drawn: Drawn[] = [];
  const seen = new Set<number>();
  for (const t of model.texts) {
    if (seen.has(t.el)) continue;
    seen.add(t.el);
    const el = els[t.el];
    drawn.push({
      where: el.where,
      colours: coloursOf(el),
      grounds: groundsOf(el),
      large: largeOf(el),
      opacity: opacityOf(el),
      depth: depthOf(el),
    });
  }
  // Text an element's own rules write: generated content and a field's placeholder, on what
  // the element lies on.
  for (const r of live) {
    if (!/::?(before|after|placeholder)\b/.test(r.selector) || r.color === undefined || !COLOUR.test(r.color)) continue;
    const placeholder = /::placeholder\b/.test(r.selector);
    for (const el of els)
      if (matches(r, el) && (!placeholder || el.placeholder))
        drawn.push({
          where: `${el.where} ${r.selector}`,
          colours: [{ value: r.color, from: `${r.where} ${r.selector}`, rule: r, el: el.id }],
          grounds: placeholder ? fieldGrounds(el) : groundsOf(el),
          large: r.large === true,
          opacity: opacityOf(el),
        });
  }
  // A field's placeholder no rule colours is drawn in the engine's own grey.
  const placeholderRules = live.filter((r) => /::placeholder\b/.test(r.selector) && r.color !== undefined);
  for (const el of els)
    if (el.placeholder && !placeholderRules.some((r) => matches(r, el)))
      drawn.push({
        where: `${el.where} ::placeholder`,
        colours: [{ value: ENGINE_PLACEHOLDER, from: "the engine's default placeholder colour" }],
        grounds: fieldGrounds(el),
        large: false,
        opacity: opacityOf(el),
      });
  // A colour rule that matches no element of the components (text from markdown, say, or a
  // rule left behind): its colour on its own background, or on every page surface.
  const used = new Set<Rule>();
  for (const el of els) for (const r of rulesOf(el)) used.add(r);
  for (const r of live) {
    if (used.has(r) || r.color === undefined || !COLOUR.test(r.color)) continue;
    const colour = { value: r.color, from: `${r.where} ${r.selector}`, rule: r, el: -1 };
    const own =
      r.background !== undefined && paints(r.background)
        ? { value: r.background, from: colour.from, rule: r, el: -1 }
        : null;
    const grounds =
      own && opaque(own.value) ? [{ layers: [own] }] : floor.map((f) => ({ layers: own ? [own, f] : [f] }));
    drawn.push({ where: colour.from, colours: [colour], grounds, large: r.large === true, opacity: r.opacity ?? 1 });
  }
  return drawn;
}

function dedupe(ps: Paint[]): Paint[] {
  const m = new Map<string, Paint>();
  for (const p of ps) if (!m.has(`${p.value}${p.from}${p.el}`)) m.set(`${p.value}${p.from}${p.el}`, p);
  return [...m.values()];
}

function dedupeGrounds(gs: Ground[]): Ground[] {
  const m = new Map<string, Ground>();
  for (const g of gs) {
    const k = g.layers.map((l) => `${l.value}${l.el}${l.from}`).join("|");
    if (!m.has(k)) m.set(k, g);
  }
  return [...m.values()];
}

// Whether rule `a` wins over rule `b` on an element both match: it names all of b's
// subject and more of it, so where it applies b's declarations give way.
function over(a: Rule, b: Rule): boolean {
  if (a === b) return false;
  if (!b.subject.classes.every((c) => a.subject.classes.includes(c))) return false;
  const weight = (r: Rule) =>
    r.subject.classes.length * 10 +
    (r.subject.state ? 10 : 0) +
    r.ancestors.length * 10 +
    (r.parent ? 10 : 0) +
    (r.subject.tag ? 1 : 0);
  return weight(a) > weight(b);
}

// Whether a text colour and the top layer of a ground can be in force together. A rule that
// sets both pairs its colour with its own background, unless a rule over it on the same
// element changes one of them; a colour from another element (inherited) meets no
// background of a rule that sets a colour too. A colour an element sets (inline, or by its
// rules) is over what it would inherit: it lies on the backgrounds of the elements it is
// inside (`depth`, counted from the text up), whatever colour their rules set, except where
// a rule over it that asks for one ancestor's classes is in force with that background.
export function together(colour: Paint, top: Paint, depth?: Map<number, number>): boolean {
  const rc = colour.rule;
  const rg = top.rule;
  const cd = colour.el === undefined ? undefined : depth?.get(colour.el);
  const gd = top.el === undefined ? undefined : depth?.get(top.el);
  const inside = cd !== undefined && gd !== undefined && cd < gd;
  // Where the ground's rule is in force its element carries what a rule over the colour asks
  // of an ancestor, so that rule's colour is the one drawn there.
  const yielded =
    inside &&
    rg !== undefined &&
    colour.yields?.some((o) => {
      const a = o.parent ?? o.ancestors[0];
      return (
        !a.state &&
        (!a.tag || a.tag === rg.subject.tag) &&
        a.classes.every((c) => rg.subject.classes.includes(c)) &&
        (!o.parent || gd === cd + 1)
      );
    });
  if (yielded) return false;
  if (top.ownColour && colour.el !== top.el && !inside) return false;
  if (rg && rg.color !== undefined && COLOUR.test(rg.color)) {
    if (rc === rg) return true;
    if (colour.el !== top.el) {
      if (!inside) return false;
    } else if (!rc) return colour.site !== undefined;
    else if (!over(rc, rg)) return false;
  }
  if (rc && rc.background !== undefined) {
    if (rc === rg) return true;
    const clear = !COLOUR.test(rc.background) || /^(none|transparent)\b/.test(rc.background);
    if (top.el !== colour.el) return clear;
    if (!rg) return true;
    return over(rg, rc);
  }
  return true;
}
