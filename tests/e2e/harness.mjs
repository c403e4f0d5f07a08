// Starts the real program under a private Xvfb display through WebKitWebDriver, with a
// throw-away home, and its stand-ins (the companion, the image provider, the model) on
// loopback, and tears everything down again. Shared by the window checks and the page
// benchmarks.
import { execFileSync, spawn } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdtempSync,
  rmSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { settlesTo, within } from "./waits.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether a process is still running: there, and not a zombie waiting to be reaped.
export function processAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

// The program's log files in `dir` (its data folder's logs), one text; "" before there are any.
export function programLog(dir) {
  if (!existsSync(dir)) return "";
  return readdirSync(dir)
    .filter((n) => n.startsWith("ostrelai"))
    .map((n) => readFileSync(join(dir, n), "utf8"))
    .join("\n");
}

// Every file below `dir` smaller than `maxBytes`, for a check that finds one by name or reads
// them all; a file that goes while it is listed is passed over.
export function filesUnder(dir, maxBytes = Infinity, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    let st;
    try {
      st = statSync(p);
    } catch {
      continue;
    }
    if (st.isDirectory()) filesUnder(p, maxBytes, out);
    else if (st.isFile() && st.size < maxBytes) out.push(p);
  }
  return out;
}

export { settlesTo, within };

// The whole X screen of `display` as a PNG at `file`: what WebDriver's own screenshot cannot
// show (a native dialog, the window's frame) or cannot take while the page is stuck.
export function grabDisplay(display, file) {
  execFileSync("ffmpeg", [
    ...["-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1600x1000"],
    ...["-i", `${display}+0,0`, "-frames:v", "1", file],
  ]);
}

// The id of the first shown window of `display` whose name matches `name` (a native dialog
// by its title), or null: xdotool ends with 1 when none matches, and says so on standard
// error when a window it looks at goes as it looks.
export function shownWindow(display, name) {
  try {
    const found = execFileSync("xdotool", ["search", "--onlyvisible", "--name", name], {
      env: { ...process.env, DISPLAY: display },
      stdio: ["ignore", "pipe", "ignore"],
    });
    return String(found).trim().split("\n")[0] || null;
  } catch {
    return null;
  }
}

// The id of the window of `display` that has the keyboard, or null when xdotool cannot tell.
export function focusedWindow(display) {
  try {
    return execFileSync("xdotool", ["getwindowfocus"], {
      env: { ...process.env, DISPLAY: display },
      stdio: ["ignore", "pipe", "ignore"],
    })
      .toString()
      .trim();
  } catch {
    return null;
  }
}

// The shown windows of `display` from the bottom of the stack to its top, by id (as xdotool
// gives them): the window manager's own list when one runs, else the root's children as the
// server stacks them (xwininfo lists them from the top down), those shown with a name only,
// tooltips and popups left out.
export function stackingOrder(display) {
  const env = { ...process.env, DISPLAY: display };
  const read = (cmd, args) => execFileSync(cmd, args, { env, stdio: ["ignore", "pipe", "ignore"] }).toString();
  const managed = read("xprop", ["-root", "-notype", "_NET_CLIENT_LIST_STACKING"]).match(/0x[0-9a-f]+/gi);
  if (managed) return managed.map((id) => String(parseInt(id, 16)));
  let shown = "";
  try {
    shown = read("xdotool", ["search", "--onlyvisible", "--name", "."]);
  } catch {
    // None shown: xdotool ends with 1.
    return [];
  }
  const named = new Set(shown.trim().split("\n"));
  // A tooltip or a popup (override-redirect: no window manager would list it) shows over
  // whatever the pointer rests on, and is no window of the user's.
  const ownWindow = (id) => {
    try {
      return !/Override Redirect State: yes/.test(read("xwininfo", ["-id", id, "-stats"]));
    } catch {
      // Gone meanwhile.
      return false;
    }
  };
  return [...read("xwininfo", ["-root", "-children"]).matchAll(/^\s+(0x[0-9a-f]+) /gim)]
    .map((m) => String(parseInt(m[1], 16)))
    .filter((id) => named.has(id) && ownWindow(id))
    .reverse();
}

