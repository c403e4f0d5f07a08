// The daemon stand-in's surface, three ways that must agree: the table it routes by (printed
// by `brindlex standin routes`), the table of its README, and the paths the program's native
// clients of the daemon call (every literal daemon path in src/, `{}` and a trailing `/` taken
// for one segment).
//   node routes_listed.mjs <brindlex stand-in> <source folder> <scratch folder>
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join, relative } from "node:path";

const [standin, source, scratch] = process.argv.slice(2);
// The clients in src/ of services other than the daemon, whose paths also begin with /api/.
const OTHER_SERVICES = new Map([
  ["src/tickets/outcome.cpp", "the companion service's bot messages"],
  ["src/monitors/notify.cpp", "the companion service's bot messages"],
  ["src/binding/companion.cpp", "the companion service's bot bindings"],
  ["src/update/check.cpp", "the update server"],
  ["src/ai_check/ai_check.cpp", "the model providers"],
]);

const config = mkdtempSync(join(scratch, "routes-"));
let served;
try {
  served = execFileSync(
    standin,
    ["standin", "routes", "--config-dir", config],
    { encoding: "utf8" },
  )
    .split("\n")
    .filter(Boolean);
} finally {
  rmSync(config, { recursive: true, force: true });
}

const readme = readFileSync(
  join(source, "stand-ins/brindlex/README.md"),
  "utf8",
);
const listed = [...readme.matchAll(/^\| `([A-Z]+)` \| `(\/[^`]*)` \|/gm)].map(
  (m) => `${m[1]} ${m[2]}`,
);

const failures = [];
const inReadme = new Set(listed);
const inRouter = new Set(served);
for (const r of served)
  if (!inReadme.has(r))
    failures.push(`served but not in README.md's table: ${r}`);
for (const r of listed)
  if (!inRouter.has(r))
    failures.push(`in README.md's table but not served: ${r}`);
if (served.length === 0) failures.push("the stand-in listed no routes");

// Every literal daemon path of the native side, by file.
const DAEMON_PATH =
  /(?:^|[}\d])(\/(?:health|pair|admin|api|ws)(?![A-Za-z0-9_-])[A-Za-z0-9_/{}.-]*)/;
function* files(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) yield* files(p);
    else if (/\.(cpp|h)$/.test(e.name)) yield p;
  }
}
const calls = [];
for (const file of files(join(source, "src"))) {
  const name = relative(source, file);
  if (OTHER_SERVICES.has(name)) continue;
  readFileSync(file, "utf8")
    .split("\n")
    .forEach((line, i) => {
      if (/^\s*\/\//.test(line)) return;
      const code = line.replace(/\s\/\/ .*$/, "");
      for (const m of code.matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
        const found = DAEMON_PATH.exec(m[1]);
        if (!found) continue;
        const path = found[1]
          .replace(/\{\}\{\}$/, "{}")
          .replace(/\/$/, "/{}")
          .replace(/\{[^}]*\}/g, "{id}");
        calls.push({ where: `${name}:${i + 1}`, path });
      }
    });
}
const segments = (p) => p.split("/").filter(Boolean);
const matches = (pattern, path) => {
  const want = segments(pattern);
  const have = segments(path);
  return (
    want.length === have.length &&
    want.every((w, i) => w.startsWith("{") || w === have[i])
  );
};
const routes = served.map((r) => r.split(" ")[1]);
for (const call of calls) {
  if (!routes.some((r) => matches(r, call.path))) {
    failures.push(
      `${call.where} calls ${call.path}, which the stand-in does not serve`,
    );
  }
}
if (calls.length === 0)
  failures.push("no native call of the daemon was found in src/");

if (failures.length) {
  console.error(failures.join("\n"));
  console.error(
    '(stand-ins/brindlex/README.md, "What it serves"; CONTRIBUTING.md, "A daemon endpoint")',
  );
  process.exit(1);
}
if (process.env.ROUTES_VERBOSE)
  for (const c of calls) console.log(c.where, c.path);
console.log(
  `${served.length} routes served and listed; ${calls.length} native calls, each served`,
);
