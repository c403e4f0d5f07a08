// The daemon stand-in's surface, three ways that must agree: the table it routes by (printed
// by `brindlex standin routes`), the table of its README, and the requests the program's native
// clients of the daemon make (every literal daemon path in src/, `{}` and a trailing `/` taken
// for one segment, with the method it is sent with: a route of the same path under another
// method serves no such call).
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
// The method a request is sent with, read from code outside its texts: a method's string
// ("GET"), or a call named for one (`api.get(`, `probe_get(`, `api.del(`).
const METHOD_WORD = /"(GET|POST|PUT|PATCH|DELETE|HEAD)"/g;
const METHOD_CALL = /(?:[._]|\b)(get|post|put|patch|del|delete)\(/g;
const methodsIn = (line) => {
  const code = line.replace(/"(?:[^"\\]|\\.)*"/g, (q) =>
    /^"(GET|POST|PUT|PATCH|DELETE|HEAD)"$/.test(q) ? q : '""',
  );
  return [
    ...[...code.matchAll(METHOD_WORD)].map((m) => m[1]),
    ...[...code.matchAll(METHOD_CALL)].map((m) =>
      m[1] === "del" ? "DELETE" : m[1].toUpperCase(),
    ),
  ];
};
const uncommented = (line) =>
  /^\s*\/\//.test(line) ? "" : line.replace(/\s\/\/ .*$/, "");
const sources = [...files(join(source, "src"))]
  .map((file) => relative(source, file))
  .filter((name) => !OTHER_SERVICES.has(name))
  .map((name) => ({
    name,
    lines: readFileSync(join(source, name), "utf8")
      .split("\n")
      .map(uncommented),
  }));
// A path first given a name (`auto path = …`, `req.url = …`, a constant) is sent where the
// name is used: in the lines just after, or for a constant wherever in src/ it is used.
function methodsOf(lines, at) {
  const direct = methodsIn(lines[at]);
  if (direct.length) return direct;
  const named = /((?:\w+\.)?\w+)\s*=[^=]/.exec(lines[at]);
  if (!named) return [];
  const name = named[1];
  if (name.endsWith(".url")) {
    // A core::HttpRequest: its method member, "GET" unless it is set.
    const object = name.slice(0, -".url".length);
    const set = new RegExp(`\\b${object}\\.method\\s*=\\s*"([A-Z]+)"`);
    for (const line of lines.slice(at + 1, at + 12)) {
      const m = set.exec(line);
      if (m) return [m[1]];
    }
    return ["GET"];
  }
  const used = new RegExp(`(?<![\\w.])${name}(?!\\w)`);
  const near = lines.slice(at + 1, at + 8).filter((l) => used.test(l));
  const found = near.flatMap(methodsIn);
  if (found.length || !/\bconstexpr\b/.test(lines[at])) return found;
  return sources.flatMap(({ lines: other }) =>
    other.filter((l) => used.test(l)).flatMap(methodsIn),
  );
}
const calls = [];
for (const { name, lines } of sources) {
  lines.forEach((code, i) => {
    for (const m of code.matchAll(/"((?:[^"\\]|\\.)*)"/g)) {
      const found = DAEMON_PATH.exec(m[1]);
      if (!found) continue;
      // `{}{}` at the end: a segment, then a suffix the code adds (`/state`).
      const open = /\{\}\{\}$/.test(found[1]);
      const path = found[1]
        .replace(/\{\}\{\}$/, "{}")
        .replace(/\/$/, "/{}")
        .replace(/\{[^}]*\}/g, "{id}");
      const where = `${name}:${i + 1}`;
      // A path followed by words is a message that names it, sent nowhere.
      const after = m[1].slice(found.index + found[0].length);
      if (/^\s/.test(after)) {
        calls.push({ where, path, open, methods: null });
        continue;
      }
      // A socket of the daemon: the stand-in names its upgrade "WS".
      const methods = /^wss?:\/\//.test(m[1])
        ? ["WS"]
        : [...new Set(methodsOf(lines, i))];
      if (methods.length === 0)
        failures.push(
          `${where} names ${path}, sent with no method this check can read`,
        );
      calls.push({ where, path, open, methods });
    }
  });
}
const segments = (p) => p.split("/").filter(Boolean);
const matches = (pattern, { path, open }) => {
  const want = segments(pattern);
  const have = segments(path);
  return (
    (open ? want.length > have.length : want.length === have.length) &&
    have.every((h, i) => want[i].startsWith("{") || want[i] === h)
  );
};
const routes = served.map((r) => {
  const [method, path] = r.split(" ");
  return { method, path };
});
for (const call of calls) {
  const wanted = call.methods ?? [null];
  for (const method of wanted) {
    if (
      !routes.some(
        (r) =>
          (method === null || r.method === method) && matches(r.path, call),
      )
    ) {
      failures.push(
        `${call.where} calls ${method ? `${method} ` : ""}${call.path}${call.open ? "/…" : ""}, which the stand-in does not serve`,
      );
    }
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
  for (const c of calls)
    console.log(
      c.where,
      c.methods?.join(",") ?? "(a text)",
      c.path + (c.open ? "/…" : ""),
    );
console.log(
  `${served.length} routes served and listed; ${calls.length} native calls, each served`,
);