// The program's dialogs take no key or click until they have waited (shown for half a second,
// the keyboard still for a second, no button pressed for half a second), and the log tells
// when one starts to: `taking()` counts those words so far, and `taken(before)` waits for more
// than `before` of them, for a check to type or click into the dialog.
export function dialogKeys(run) {
  const taking = () =>
    (programLog(join(run.home, "home", ".ostrelai", "logs")).match(/a dialog takes keys now/g) ?? []).length;
  return { taking, taken: (before) => within(20000, "the dialog to take keys", () => taking() > before) };
}

// A desktop browser of the check's own for the program's home below `prepared`
// (`<prepared>/home`, as `keepHome` gives it): the default for http and https, it writes each
// address it is handed to a line of a file. Returns the addresses handed so far, in order.
export function recordingBrowser(prepared) {
  const log = join(prepared, "opened.txt");
  const apps = join(prepared, "home", ".local", "share", "applications");
  mkdirSync(apps, { recursive: true });
  mkdirSync(join(prepared, "home", ".config"), { recursive: true });
  const browser = join(prepared, "browser.sh");
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(browser, 0o755);
  writeFileSync(
    join(apps, "e2e-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=e2e browser\nExec=${browser} %u\nNoDisplay=true\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
  );
  writeFileSync(
    join(prepared, "home", ".config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n",
  );
  return () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []);
}

// A loopback port free at the moment of asking.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Xvfb picks a free display itself and tells us its number.
export function startXvfb(children) {
  return new Promise((resolve, reject) => {
    const xvfb = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    children.push(xvfb);
    let out = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not report a display")), 10000);
    xvfb.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(\d+)\s*$/m);
      if (m) {
        clearTimeout(timer);
        resolve(`:${m[1]}`);
      }
    });
    xvfb.on("exit", (code) => reject(new Error(`Xvfb ended early (${code})`)));
  });
}

// Processes of a process group other than its leader.
function groupMembers(pgid) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === pgid) continue;
    try {
      const { rest } = statFields(name);
      if (Number(rest[2]) === pgid && rest[0] !== "Z") out.push(Number(name));
    } catch {}
  }
  return out;
}

