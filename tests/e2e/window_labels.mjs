// Every registered test that opens a window carries the label `window`, and no other test
// does, so `ctest -LE window` runs exactly the suites that need no display. A test opens a
// window when a script it runs, or one that script imports, starts a display: Xvfb spawned
// (`startXvfb` of the window harness) or `xvfb-run`.
//   node window_labels.mjs <ctest> <build folder> <source folder> [this test's name]
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { dirname, relative, resolve } from "node:path";

const [ctest, build, source, self = "window_labels"] = process.argv.slice(2);
const LABEL = "window";
// What starts a display, as the scripts spell it.
const STARTS_DISPLAY = [/\bspawn\(\s*"Xvfb"/, /\bstartXvfb\(/, /\bxvfb-run\b/];

const listed = JSON.parse(
  execFileSync(ctest, ["--show-only=json-v1"], {
    cwd: build,
    encoding: "utf8",
    maxBuffer: 1 << 30,
  }),
);

// A script of the tree: a file under the source folder, outside the build, that is not a
// program's source.
const buildRoot = resolve(build) + "/";
const isScript = (path) =>
  path.startsWith(source + "/") &&
  !path.startsWith(buildRoot) &&
  existsSync(path) &&
  statSync(path).isFile() &&
  !/\.(cpp|h)$/.test(path);

const texts = new Map();
const textOf = (file) => {
  if (!texts.has(file)) texts.set(file, readFileSync(file, "utf8"));
  return texts.get(file);
};

// Whether a script, or one it imports by a relative path, starts a display; by file.
const starts = new Map();
function startsDisplay(start) {
  if (starts.has(start)) return starts.get(start);
  const seen = new Set();
  const todo = [start];
  let found = false;
  while (todo.length && !found) {
    const file = todo.pop();
    if (seen.has(file) || !isScript(file)) continue;
    seen.add(file);
    const text = textOf(file);
    found = STARTS_DISPLAY.some((re) => re.test(text));
    if (!/\.m?js$/.test(file)) continue;
    for (const m of text.matchAll(/(?:from\s+|import\s*\(\s*)"(\.{1,2}\/[^"]+)"/g)) {
      todo.push(resolve(dirname(file), m[1]));
    }
  }
  starts.set(start, found);
  return found;
}

function opensWindow(test) {
  const args = (test.command ?? []).map((a) => resolve(build, a));
  return args.filter(isScript).some(startsDisplay);
}

const propertyOf = (test, name) => (test.properties ?? []).find((p) => p.name === name)?.value ?? [];
const labelsOf = (test) => propertyOf(test, "LABELS");

// ctest starts a fixture's set-up test for any test that requires it, label or not: a test
// without the label that requires a fixture set up by a window test opens that window too.
const windowFixtures = new Set(
  listed.tests.filter((t) => labelsOf(t).includes(LABEL)).flatMap((t) => propertyOf(t, "FIXTURES_SETUP")),
);

const missing = [];
const extra = [];
const pulled = [];
let windows = 0;
for (const test of listed.tests) {
  if (test.name === self) continue;
  const opens = opensWindow(test);
  const labelled = labelsOf(test).includes(LABEL);
  if (opens) windows += 1;
  if (opens && !labelled) missing.push(test.name);
  if (!opens && labelled) extra.push(test.name);
  const needs = propertyOf(test, "FIXTURES_REQUIRED").filter((f) => windowFixtures.has(f));
  if (!labelled && needs.length) pulled.push(`${test.name} (${needs.join(", ")})`);
}

let failed = false;
if (missing.length) {
  failed = true;
  console.error(`These tests open a window but lack the label \`${LABEL}\`:\n  ${missing.join("\n  ")}`);
}
if (extra.length) {
  failed = true;
  console.error(`These tests carry the label \`${LABEL}\` but open no window:\n  ${extra.join("\n  ")}`);
}
if (pulled.length) {
  failed = true;
  console.error(
    `These tests lack the label \`${LABEL}\` but require a fixture a window test sets up:\n  ${pulled.join("\n  ")}`,
  );
}
if (windows === 0) {
  // The criterion itself broke (a renamed harness function): nothing would be found.
  failed = true;
  console.error("no registered test was found to open a window");
}
if (failed) {
  console.error(
    `(a window test starts a display through ${relative(source, resolve(source, "tests/e2e/harness.mjs"))})`,
  );
  process.exit(1);
}
console.log(`${windows} tests open a window, each labelled \`${LABEL}\``);
