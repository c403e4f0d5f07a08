// Benchmark, not a test: 设计 › 海报 in the real window under Xvfb on "课程招生". Layout and
// preview per keystroke over 200 keys typed into the title and subtitle (the pane's own
// render time, and the time from the key to the next frame), median and p95; then one
// 2x export of v1: the whole click to notice, and the native work_poster_export alone.
// Then 设计 › 电商图 with six templates of four shots: a job of 24 images against the image
// provider stand-in, and the frame time of its result view (requestAnimationFrame deltas in
// the page, median and p95) while the pictures come in, while it polls for the last one,
// and once it is done.
//   node bench/page_poster.mjs <ostrelai> <build dir> <pindle-standin> <provider-standin>
// BENCH_QUICK=1: 4 keys, one template of four shots, 10 frames each, a small 2x picture.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { within } from "../tests/e2e/harness.mjs";
import { openPosterPane } from "../tests/e2e/poster_session.mjs";
import { startPreviewServer } from "../tests/e2e/preview_server.mjs";
import { answered, sized } from "./quick.mjs";

const [binary, buildDir, standinBinary, providerBinary] = process.argv.slice(2).map((p) => realpathSync(p));
const KEYS = sized(200, 4);
const IMAGES = sized(24, 4);
const POLL_FRAMES = sized(600, 10);
const DONE_FRAMES = sized(300, 10);
const BIG = sized("2160x3840", "216x384");
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)].toFixed(2)} ms, p95 ${s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)].toFixed(2)} ms (n=${s.length})`;
};

const fx = mkdtempSync(join(tmpdir(), "ostrel-bench-poster-"));
const hero = join(fx, "hero.png");
execFileSync("ffmpeg", [
  "-v",
  "error",
  "-y",
  "-f",
  "lavfi",
  "-i",
  "color=c=#e04070:s=1024x768",
  "-frames:v",
  "1",
  hero,
]);
// Example pictures from loopback, none of them there: nothing is fetched from outside.
const preview = await startPreviewServer({ path: "/none", picture: Buffer.alloc(0) });
const session = await openPosterPane({
  binary,
  buildDir,
  standinBinary,
  providerBinary,
  previewBase: preview.base,
  hero,
});
const control = session.providerControl;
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
  answered("typing", typed);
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
  answered("the export", exported);
  // The native side alone, with a 2x picture of the same size.
  const folder = (await ui.invoke("design_outputs_recent", { scope: "poster", limit: 1 }))?.[0] ?? null;
  const big = join(fx, "big.png");
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `testsrc=size=${BIG}`, "-frames:v", "1", big]);
  const jobId = folder?.jobId ?? folder?.id;
  const native = jobId
    ? await driver.call(
        `const t0 = performance.now();
         await shell.invoke("work_poster_export", { jobId: arguments[0], version: 1, scale: 2, pngBase64: arguments[1] });
         return performance.now() - t0;`,
        [jobId, readFileSync(big).toString("base64")],
      )
    : { ok: false, error: "no poster job listed" };
  answered("work_poster_export", native);

  // 电商图 with IMAGES images (24): six templates of four shots beside the built-in ones.
  const templatesDir = join(session.root, ".ostrel-work", "templates");
  const model = JSON.parse(readFileSync(join(templatesDir, "ec-detail.json"), "utf8"));
  const ids = [];
  for (let n = 1; n <= IMAGES / 4; n++) {
    const id = `bench-ec-${n}`;
    ids.push(id);
    const shots = [0, 1, 2, 3].map((i) => ({ ...model.shots[i % model.shots.length], note: `镜头 ${i + 1}` }));
    writeFileSync(
      join(templatesDir, `${id}.json`),
      JSON.stringify(
        { ...model, id, name: `四连拍 ${n}`, preview_url: undefined, shots, builtin: false, author: "user" },
        null,
        2,
      ),
    );
  }
  const checks = await ui.invoke("work_design_validate", { category: "ec" });
  const bad = (Array.isArray(checks) ? checks : (checks?.checks ?? [])).filter(
    (c) => ids.includes(c.id) && c.ok === false,
  );
  if (bad.length) throw new Error(`bench templates refused: ${JSON.stringify(bad)}`);
  await ui.clickText("电商图", ".wk-rail-item");
  await ui.seen("[data-testid=design-ec]");
  await ui.clickText("从素材「物品」里挑");
  await ui.seen("[data-testid=asset-picker]");
  await ui.clickText("hero", "[data-testid=asset-picker] .wk-card");
  await ui.seen("[data-testid=design-product]");
  // What lies under the floating action bar is scrolled up first, as a user would.
  const more = await ui.byText("更多模板");
  await driver.exec("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", [more]);
  await ui.click(more);
  await ui.seen("[data-testid=template-picker]");
  await ui.type("[data-testid=template-picker] input[aria-label=搜索模板]", "bench-ec");
  for (const id of ids) await ui.click(`[data-testid=template-picker] [data-template-id="${id}"]`);
  await ui.clickText("确定", "[data-testid=template-picker] button");
  await ui.waitText("[data-testid=ec-module-count]", `已选 ${ids.length}/8`);
  // Every picture comes a little late, the last one only when released: the view polls
  // with 23 pictures in until then.
  await control("reset");
  await control("queue", {
    path: "/v1/images/edits",
    answers: [...Array.from({ length: IMAGES - 1 }, () => ({ delay_ms: 150 })), { hold: true }],
  });
  await driver.exec(
    `const b = window.__frames = { deltas: [], last: 0, on: true };
     const tick = (t) => { if (b.last) b.deltas.push(t - b.last); b.last = t; if (b.on) requestAnimationFrame(tick); };
     requestAnimationFrame(tick);`,
  );
  const take = async () => driver.exec("const d = window.__frames.deltas; window.__frames.deltas = []; return d;");
  const pictures = () =>
    driver.exec(
      "return [...document.querySelectorAll('[data-testid=design-ok-card] img')].filter((i) => i.complete && i.naturalWidth > 0).length",
    );
  const start = await ui.byText("开始生成", ".wk-actionbar button");
  const blocked = await driver.exec(
    "const b = document.querySelector(arguments[0]); return b.disabled ? b.title || 'disabled' : null",
    [start],
  );
  if (blocked) throw new Error(`开始生成 is blocked: ${blocked}`);
  await take();
  await ui.click(start);
  await ui.seen("[data-testid=design-result]", 60000);
  await within(300000, `${IMAGES - 1} pictures in`, async () => (await pictures()) >= IMAGES - 1);
  const arriving = await take();
  await within(300000, `${POLL_FRAMES} frames while polling`, () =>
    driver.exec("return window.__frames.deltas.length >= arguments[0]", [POLL_FRAMES]),
  );
  const polling = await take();
  const stillRunning = await driver.exec("return document.body.textContent.includes('还在跑')");
  await control("release");
  await ui.waitText("[data-testid=design-progress]", `${IMAGES}/${IMAGES} 完成`, 300000);
  await within(60000, `${IMAGES} pictures`, async () => (await pictures()) === IMAGES);
  await take();
  await within(300000, `${DONE_FRAMES} frames once done`, () =>
    driver.exec("return window.__frames.deltas.length >= arguments[0]", [DONE_FRAMES]),
  );
  const settled = await take();
  await driver.exec("window.__frames.on = false");

  console.log("page_poster: 设计 › 海报 on 课程招生 in the real window");
  console.log(`  layout + preview per keystroke (the pane's render time): ${stats(typed.value.render)}`);
  console.log(`  keystroke to the next frame: ${stats(typed.value.toFrame)}`);
  console.log(
    `  2x export, click to notice (render, encode, work_poster_export): ${exported.value.ms.toFixed(1)} ms — ${exported.value.text}`,
  );
  console.log(`  work_poster_export alone, a ${BIG} PNG: ${native.value.toFixed(1)} ms`);
  console.log(
    `page_poster: 设计 › 电商图, a job of ${IMAGES} images against the provider stand-in, frame time of the result view`,
  );
  console.log(`  while the pictures come in: ${stats(arriving)}, worst ${Math.max(...arriving).toFixed(1)} ms`);
  console.log(
    `  ${IMAGES - 1} in, polling for the last${stillRunning ? "" : " (the view no longer said it was running)"}: ${stats(polling)}, worst ${Math.max(...polling).toFixed(1)} ms`,
  );
  console.log(`  all ${IMAGES} in, done: ${stats(settled)}, worst ${Math.max(...settled).toFixed(1)} ms`);
} finally {
  await session.close();
  await preview.close();
  rmSync(fx, { recursive: true, force: true });
}