export class Driver {
  constructor(base) {
    this.base = base;
    this.session = null;
  }
  async send(method, path, body) {
    if (method === "GET" && path.endsWith("/screenshot")) return this.screenshot(path);
    return this.request(method, path, body);
  }
  // WebKit's screenshot waits for the view's next paint, and a page drawn without GL
  // compositing paints only when something on it changes: a pixel that no one can see
  // flickers, outside the body, for as long as the screenshot takes.
  async screenshot(path) {
    const flicker = `const d = document.createElement('div');
      d.id = '__e2e-paint';
      d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
      document.documentElement.append(d);
      let i = 0;
      const t = setInterval(() => (d.style.background = i++ % 2 ? 'rgba(0,0,0,0.004)' : 'rgba(0,0,0,0.008)'), 16);
      setTimeout(() => { clearInterval(t); d.remove(); }, 60000);
      window.__e2eStopPaint = () => { clearInterval(t); d.remove(); };
      return true;`;
    await this.exec(flicker).catch(() => undefined);
    try {
      return await this.request("GET", path);
    } finally {
      await this.exec("window.__e2eStopPaint?.(); return true").catch(() => undefined);
    }
  }
  async request(method, path, body) {
    const res = await fetch(`${this.base}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value ?? json)}`);
    return json.value;
  }
  s(path) {
    return `/session/${this.session}${path}`;
  }
  exec(script, args = []) {
    return this.send("POST", this.s("/execute/sync"), { script, args });
  }
  // Runs `body` (an async function body getting `shell`) in the page; resolves to
  // {ok, value} or {ok: false, error}.
  call(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];
      const shell = window.__SHELL_INTERNALS__;
      (async () => { ${body} })().then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`;
    return this.send("POST", this.s("/execute/async"), { script, args });
  }
}

// The homes of the programs started in this run, for what a window that went away left.
const startedHomes = new Set();

export function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return {
    comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")),
    rest: stat.slice(stat.lastIndexOf(")") + 2).split(" "),
  };
}

// Every live process started for `home` (its environment names the home; the program's
// children inherit it, and what the daemon starts carries its own copy).
export function homeProcesses(home) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const pid = Number(name);
    try {
      const env = readFileSync(`/proc/${pid}/environ`, "utf8");
      if (!env.includes(`HOME=${join(home, "home")}\0`)) continue;
      const { comm, rest } = statFields(pid);
      if (rest[0] === "Z") continue;
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
      out.push({ pid, ppid: Number(rest[1]), comm, cmd });
    } catch {}
  }
  return out;
}

// A check or benchmark stopped by Ctrl-C or a kill ends what it started: every process
// below this one, and those that left the tree (the session bus, the speech server) but
// run in one of its homes. Without it an interrupted soak leaves the program running.
function endEverythingStarted(signal) {
  const doomed = new Set([...startedHomes].flatMap((h) => homeProcesses(h).map((p) => p.pid)));
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parents.set(Number(name), Number(statFields(name).rest[1]));
    } catch {}
  }
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if ((ppid === process.pid || doomed.has(ppid)) && !doomed.has(pid)) {
        doomed.add(pid);
        grew = true;
      }
    }
  }
  for (const pid of doomed) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  for (const home of startedHomes) rmSync(home, { recursive: true, force: true });
  process.exit(signal === "SIGINT" ? 130 : 143);
}
for (const signal of ["SIGINT", "SIGTERM"]) process.once(signal, () => endEverythingStarted(signal));

// The panic report and the last lines of each started program's log: after "invalid
// session id" the window is gone and nothing else says why.
export function programTraces(lines = 40) {
  const out = [];
  const walk = (dir, depth) => {
    if (depth > 6) return;
    let entries = [];
    try {
      entries = readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const path = join(dir, e.name);
      if (e.isDirectory()) walk(path, depth + 1);
      else if (e.isFile() && dir.endsWith("/logs") && /^(panic\.log|ostrelai\.log.*)$/.test(e.name)) {
        const text = readFileSync(path, "utf8").split("\n");
        out.push(`--- ${path}\n${text.slice(e.name === "panic.log" ? 0 : -lines).join("\n")}`);
      }
    }
  };
  for (const home of startedHomes) walk(home, 0);
  return out.join("\n");
}

// `keepHome` (a folder from an earlier run) starts the program again on the same data.
// `windowManager` (a program name) runs on the display before the window opens.
// The material root as a user chose it in an earlier run: stored in the settings file
// before the start (the page cannot name one itself), other settings kept.
export function seedMaterialRoot(home, root, extraEnv = {}) {
  const dir = extraEnv.OSTREL_APP_DIR || join(home, "home", ".ostrelai");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const file = join(dir, "work-settings.json");
  let settings = {};
  try {
    settings = JSON.parse(readFileSync(file, "utf8"));
  } catch {}
  writeFileSync(file, JSON.stringify({ ...settings, materialRoot: root, version: 1 }, null, 2) + "\n", { mode: 0o600 });
}

// Signals the process group a child of ours leads, only while node has not reaped the child
// (a reap sets `exitCode` or `signalCode` in the same turn, before any of our code runs again):
// until then its number, and so its group's, cannot pass to another process. A reaped child's
// group is not signalled; what it left behind is the test guard's to end.
export function signalOwnGroup(child, signal) {
  if (!child?.pid || child.exitCode !== null || child.signalCode !== null) return false;
  try {
    return process.kill(-child.pid, signal);
  } catch {
    return false;
  }
}

// `onDisplay(display)` runs once the display is up and before the program starts (a recorder
// of its first frames); a child process it returns, leading a group of its own, ends with the
// program.
// A throw-away home for the program (`<home>/home` and `<home>/runtime`), or `keepHome`
// made ready again, removed with the run unless kept.
function programHome(keepHome) {
  const home = keepHome ?? mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
  startedHomes.add(home);
  for (const d of ["home", "runtime"]) mkdirSync(join(home, d), { mode: 0o700, recursive: true });
  return home;
}

// A private Xvfb display, with `windowManager` on it when one is named.
async function startDesktop(children, windowManager) {
  const display = await startXvfb(children);
  if (windowManager) {
    children.push(
      spawn(windowManager, [], { env: { ...process.env, DISPLAY: display }, stdio: "ignore", detached: true }),
    );
  }
  return display;
}

// The program's environment: that display, the home's folders as its XDG ones, X11 only.
function programEnv(display, home, extraEnv) {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: join(home, "home"),
    XDG_RUNTIME_DIR: join(home, "runtime"),
    XDG_DATA_HOME: join(home, "home", ".local", "share"),
    XDG_CONFIG_HOME: join(home, "home", ".config"),
    XDG_CACHE_HOME: join(home, "home", ".cache"),
    GDK_BACKEND: "x11",
    NO_COLOR: "1",
    NO_AT_BRIDGE: "1",
    ...extraEnv,
  };
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Ends what a run started, the last started first, then removes its home unless kept.
async function endChildren(children, home, keep) {
  for (const child of children.reverse()) signalOwnGroup(child, "SIGTERM");
  await sleep(300);
  for (const child of children) signalOwnGroup(child, "SIGKILL");
  if (!keep) {
    startedHomes.delete(home);
    rmSync(home, { recursive: true, force: true });
  }
}

export async function startProgram({
  binary,
  buildDir,
  keepHome,
  extraEnv = {},
  windowManager,
  materialRoot,
  onDisplay,
}) {
  const children = [];
  const home = programHome(keepHome);
  if (materialRoot) seedMaterialRoot(home, materialRoot, extraEnv);
  const cleanup = async (driver, { keep = false } = {}) => {
    if (driver?.session) {
      await driver.send("DELETE", `/session/${driver.session}`).catch(() => undefined);
      // Closing the session closes the window: let the program end by its own exit path
      // (which writes the page's storage) before anything is killed.
      const group = children.at(-1)?.pid;
      if (group)
        await within(10000, "the program to end", () => groupMembers(group).length === 0).catch(() => undefined);
    }
    await endChildren(children, home, keep);
  };
  try {
    const display = await startDesktop(children, windowManager);
    const watcher = await onDisplay?.(display);
    if (watcher) children.push(watcher);
    const env = programEnv(display, home, extraEnv);
    const capabilities = {
      // WebKit's own wait for a navigation to end before each command sometimes did not end
      // for a minute after a restart on a killed run's data, with the page loaded and idle
      // (about one start in five in the kill loop): the page never navigates, so the start
      // waits for it here instead.
      alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] }, pageLoadStrategy: "none" },
    };
    // WebKitWebDriver picks a free port for the program's inspector server and lets it go
    // before the program binds it; on a busy machine another process may take it first, and
    // the session never comes up. Such a start is ended (the program is in the driver's
    // process group) and made again.
    let driver;
    let lastError;
    for (let attempt = 0; attempt < 3 && !driver; attempt++) {
      const port = await freePort();
      const child = spawn("WebKitWebDriver", [`--port=${port}`], {
        env,
        stdio: ["ignore", "ignore", "inherit"],
        detached: true,
      });
      children.push(child);
      const candidate = new Driver(`http://127.0.0.1:${port}`);
      try {
        await within(10000, "WebKitWebDriver", async () => (await candidate.send("GET", "/status")).ready);
        candidate.session = (await candidate.send("POST", "/session", { capabilities })).sessionId;
        driver = candidate;
      } catch (e) {
        lastError = e;
        signalOwnGroup(child, "SIGKILL");
        await within(10000, "the failed start to end", () => groupMembers(child.pid).length === 0).catch(
          () => undefined,
        );
      }
    }
    if (!driver) throw new Error(`WebKitWebDriver did not start a session: ${lastError?.message}`);
    // Any page but the empty one a view starts on: the benchmarks' bare window has a scheme of its own.
    await within(60000, "the page", () =>
      driver.exec("return location.protocol !== 'about:' && document.readyState === 'complete'"),
    );
    return { driver, cleanup: (options) => cleanup(driver, options), buildDir, home, display };
  } catch (e) {
    await cleanup();
    throw e;
  }
}

