// The page in headless Chromium: the built page served on loopback as the shell serves it
// (fallback to index.html, the shell's CSP), a stand-in bridge injected before the bundle,
// and the companion stand-in on a free port.
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const webDir = resolve(here, "..", "..");

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".mp3": "audio/mpeg",
  ".json": "application/json",
};

export function csp(companion) {
  const socket = companion.replace(/^http/, "ws");
  const media = `'self' data: blob: asset: ${companion}`;
  return (
    "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'self'; " +
    `style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src ${media}; media-src ${media}; ` +
    `connect-src 'self' asset: ${companion} ${socket}`
  );
}

// A test build of the page: the release build carries none of the test handles.
export function buildTestPage() {
  const out = mkdtempSync(join(tmpdir(), "ostrel-page-test-"));
  execFileSync(
    process.execPath,
    [
      join(webDir, "node_modules", "vite", "bin", "vite.js"),
      "build",
      "--mode",
      "test",
      "--outDir",
      out,
      "--emptyOutDir",
      "--logLevel",
      "error",
    ],
    { cwd: webDir, stdio: "inherit" },
  );
  return out;
}

export function servePage(dist, policy) {
  return new Promise((ok) => {
    const server = createServer((req, res) => {
      const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
      let file = normalize(join(dist, path));
      if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
      res.writeHead(200, {
        "content-type": TYPES[extname(file)] ?? "application/octet-stream",
        "content-security-policy": policy(),
      });
      res.end(readFileSync(file));
    });
    server.listen(0, "127.0.0.1", () => ok({ server, url: `http://127.0.0.1:${server.address().port}` }));
  });
}

export async function startStandin(binary, seed, origin) {
  const state = mkdtempSync(join(tmpdir(), "ostrel-pindle-"));
  const child = spawn(
    binary,
    ["--state-dir", state, "--port", "0", "--seed", seed, "--allow-origin", origin, "--control"],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const codes = [];
  const url = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error("the companion stand-in did not start")), 15000);
    child.stdout.on("data", (d) => {
      out += d;
      for (const m of String(d).matchAll(/code for (\S+) \((\w+)\): (\d+)/g)) codes.push({ target: m[1], code: m[3] });
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    child.on("exit", (c) => fail(new Error(`the companion stand-in ended (${c})`)));
  });
  const control = async (method, path, body) => {
    const r = await fetch(url + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    return text ? JSON.parse(text) : null;
  };
  return {
    url,
    codes,
    control,
    reset: () => control("POST", "/__control/reset", { seed: JSON.parse(readFileSync(seed, "utf8")) }),
    stop() {
      child.kill("SIGTERM");
      rmSync(state, { recursive: true, force: true });
    },
  };
}

