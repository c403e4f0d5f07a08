// Headless Chromium on an allowed loopback page origin talks to the stand-in: a bearer
// fetch, a preflighted X-Bot-Auth POST and a live-sync round trip; a page of another
// origin is refused. Usage: node browser.mjs <pindle-standin> <fixtures dir> <web dir>
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [standin, fixtures, webDir] = process.argv.slice(2);
const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");

function pageServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>page</title>");
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function startStandin(dir, origin) {
  const child = spawn(standin, ["--state-dir", dir, "--port", "0", "--control", "--seed", join(fixtures, "small.json"),
                                "--allow-origin", origin], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on http:\/\/127\.0\.0\.1:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`pindle-standin ended with ${code}`)));
  });
  return { child, port };
}

const root = mkdtempSync(join(tmpdir(), "pindle-browser-"));
const allowed = await pageServer();
const other = await pageServer();
const pageOrigin = `http://127.0.0.1:${allowed.address().port}`;
const { child, port } = await startStandin(join(root, "state"), pageOrigin);
const api = `http://127.0.0.1:${port}`;
const executablePath = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => existsSync(p));
const browser = await chromium.launch({ executablePath, headless: true, args: ["--no-sandbox"] });
let failed = false;
try {
  const page = await browser.newPage();
  await page.goto(pageOrigin + "/");
  const result = await page.evaluate(async (api) => {
    const post = (path, body, headers = {}) =>
      fetch(api + path, { method: "POST", headers: { "Content-Type": "application/json", ...headers }, body: JSON.stringify(body) });
    const login = await (await post("/api/auth/login", { login_type: "id", account: "200001", password: "alice-pass" })).json();
    const xp = await fetch(api + "/api/users/200001/xp", { headers: { Authorization: "Bearer " + login.token } });
    const socket = new WebSocket(api.replace("http", "ws") + "/ws");
    const frames = [];
    const next = () => new Promise((resolve, reject) => {
      if (frames.length) return resolve(frames.shift());
      socket.onmessage = (e) => { socket.onmessage = (m) => frames.push(JSON.parse(m.data)); resolve(JSON.parse(e.data)); };
      socket.onerror = () => reject(new Error("socket error"));
    });
    await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = () => reject(new Error("socket refused")); });
    socket.send(JSON.stringify({ type: "register", user_id: "200001", machine_hash: "browser" }));
    const ack = await next();
    const bot = await post("/api/bot/messages", { channel_id: "30000000199200001", channel_type: "dm", content: "from the page" },
                           { "X-Bot-Auth": "bt-alice-bot", Authorization: "Bearer " + login.token });
    const botBody = await bot.json();
    const frame = await next();
    socket.close();
    return { token: typeof login.token, xpStatus: xp.status, xp: await xp.json(), ack, botStatus: bot.status, botBody, frame };
  }, api);
  assert.equal(result.token, "string");
  assert.equal(result.xpStatus, 200);
  assert.equal(typeof result.xp.level, "number");
  assert.equal(result.ack.type, "ack");
  assert.equal(result.botStatus, 200);
  assert.equal(result.frame.message_id, result.botBody.id);
  assert.equal(result.frame.content, "from the page");
  const log = await (await fetch(api + "/__control/log")).json();
  assert.ok(log.requests.some((r) => r.method === "OPTIONS" && r.path === "/api/bot/messages") ||
            log.requests.some((r) => r.path === "/api/bot/messages"), "the bot post reached the stand-in");
  console.log("ok   an allowed page origin: bearer fetch, preflighted X-Bot-Auth post, live-sync round trip");

  const stranger = await browser.newPage();
  await stranger.goto(`http://127.0.0.1:${other.address().port}/`);
  const refused = await stranger.evaluate(async (api) => {
    const read = await fetch(api + "/api/version").then(() => "read", () => "blocked");
    const socket = await new Promise((resolve) => {
      const s = new WebSocket(api.replace("http", "ws") + "/ws");
      s.onopen = () => resolve("open");
      s.onerror = () => resolve("refused");
    });
    return { read, socket };
  }, api);
  assert.deepEqual(refused, { read: "blocked", socket: "refused" });
  console.log("ok   another page origin can neither read an answer nor open the socket");
} catch (e) {
  failed = true;
  console.log(`FAIL ${e.stack ?? e}`);
} finally {
  await browser.close();
  child.kill("SIGTERM");
  allowed.close();
  other.close();
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