// The program started straight on a private Xvfb display, with no WebDriver, for a check
// that must see what the engine does without automation (it answers its own file chooser
// under it): the same throw-away home and environment as `startProgram`, the program leading
// a process group of its own. Resolves once its window is shown, with that window's id; the
// check drives it with xdotool and reads what the page tells from the log. `cleanup()` ends
// it by SIGTERM (its normal exit), then whatever is left.
export async function startProgramPlain({
  binary,
  buildDir,
  keepHome,
  extraEnv = {},
  windowManager,
  title = "OstrelAI",
}) {
  const children = [];
  const home = programHome(keepHome);
  const cleanup = async ({ keep = false } = {}) => {
    const program = children.at(-1);
    if (signalOwnGroup(program, "SIGTERM"))
      await within(10000, "the program to end", () => groupMembers(program.pid).length === 0).catch(() => undefined);
    await endChildren(children, home, keep);
  };
  try {
    const display = await startDesktop(children, windowManager);
    const env = programEnv(display, home, extraEnv);
    const program = spawn(binary, [], {
      env,
      stdio: ["ignore", "ignore", "inherit"],
      detached: true,
    });
    children.push(program);
    const window = await within(60000, "the program's window", () => {
      if (program.exitCode !== null || program.signalCode !== null) throw new Error("the program ended as it started");
      return shownWindow(display, `^${title}$`);
    });
    return { program, window, cleanup, buildDir, home, display };
  } catch (e) {
    await cleanup();
    throw e;
  }
}

