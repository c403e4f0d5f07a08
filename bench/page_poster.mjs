// Benchmark, not a test: 设计 › 海报 in the real window under Xvfb on "课程招生". Layout and
// preview per keystroke over 200 keys typed into the title and subtitle (the pane's own
// render time, and the time from the key to the next frame), median and p95; then one
// 2x export of v1: the whole click to notice, and the native work_poster_export alone.
//   node bench/page_poster.mjs <ostrelai> <build dir> <pindle-standin> <provider-standin>
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPosterPane } from "../tests/e2e/poster_session.mjs";

const [binary, buildDir, standinBinary, providerBinary] = process.argv.slice(2).map((p) => realpathSync(p));
const KEYS = 200;
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(2)} ms, p95 ${s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)].toFixed(2)} ms (n=${s.length})`;
};

const fx = mkdtempSync(join(tmpdir(), "ostrel-bench-poster-"));
const hero = join(fx, "hero.png");
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=#e04070:s=1024x768", "-frames:v", "1", hero]);
const session = await openPosterPane({ binary, buildDir, standinBinary, providerBinary, hero });
const { driver, ui } = session;
try {
  await ui.waitText("[data-testid=poster-preview-meta]", /渲染 \d/);
  // Each key as the input delivers it: the value set through React's setter and an input
  // event; the pane lays out and draws, then its meta line shows the render time.
  const typed = await driver.call(
    `const [keys] = arguments;
     const text = "暑期少儿编程训练营火热招生中 iPhone 15 Pro 名额有限欢迎报名咨询 ¥1999 起 ";
     const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
     const frame = () => new Promise((r) => requestAnimationFrame(r));
     const render = [];
     const toFrame = [];
     for (let i = 0; i < keys; i++) {
       const key = i % 2 ? "subtitle" : "title";
       const input = document.querySelector('[data-testid=poster-pane] [data-field=' + key + '] input');
       const next = input.value.length >= 16 ? "" : input.value + text[i % text.length];
       const t0 = performance.now();
       setter.call(input, next);
       input.dispatchEvent(new Event("input", { bubbles: true }));
       await frame();
       toFrame.push(performance.now() - t0);
       const m = document.querySelector('[data-testid=poster-preview-meta]').textContent.match(/渲染 ([\\d.]+) ms/);
       if (m) render.push(Number(m[1]));
     }
     return { render, toFrame };`,
    [KEYS],
  );
  if (!typed.ok) throw new Error(JSON.stringify(typed.error));
  await ui.clickText("开始生成");
  await ui.seen("[data-testid=poster-result]", 60000);
  const exported = await driver.call(
    `const t0 = performance.now();
     [...document.querySelectorAll('[data-testid=poster-pane] .wk-actionbar button')].find((b) => b.textContent.includes('导出 PNG')).click();
     await new Promise((r) => requestAnimationFrame(r));
     [...document.querySelectorAll('[role=menu] button')].find((b) => b.textContent.includes('2x')).click();
     while (!document.querySelector('[data-testid=poster-export-notice], [data-testid=poster-export-error]')) await new Promise((r) => requestAnimationFrame(r));
     return { ms: performance.now() - t0, text: document.querySelector('[data-testid=poster-export-notice], [data-testid=poster-export-error]').textContent };`,
  );
  if (!exported.ok) throw new Error(JSON.stringify(exported.error));
  // The native side alone, with a 2x picture of the same size.
  const folder = (await ui.invoke("design_outputs_recent", { scope: "poster", limit: 1 }))?.[0] ?? null;
  const big = join(fx, "big.png");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=2160x3840", "-frames:v", "1", big]);
  const jobId = folder?.jobId ?? folder?.id;
  const native = jobId
    ? await driver.call(
        `const t0 = performance.now();
         await bridge.invoke("work_poster_export", { jobId: arguments[0], version: 1, scale: 2, pngBase64: arguments[1] });
         return performance.now() - t0;`,
        [jobId, readFileSync(big).toString("base64")],
      )
    : { ok: false, error: "no poster job listed" };
  console.log("page_poster: 设计 › 海报 on 课程招生 in the real window");
  console.log(`  layout + preview per keystroke (the pane's render time): ${stats(typed.value.render)}`);
  console.log(`  keystroke to the next frame: ${stats(typed.value.toFrame)}`);
  console.log(`  2x export, click to notice (render, encode, work_poster_export): ${exported.value.ms.toFixed(1)} ms — ${exported.value.text}`);
  console.log(`  work_poster_export alone, a 2160x3840 PNG: ${native.ok ? `${native.value.toFixed(1)} ms` : JSON.stringify(native.error)}`);
} finally {
  await session.close();
  rmSync(fx, { recursive: true, force: true });
}
