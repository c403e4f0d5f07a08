// Benchmark, not a test: the workbench's canvas side in the real program under Xvfb.
//   1. one canvas poll as the page makes it (list, every canvas's latest frame, the newest
//      one's history, all through canvas_api) over 1, 20 and 50 canvases: median and p99;
//   2. the resident memory of the web processes with 8 live canvas tabs of 1 MiB
//      documents, and after the canvas window is closed again.
// The ticket-change-to-card measure needs a signed-in workbench and is not taken here.
//   node bench/page_workbench.mjs <ostrelai binary> <build dir>
import { readdirSync, readFileSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { configuredHome, startProgram, within } from "../tests/e2e/harness.mjs";

const binary = realpathSync(process.argv[2] ?? "build/ostrelai");
const buildDir = realpathSync(process.argv[3] ?? "build");

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

// Resident memory of this program's web processes (WebKitWebProcess with its home), in MiB.
function webRss(home) {
  let kb = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (!cmd.includes("WebKitWebProcess")) continue;
      if (!readFileSync(`/proc/${name}/environ`, "utf8").includes(home)) continue;
      const m = readFileSync(`/proc/${name}/status`, "utf8").match(/VmRSS:\s+(\d+)/);
      if (m) kb += Number(m[1]);
    } catch {}
  }
  return kb / 1024;
}

const home = configuredHome();
const { driver, cleanup } = await startProgram({ binary, buildDir, keepHome: home });
try {
  await within(60000, "the page", () => driver.exec("return !!document.querySelector('[data-testid=signin-account]')"), 50);
  // The daemon comes up behind the page: wait until its canvas API answers.
  await within(90000, "the gateway", async () => (await driver.call("return await bridge.invoke('ensure_runtime_running')")).ok, 500);
  await within(60000, "the canvas API", async () => (await driver.call("return await bridge.invoke('canvas_api', { path: '/api/canvas', method: 'GET', body: null })")).ok, 500);
  const post = (id, content) =>
    driver.call("return await bridge.invoke('canvas_api', { path: '/api/canvas/' + encodeURIComponent(arguments[0]), method: 'POST', body: JSON.stringify({ content: arguments[1], content_type: 'html' }) })", [id, content]);
  let made = 0;
  for (const n of [1, 20, 50]) {
    for (; made < n; made++) {
      const p = await post(`b${made}`, `<p>canvas ${made}</p>`);
      if (!p.ok) throw new Error(`canvas post failed: ${JSON.stringify(p.error)}`);
    }
    const r = await driver.call(`
      const call = async (path) => {
        const a = await bridge.invoke('canvas_api', { path, method: 'GET', body: null });
        return JSON.parse(a.body);
      };
      const times = [];
      for (let i = 0; i < 30; i++) {
        const t0 = performance.now();
        const { canvases } = await call('/api/canvas');
        const frames = await Promise.all(canvases.map((id) => call('/api/canvas/' + encodeURIComponent(id))));
        await call('/api/canvas/' + encodeURIComponent(canvases[frames.length - 1]) + '/history');
        times.push(performance.now() - t0);
      }
      return times;`);
    if (!r.ok) throw new Error(`canvas poll failed: ${JSON.stringify(r.error)}`);
    const s = r.value.sort((a, b) => a - b);
    console.log(`canvas poll over ${n} canvases: median ${pct(s, 50).toFixed(1)} ms, p99 ${pct(s, 99).toFixed(1)} ms`);
  }

  const big = "<p>" + "x".repeat(1024 * 1024) + "</p>";
  for (let i = 0; i < 8; i++) await post(`big${i}`, big.replace("<p>", `<p data-i="${i}">`));
  const before = webRss(home);
  await driver.call("return await bridge.invoke('plugin:webview|create_webview_window', { options: { label: 'canvas', url: 'index.html?window=canvas&id=big0', width: 1100, height: 760, decorations: false, backgroundColor: '#1E1F22' } })");
  const handles = await within(20000, "the canvas window", async () => {
    const h = await driver.send("GET", driver.s("/window/handles"));
    return h.length === 2 ? h : null;
  });
  const main = await driver.send("GET", driver.s("/window"));
  await driver.send("POST", driver.s("/window"), { handle: handles.find((h) => h !== main) });
  // Every big canvas gets a tab; opening each makes it live.
  await within(60000, "the tabs", () => driver.exec("return document.querySelectorAll('.canvas-tab').length >= 8"), 250);
  await driver.exec("for (const t of document.querySelectorAll('.canvas-tab')) if (t.title.startsWith('画布 big')) t.click()");
  await within(60000, "8 live frames", () => driver.exec("return document.querySelectorAll('.canvas-window-frame').length >= 8"), 250);
  const open = webRss(home);
  await driver.exec("document.querySelector('[title=\"关闭画布窗口（Esc）\"]').click(); return true").catch(() => undefined);
  await driver.send("POST", driver.s("/window"), { handle: main });
  await within(20000, "the window to go", async () => (await driver.send("GET", driver.s("/window/handles"))).length === 1);
  await new Promise((r) => setTimeout(r, 3000));
  const closed = webRss(home);
  console.log(`web processes' resident memory: ${before.toFixed(0)} MiB before, ${open.toFixed(0)} MiB with 8 live 1 MiB tabs, ${closed.toFixed(0)} MiB after closing`);
} finally {
  await cleanup();
}
