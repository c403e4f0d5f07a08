// Benchmark, not a test: process start → the page's first screen (the sign-in form, on a
// fresh home with a configured model) beside a bare GTK 3 + WebKitGTK window that loads
// one page from a custom scheme (bench/bare_window), both run by WebKitWebDriver under
// Xvfb, alternated for five rounds; each figure is the first-screen mark of the page
// (performance.timeOrigin plus its "first-screen" mark) less the process's start time.
// Both pages set the mark once the first screen is painted (a task queued from the next
// frame's callback), so each figure counts its page's style, layout and paint.
// Then memory at rest: signed in against the companion stand-in (the bare window on its one
// page) and 30 s idle, the resident memory of the process tree and of its web process,
// alternated the same way. Last, the page bundle: raw and brotli bytes of each screen's
// scripts. ROUNDS and REST_ROUNDS (5 each) set the rounds; BENCH_QUICK=1 runs one of each,
// with no idle time.
//   node bench/page_startup.mjs <ostrelai binary> <build dir> [pindle-standin binary]
import { readdirSync, readFileSync, realpathSync, statSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { configuredHome, startProgram, within } from "../tests/e2e/harness.mjs";
import { startWorkSession } from "../tests/e2e/work_session.mjs";
import { median, range, rssOf, runProcesses, startedAt } from "./bench_procs.mjs";
import { sized } from "./quick.mjs";

const binary = realpathSync(process.argv[2] ?? "build/ostrelai");
const buildDir = realpathSync(process.argv[3] ?? "build");
const bare = realpathSync(join(buildDir, "bench", "bare_window", "bench_bare_window"));
const standin = realpathSync(process.argv[4] ?? join(buildDir, "stand-ins/pindle/pindle-standin"));
const ROUNDS = Number(process.env.ROUNDS ?? sized(5, 1));
const REST_ROUNDS = Number(process.env.REST_ROUNDS ?? sized(5, 1));
const IDLE_MS = sized(30000, 0);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function firstScreen(program, home) {
  const { driver, cleanup } = await startProgram({ binary: program, buildDir, keepHome: home });
  try {
    const mark = await within(
      60000,
      "the first screen",
      () =>
        driver.exec(
          "const m = performance.getEntriesByName('first-screen')[0]; return m ? { at: performance.timeOrigin + m.startTime, origin: performance.timeOrigin, dcl: performance.getEntriesByType('navigation')[0]?.domContentLoadedEventEnd, signIn: !!document.querySelector('[data-testid=signin-account], [data-testid=bare-first-screen]') } : null",
        ),
      20,
    );
    // Without the daemon stand-in the program opens on the first-run screen instead, a
    // different (and much shorter) path than the one measured here.
    if (!mark.signIn)
      throw new Error(
        `${program} did not open on the sign-in form: is the daemon stand-in built (the brindlex_standin target)?`,
      );
    const proc = runProcesses(home).find((p) => p.exe === program);
    if (!proc) throw new Error(`no process of ${program}`);
    const start = startedAt(proc.pid);
    return { ms: mark.at - start, before: mark.origin - start, dcl: mark.dcl };
  } finally {
    await cleanup();
  }
}

const ours = [];
const theirs = [];
const dcl = { ours: [], theirs: [] };
const before = { ours: [], theirs: [] };
for (let i = 0; i < ROUNDS; i++) {
  const a = await firstScreen(binary, configuredHome());
  const b = await firstScreen(bare, configuredHome());
  ours.push(a.ms);
  theirs.push(b.ms);
  dcl.ours.push(a.dcl);
  dcl.theirs.push(b.dcl);
  before.ours.push(a.before);
  before.theirs.push(b.before);
}
if (ROUNDS) {
  console.log(`page_startup: process start → first screen, ${ROUNDS} rounds alternated with the bare window`);
  console.log(
    `  ostrelai ${range(ours)} ms (median ${median(ours).toFixed(0)}), bare window ${range(theirs)} ms (median ${median(theirs).toFixed(0)})`,
  );
  console.log(
    `  ratio of medians ${(median(ours) / median(theirs)).toFixed(2)} ×; DOMContentLoaded median ${median(dcl.ours).toFixed(0)} vs ${median(dcl.theirs).toFixed(0)} ms`,
  );
  console.log(
    `  of which before the page's navigation began (process start → timeOrigin): median ${median(before.ours).toFixed(0)} vs ${median(before.theirs).toFixed(0)} ms`,
  );
  const page = (xs, bs) => median(xs.map((x, i) => x - bs[i]));
  console.log(
    `  and the page's own (timeOrigin → first screen): median ${page(ours, before.ours).toFixed(0)} vs ${page(theirs, before.theirs).toFixed(0)} ms`,
  );
}

async function restOurs() {
  const ui = await startWorkSession({ binary, buildDir, standinBinary: standin, shotPrefix: "bench-rest" });
  try {
    await ui.signIn();
    await sleep(IDLE_MS);
    return { tree: rssOf(ui.home), web: rssOf(ui.home, "WebKitWebProcess") };
  } finally {
    await ui.cleanup();
  }
}
async function restBare() {
  const home = configuredHome();
  const { driver, cleanup } = await startProgram({ binary: bare, buildDir, keepHome: home });
  try {
    await within(
      60000,
      "the page",
      () => driver.exec("return performance.getEntriesByName('first-screen').length > 0"),
      20,
    );
    await sleep(IDLE_MS);
    return { tree: rssOf(home), web: rssOf(home, "WebKitWebProcess") };
  } finally {
    await cleanup();
  }
}
const rest = { ours: [], theirs: [] };
for (let i = 0; i < REST_ROUNDS; i++) {
  rest.ours.push(await restOurs());
  rest.theirs.push(await restBare());
}
if (REST_ROUNDS) {
  const tree = (xs) => median(xs.map((x) => x.tree));
  const web = (xs) => median(xs.map((x) => x.web));
  console.log(`memory at rest, 30 s idle (ostrelai signed in), ${REST_ROUNDS} rounds alternated, medians:`);
  console.log(
    `  process tree ${tree(rest.ours).toFixed(0)} vs ${tree(rest.theirs).toFixed(0)} MiB (${(tree(rest.ours) / tree(rest.theirs)).toFixed(2)} ×); web process ${web(rest.ours).toFixed(0)} vs ${web(rest.theirs).toFixed(0)} MiB`,
  );
}

// What each window parses first: the entry's scripts and what they import statically.
const dist = join(buildDir, "web", "dist");
const assets = join(dist, "assets");
const size = (name) => {
  const bytes = readFileSync(join(assets, name));
  return [bytes.length, brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length];
};
const files = readdirSync(assets).filter((n) => n.endsWith(".js"));
// The scripts a window's page names (the entry and the chunks it runs first).
const named = (page) =>
  [...readFileSync(join(dist, page), "utf8").matchAll(/src="\.\/assets\/([^"]+\.js)"/g)].map((m) => m[1]);
const staticImports = (name, seen = new Set()) => {
  if (seen.has(name)) return seen;
  seen.add(name);
  const text = readFileSync(join(assets, name), "utf8");
  for (const m of text.matchAll(/import\s*(?:[^"'()]*?from\s*)?["']\.\/([^"']+\.js)["']/g)) staticImports(m[1], seen);
  return seen;
};
const screen = (label, roots) => {
  const all = new Set();
  for (const r of roots) for (const n of staticImports(r)) all.add(n);
  let raw = 0;
  let br = 0;
  for (const n of all) {
    const [a, b] = size(n);
    raw += a;
    br += b;
  }
  console.log(`  ${label}: ${raw} bytes raw, ${br} brotli (${[...all].join(", ")})`);
};
const chunk = (prefix) => files.find((n) => n.startsWith(prefix));
screen("first run and sign-in", named("index.html"));
screen("canvas window", named("canvas.html"));
for (const [label, prefix] of [
  ["the rest of the main window", "mainWindowParts-"],
  ["workbench", "Workbench-"],
  ["work page", "WorkPage-"],
  ["settings", "UserSettingsModal-"],
  ["poster engine", "PosterPane-"],
]) {
  const c = chunk(prefix);
  if (c) screen(`${label} (on demand)`, [c]);
}
let raw = 0;
for (const n of readdirSync(assets, { recursive: true }))
  if (statSync(join(assets, n)).isFile()) raw += statSync(join(assets, n)).size;
console.log(`  bundle in all: ${raw} bytes raw`);