// The stand-in bridge: every member of __SHELL_INTERNALS__, a command table (defaults
// plus the scenario's own, as source text), recorded calls, emit(event, payload), and the
// shell HTTP facility passed on to the real fetch.
export function bridgeScript(companion, tableSource = "{}") {
  return `(() => {
  const calls = [];
  const callbacks = new Map();
  const listeners = [];
  let nextId = 1;
  const files = {};
  const keyring = {};
  const defaults = {
    get_first_run_state: () => ({ initialized: true }),
    firstrun_status: () => ({ state: "ready" }),
    get_app_version: () => "2.0.3",
    get_platform: () => ({ platform: "linux", package_type: "deb", need_sudo: true }),
    providers_list: () => [{ reference: "deepseek.x", baseUrl: "https://api.deepseek.com/v1", model: "deepseek-chat" }],
    agents_list: () => [{ alias: "ostrel", name: "Ostrel", providerRef: "deepseek.x", running: false }],
    read_pindle_config: ({ key }) => (key in files ? files[key] : null),
    write_pindle_config: ({ key, value }) => { files[key] = value; return null; },
    restrict_config_file: () => null,
    signin_secret_set: ({ account, password }) => { keyring[account] = password; return null; },
    signin_secret_kept: ({ account }) => !!keyring[account],
    signin_secret_clear: ({ account }) => { delete keyring[account]; return null; },
    get_device_identity: () => ({ base: "m1", id: "m1_ostrelai", name: "Test PC" }),
    get_machine_hash: () => "m1",
    get_device_name: () => "Test PC",
    log_frontend_error: () => null,
    log_frontend_timing: () => null,
    quit_app: () => null,
    close_window: () => null,
  };
  const table = Object.assign(defaults, ${tableSource});
  const state = { files, keyring, calls };
  async function http(cmd, args) {
    if (cmd === "plugin:http|fetch") {
      const c = args.clientConfig;
      const id = nextId++;
      state["req" + id] = fetch(c.url, { method: c.method, headers: c.headers, body: c.data ? atob(c.data) : undefined });
      return id;
    }
    if (cmd === "plugin:http|fetch_send") {
      const r = await state["req" + args.rid];
      state["body" + args.rid] = new Uint8Array(await r.arrayBuffer());
      return { status: r.status, statusText: r.statusText, url: r.url, headers: [...r.headers], rid: args.rid };
    }
    if (cmd === "plugin:http|fetch_read_body") {
      const b = state["body" + args.rid];
      delete state["body" + args.rid];
      const bytes = b ? [...b, 0] : [1];
      let text = "";
      for (const x of bytes) text += String.fromCharCode(x);
      return btoa(text);
    }
    return null;
  }
  async function invoke(cmd, args = {}) {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
    if (cmd === "plugin:event|listen") { listeners.push({ event: args.event, handler: args.handler, id: nextId }); return nextId++; }
    if (cmd === "plugin:event|unlisten" || cmd === "plugin:event|emit" || cmd === "plugin:event|emit_to") return null;
    if (cmd.startsWith("plugin:http|")) return http(cmd, args);
    if (cmd.startsWith("plugin:") && !(cmd in table)) return null;
    const fn = table[cmd];
    if (!fn) throw "Command " + cmd + " not found";
    return await fn(args, state);
  }
  const internals = {
    invoke,
    transformCallback: (cb) => { const id = nextId++; callbacks.set(id, cb); return id; },
    unregisterCallback: (id) => callbacks.delete(id),
    convertFileSrc: (p, s) => (s || "asset") + "://localhost/" + encodeURIComponent(p),
    companion: ${JSON.stringify(companion)},
    metadata: { currentWindow: { label: "main" }, currentWebview: { label: "main", windowLabel: "main" } },
  };
  Object.defineProperty(window, "__SHELL_INTERNALS__", { value: internals });
  window.__stub = {
    calls, state,
    emit(event, payload) { for (const l of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id: l.id, payload }); },
  };
})();`;
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless=new", "--lang=zh-CN", "--no-sandbox", "--autoplay-policy=no-user-gesture-required"],
  });
}

export async function within(ms, what, fn, every = 50) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      const v = await fn();
      if (v !== undefined && v !== null && v !== false) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, every));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

// The one runner of these checks. Scenarios run one after another in the order declared
// (ONLY=<part of a name> keeps the matching ones), each between `before` (its answer is the
// scenario's argument) and `after`; a failure prints its stack and what `explain` adds, and
// the run goes on. `step` takes a step of one continuous run at once, counted as a scenario
// is; `finish` runs what was declared, then `cleanup`, and ends the process: 1 when any failed.
export function runner({ before, after, explain } = {}) {
  const declared = [];
  let failed = 0;
  const fail = (title, e) => {
    failed++;
    console.log(`FAIL ${title}\n${e?.stack ?? e}`);
  };
  async function attempt(name, fn) {
    let ctx;
    try {
      ctx = before ? await before() : undefined;
      await fn(ctx);
      console.log(`ok   ${name}`);
    } catch (e) {
      fail(name, e);
      const more = await Promise.resolve(explain?.(name, ctx)).catch(() => undefined);
      if (more) console.log(more);
    } finally {
      if (after) await after(ctx);
    }
  }
  return {
    scenario: (name, fn) => void declared.push({ name, fn }),
    step: attempt,
    // A failure outside any scenario (the page did not load): counted, and the run ends normally.
    fail: (e) => fail("outside any scenario", e),
    async finish(cleanup) {
      const only = process.env.ONLY ?? "";
      for (const { name, fn } of declared) if (!only || name.includes(only)) await attempt(name, fn);
      await cleanup?.();
      console.log(failed ? `${failed} failed` : "all passed");
      process.exit(failed ? 1 : 0);
    },
  };
}
