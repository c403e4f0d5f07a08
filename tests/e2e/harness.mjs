// Starts the real program under a private Xvfb display through WebKitWebDriver, with a
// throw-away home, and tears everything down again. Shared by the end-to-end test and
// the IPC benchmark.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function within(ms, what, fn, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await fn();
      if (value !== undefined && value !== false && value !== null) return value;
    } catch (e) {
      last = e;
    }
    await sleep(every);
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
}

function freePort() {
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
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[2]) === pgid && fields[0] !== "Z") out.push(Number(name));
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
  // Runs `body` (an async function body getting `bridge`) in the page; resolves to
  // {ok, value} or {ok: false, error}.
  call(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];
      const bridge = window.__SHELL_INTERNALS__;
      (async () => { ${body} })().then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`;
    return this.send("POST", this.s("/execute/async"), { script, args });
  }
}

// `keepHome` (a folder from an earlier run) starts the program again on the same data.
// `windowManager` (a program name) runs on the display before the window opens.
export async function startProgram({ binary, buildDir, keepHome, extraEnv = {}, windowManager }) {
  const children = [];
  const home = keepHome ?? mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
  for (const d of ["home", "runtime"]) mkdirSync(join(home, d), { mode: 0o700, recursive: true });
  const cleanup = async (driver, { keep = false } = {}) => {
    if (driver?.session) {
      await driver.send("DELETE", `/session/${driver.session}`).catch(() => undefined);
      // Closing the session closes the window: let the program end by its own exit path
      // (which writes the page's storage) before anything is killed.
      const group = children.at(-1)?.pid;
      if (group) await within(10000, "the program to end", () => groupMembers(group).length === 0).catch(() => undefined);
    }
    for (const child of children.reverse()) {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {}
    }
    await sleep(300);
    for (const child of children) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
    }
    if (!keep) rmSync(home, { recursive: true, force: true });
  };
  try {
    const display = await startXvfb(children);
    if (windowManager) {
      children.push(spawn(windowManager, [], { env: { ...process.env, DISPLAY: display }, stdio: "ignore", detached: true }));
    }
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
    let driver;
    for (let attempt = 0; attempt < 3 && !driver; attempt++) {
      const port = await freePort();
      const child = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "ignore", "inherit"], detached: true });
      children.push(child);
      const candidate = new Driver(`http://127.0.0.1:${port}`);
      try {
        await within(10000, "WebKitWebDriver", async () => (await candidate.send("GET", "/status")).ready);
        driver = candidate;
      } catch {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {}
      }
    }
    if (!driver) throw new Error("WebKitWebDriver did not start");
    const created = await driver.send("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } },
      },
    });
    driver.session = created.sessionId;
    return { driver, cleanup: (options) => cleanup(driver, options), buildDir, home, display };
  } catch (e) {
    await cleanup();
    throw e;
  }
}

// The companion stand-in on a free loopback port with a seed, its control routes on, and
// the page's origin allowed. The caller stops `process` and removes `state`.
export async function startCompanion(standinBinary, seed, prefix = "ostrel-e2e-pindle-") {
  const state = mkdtempSync(join(tmpdir(), prefix));
  const seedFile = join(state, "seed.json");
  writeFileSync(seedFile, JSON.stringify(seed));
  const child = spawn(standinBinary, ["--state-dir", join(state, "s"), "--port", "0", "--seed", seedFile, "--allow-origin", "ostrelai://localhost", "--control"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const url = await new Promise((ok, fail) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) ok(m[1]);
    });
    child.on("exit", (c) => fail(new Error(`stand-in ended ${c}`)));
  });
  const control = async (method, path, body) =>
    (await fetch(url + path, { method, headers: { "content-type": "application/json" }, body: body && JSON.stringify(body) })).json();
  return { state, url, control, process: child };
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
  const child = spawn(binary, ["--port", "0", ...models.flatMap((m) => ["--model", m])], { stdio: ["ignore", "pipe", "inherit"] });
  const base = await new Promise((ok, fail) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+\/v1)/);
      if (m) ok(m[1]);
    });
    child.on("exit", (c) => fail(new Error(`model stand-in ended ${c}`)));
  });
  const root = base.slice(0, -3);
  const control = async (method, path, body) => {
    const res = await fetch(root + path, { method, headers: { "content-type": "application/json" }, body: body && JSON.stringify(body) });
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