// Waits for a stand-in's "listening on <url>" line on its stdout (then keeps reading it,
// so a full pipe never stalls the stand-in).
export function listeningUrl(child, pattern, what) {
  return new Promise((ok, fail) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) ok(m[1]);
    });
    child.on("exit", (c) => fail(new Error(`${what} ended ${c}`)));
  });
}

// The companion stand-in on a free loopback port with a seed, its control routes on, and
// the page's origin allowed. `port` asks for a port (a restart on the same address), `args`
// adds options. `stop()` waits for it to end; `start(port)` brings it up again on the same
// state. The caller removes `state`.
export async function startCompanion(standinBinary, seed, prefix = "ostrel-e2e-pindle-", { port = 0, args = [] } = {}) {
  const state = mkdtempSync(join(tmpdir(), prefix));
  const seedFile = join(state, "seed.json");
  writeFileSync(seedFile, JSON.stringify(seed));
  const companion = {
    state,
    url: null,
    process: null,
    control: async (method, path, body) =>
      (
        await fetch(companion.url + path, {
          method,
          headers: { "content-type": "application/json" },
          body: body && JSON.stringify(body),
        })
      ).json(),
    start: async (at = 0) => {
      const child = spawn(
        standinBinary,
        [
          "--state-dir",
          join(state, "s"),
          "--port",
          String(at),
          "--seed",
          seedFile,
          "--allow-origin",
          "ostrelai://localhost",
          "--control",
          ...args,
        ],
        {
          stdio: ["ignore", "pipe", "inherit"],
        },
      );
      companion.process = child;
      companion.url = await listeningUrl(child, /listening on (http:\/\/127\.0\.0\.1:\d+)/, "stand-in");
      return companion.url;
    },
    stop: async () => {
      const child = companion.process;
      companion.process = null;
      if (!child || child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((ok) => child.on("exit", ok));
      child.kill("SIGTERM");
      await ended;
    },
  };
  await companion.start(port);
  return companion;
}

// A data root whose daemon configuration already names a model, so the program starts past
// first run (the page benchmarks start from it).
export function configuredHome() {
  const home = mkdtempSync(join(tmpdir(), "ostrel-bench-"));
  const config = join(home, "home", ".ostrelai", "config");
  mkdirSync(config, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(config, "config.toml"),
    'schema_version = 3\n\n[gateway]\nhost = "127.0.0.1"\n\n[agents.ostrel]\nchannels = ["cli"]\n' +
      'risk_profile = "ostrel"\nmodel_provider = "minimax.ostrel"\n\n[risk_profiles.ostrel]\nlevel = "full"\n\n' +
      '[providers.models.minimax.ostrel]\nuri = "https://api.example/v1"\nmodel = "m1"\napi_key = "sk-bench-123456"\n',
  );
  return home;
}

// The scripted model stand-in (stand-ins/model) on a free loopback port: an
// OpenAI-compatible server whose answers the test sets with `rules` and which records
// what it was asked. `base` ends in /v1. The caller stops it with `stop()`.
export async function startModel(buildDir, models = ["standin-chat"]) {
  const binary = join(buildDir, "stand-ins", "model", "model-standin");
  const child = spawn(binary, ["--port", "0", ...models.flatMap((m) => ["--model", m])], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const base = await listeningUrl(child, /listening on (http:\/\/127\.0\.0\.1:\d+\/v1)/, "model stand-in");
  const root = base.slice(0, -3);
  const control = async (method, path, body) => {
    const res = await fetch(root + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body && JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`model stand-in ${path}: ${JSON.stringify(json)}`);
    return json;
  };
  return {
    base,
    rules: (rules) => control("POST", "/__control/rules", { rules }),
    requests: async () => (await control("GET", "/__control/requests")).requests,
    release: (gate) => control("POST", "/__control/release", { gate }),
    reset: () => control("POST", "/__control/reset", {}),
    stop: () => child.kill("SIGTERM"),
  };
}

// The image provider stand-in with its control routes, keeping its state in `stateDir`.
// `control(route, body)` posts to one of them and answers its JSON (a failure throws).
export async function startImageProvider(binary, stateDir, what = "provider-standin") {
  mkdirSync(stateDir, { recursive: true });
  const child = spawn(binary, ["--state-dir", stateDir, "--port", "0", "--control"], { stdio: "ignore" });
  await within(10000, what, () => existsSync(join(stateDir, "port")) || null);
  const root = `http://127.0.0.1:${readFileSync(join(stateDir, "port"), "utf8").trim()}`;
  const control = async (route, body = {}) => {
    const res = await fetch(`${root}/__control/${route}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    if (res.status !== 200) throw new Error(`control ${route}: status ${res.status}`);
    return res.json();
  };
  return { process: child, root, control, stop: () => child.kill("SIGTERM") };
}

// The program with the stand-ins it talks to, on one data root:
//   companion: { binary, seed: (machine, stack) => seed, prefix, args }; its address is PINDLE_API
//   provider:  the image provider stand-in's binary; its address is OSTRELAI_MINIMAX_API_ROOT
//   models:    the names the scripted model stand-in lists (started first: seeds name its address)
// `restart(options)` ends the program and starts it again on the same data; `cleanup()`
// stops everything.
export async function startStack({
  binary,
  buildDir,
  companion,
  provider,
  models,
  keepHome,
  extraEnv = {},
  windowManager,
  materialRoot,
}) {
  const stack = { run: null, driver: null, companion: null, provider: null, model: null };
  const home = keepHome ?? mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
  const env = () => ({
    ...(stack.companion ? { PINDLE_API: stack.companion.url } : {}),
    ...(stack.provider ? { OSTRELAI_MINIMAX_API_ROOT: stack.provider.root } : {}),
    ...extraEnv,
  });
  stack.start = async (options = {}) => {
    const started = { binary, buildDir, keepHome: home, extraEnv: env(), windowManager, materialRoot, ...options };
    stack.run = await startProgram(started);
    stack.driver = stack.run.driver;
    return stack.run;
  };
  stack.restart = async (options) => {
    await stack.run?.cleanup({ keep: true });
    return stack.start(options);
  };
  stack.cleanup = async ({ keep = false } = {}) => {
    await stack.run?.cleanup({ keep: true });
    await stack.companion?.stop();
    if (stack.companion) rmSync(stack.companion.state, { recursive: true, force: true });
    stack.provider?.stop();
    stack.model?.stop();
    if (!keep) rmSync(home, { recursive: true, force: true });
  };
  try {
    if (models) stack.model = await startModel(buildDir, models);
    if (provider) stack.provider = await startImageProvider(provider, join(home, "provider"));
    if (companion)
      stack.companion = await startCompanion(
        companion.binary,
        companion.seed("unknown", stack),
        companion.prefix,
        companion,
      );
    stack.home = home;
    await stack.start();
    return stack;
  } catch (e) {
    await stack.cleanup();
    throw e;
  }
}

// A line-delimited JSON-RPC tool server of the build tree (an MCP server on stdin/stdout),
// spoken to as an agent runs it. `send` answers the reply with the same id; `call` a tool's
// whole reply, `callJson` the JSON its text answer carries (null when it has none).
export function mcpClient(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
  let buf = "";
  const waiting = new Map();
  child.stdout.on("data", (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf("\n")) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      try {
        const msg = JSON.parse(line);
        waiting.get(msg.id)?.(msg);
        waiting.delete(msg.id);
      } catch {}
    }
  });
  let id = 0;
  const send = (method, params) =>
    new Promise((ok) => {
      const n = ++id;
      waiting.set(n, ok);
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: n, method, params }) + "\n");
    });
  const call = (name, args) => send("tools/call", { name, arguments: args });
  const callJson = async (name, args) => JSON.parse((await call(name, args)).result?.content?.[0]?.text ?? "null");
  return { send, call, callJson, stop: () => child.kill("SIGTERM") };
}
