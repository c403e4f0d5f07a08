// Benchmark, not a test: the work page's material pane in the real program under Xvfb,
// signed in against the companion stand-in.
//   1. a category of 4,000 images beside one of 20: the click on the category to the grid
//      drawn with every thumbnail in view decoded (the first, cold visit, then the median
//      of 5 later ones, the two categories alternated), and the web process's resident
//      memory after each (WebKit offers the page no heap figure);
//   2. the viewer on a 300 MB video: the click on its card to the viewer's player (or its
//      offer of the system player, for files over the inline limit), and how much the
//      program's and its web process's resident memory grew.
//   node bench/page_material.mjs <ostrelai binary> <build dir> <pindle-standin binary>
// BENCH_QUICK=1: 30 pictures, one later visit, a 1 s video padded past the inline limit.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, realpathSync, statSync, truncateSync } from "node:fs";
import { dirname, join } from "node:path";
import { seedMaterialRoot, within } from "../tests/e2e/harness.mjs";
import { startWorkSession } from "../tests/e2e/work_session.mjs";
import { answered, QUICK, sized } from "./quick.mjs";

const binary = realpathSync(process.argv[2] ?? "build/ostrelai");
const buildDir = realpathSync(process.argv[3] ?? "build");
const standin = realpathSync(process.argv[4] ?? join(buildDir, "stand-ins/pindle/pindle-standin"));
const ff = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
const PICTURES = sized(4000, 30);
const LATER = sized(5, 1);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Resident memory in MiB of the processes whose command line holds `what` and whose
// environment names this run's home.
function rss(home, what) {
  let kb = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!readFileSync(`/proc/${name}/cmdline`, "utf8").includes(what)) continue;
      if (!readFileSync(`/proc/${name}/environ`, "utf8").includes(home)) continue;
      const m = readFileSync(`/proc/${name}/status`, "utf8").match(/VmRSS:\s+(\d+)/);
      if (m) kb += Number(m[1]);
    } catch {}
  }
  return kb / 1024;
}

const rootIn = (userHome) => join(userHome, "Videos", "Ostrel工作区");
// The root as the user picked it in an earlier run: the page cannot name one itself.
const ui = await startWorkSession({
  binary,
  buildDir,
  standinBinary: standin,
  shotPrefix: "bench-material",
  prepareHome: (userHome) => seedMaterialRoot(dirname(userHome), rootIn(userHome)),
});
const { driver, invoke } = ui;
try {
  await ui.signIn();
  const root = rootIn(ui.userHome);
  const incoming = join(root, "incoming");
  mkdirSync(incoming, { recursive: true });
  await invoke("work_settings_set", { materialRoot: root });
  // PICTURES different pictures (the counter in the test pattern differs per frame) in 人物,
  // 20 of them again in 物品.
  ff("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v", String(PICTURES), join(incoming, "p%04d.png"));
  const files = readdirSync(incoming).map((n) => join(incoming, n));
  for (let i = 0; i < files.length; i += 200)
    await invoke("asset_import", { paths: files.slice(i, i + 200), category: "character", folder: "" });
  await invoke("asset_import", { paths: files.slice(0, 20), category: "prop", folder: "" });
  ff(
    "-f",
    "lavfi",
    "-i",
    "testsrc=size=640x480:rate=25",
    "-t",
    sized("63", "1"),
    "-vf",
    "noise=alls=100:allf=t",
    "-c:v",
    "mpeg4",
    "-b:v",
    "40M",
    "-maxrate",
    "40M",
    "-bufsize",
    "8M",
    join(incoming, "big.mp4"),
  );
  // Past the viewer's inline limit (64 MiB) as the full size is, without encoding it.
  if (QUICK) truncateSync(join(incoming, "big.mp4"), 65 * 1024 * 1024);
  const bigBytes = statSync(join(incoming, "big.mp4")).size;
  await invoke("asset_import", { paths: [join(incoming, "big.mp4")], category: "scene", folder: "" });

  await ui.openWork();
  await ui.clickText("素材", ".wk-rail-section");
  await ui.clickText("场景", ".wk-rail-item");
  await ui.seen("[data-testid=material-pane]");
  // In the page: from the click on a category to every thumbnail in view decoded.
  const visit = async (label) => {
    await ui.clickText("场景", ".wk-rail-item");
    await ui.seen("[data-testid=material-pane] [data-asset][data-name='big.mp4']");
    const r = await driver.call(
      `
      const item = [...document.querySelectorAll('.wk-rail-item')].find((e) => e.textContent.includes(arguments[0]));
      const t0 = performance.now();
      item.click();
      const inView = (el) => { const b = el.getBoundingClientRect(); return b.bottom > 0 && b.top < innerHeight && b.right > 0 && b.left < innerWidth; };
      while (true) {
        await new Promise((r) => requestAnimationFrame(r));
        const cards = [...document.querySelectorAll('[data-testid=material-pane] [data-asset]')].filter(inView);
        if (!cards.length || cards.some((c) => c.dataset.name === 'big.mp4')) continue;
        const imgs = cards.map((c) => c.querySelector('.wk-card-preview img'));
        if (imgs.every((i) => i && i.complete && i.naturalWidth > 0)) return { ms: performance.now() - t0, cards: cards.length };
        if (performance.now() - t0 > 120000) throw new Error('thumbnails still missing after 120 s');
      }`,
      [label],
    );
    answered(`the visit to ${label}`, r);
    return { ...r.value, web: rss(ui.home, "WebKitWebProcess") };
  };
  const first = { few: await visit("物品"), many: await visit("人物") };
  // What the listing alone costs the page: the command's answer for each category.
  const listing = await driver.call(`
    const out = {};
    for (const category of ["prop", "character"]) {
      const t0 = performance.now();
      const r = await shell.invoke("asset_list", { category, folder: "", recursive: false });
      const t1 = performance.now();
      await shell.invoke("asset_list", { category, folder: "", recursive: false, since: r.stamp });
      out[category] = { ms: t1 - t0, unchanged: performance.now() - t1, n: r.assets.length };
    }
    return out;`);
  answered("asset_list from the page", listing);
  {
    const { character: c, prop: p } = listing.value;
    console.log(
      `asset_list from the page: ${c.n} rows ${c.ms.toFixed(0)} ms (unchanged since ${c.unchanged.toFixed(0)} ms), ${p.n} rows ${p.ms.toFixed(0)} ms (${p.unchanged.toFixed(0)} ms)`,
    );
  }
  const later = { few: [], many: [] };
  for (let i = 0; i < LATER; i++) {
    later.few.push(await visit("物品"));
    later.many.push(await visit("人物"));
  }
  const ms = (xs) => median(xs.map((x) => x.ms));
  const web = (xs) => Math.max(...xs.map((x) => x.web));
  console.log(`category click to ${first.many.cards} thumbnails in view, ${PICTURES} vs 20 pictures:`);
  console.log(
    `  first visit ${first.many.ms.toFixed(0)} vs ${first.few.ms.toFixed(0)} ms; later visits, median of ${LATER}, ${ms(later.many).toFixed(0)} vs ${ms(later.few).toFixed(0)} ms (${(ms(later.many) / ms(later.few)).toFixed(1)} ×)`,
  );
  console.log(
    `  web process resident memory, most after a visit: ${web(later.many).toFixed(0)} vs ${web(later.few).toFixed(0)} MiB`,
  );
  await ui.shot("grid");
  // Scrolled to the end of the PICTURES: the last cards show their pictures.
  await ui.clickText("人物", ".wk-rail-item");
  await ui.seen("[data-testid=material-pane] [data-asset]");
  const end = await driver.call(
    `
    const s = document.querySelector('[data-testid=material-pane] .wk-scroll');
    s.scrollTop = s.scrollHeight;
    const t0 = performance.now();
    while (true) {
      await new Promise((r) => requestAnimationFrame(r));
      const img = document.querySelector("[data-asset][data-name='" + arguments[0] + "'] .wk-card-preview img");
      if (img && img.complete && img.naturalWidth > 0) return performance.now() - t0;
      if (performance.now() - t0 > 60000) throw new Error('the last card has no picture');
    }`,
    [`p${String(PICTURES).padStart(4, "0")}.png`],
  );
  answered("the last step", end);
  console.log(
    `  a jump to the end of the ${PICTURES} to the last picture: ${end.value.toFixed(0)} ms; web process ${rss(ui.home, "WebKitWebProcess").toFixed(0)} MiB`,
  );
  await ui.shot("grid-end");

  await ui.clickText("场景", ".wk-rail-item");
  await ui.seen("[data-asset][data-name='big.mp4']");
  const before = { program: rss(ui.home, binary), web: rss(ui.home, "WebKitWebProcess") };
  // The click, then its play button once the address is known, timed in the page.
  await driver.exec(
    "window.__t0 = performance.now(); document.querySelector(\"[data-asset][data-name='big.mp4'] .wk-card-preview\").click()",
  );
  const r = await within(
    120000,
    "the player or its offer",
    () =>
      driver.exec(`
      const viewer = document.querySelector('[data-testid=asset-viewer]');
      if (!viewer) return null;
      const v = viewer.querySelector('video');
      if (v && v.currentTime > 0 && !v.paused) return { ms: performance.now() - window.__t0, how: 'playing' };
      if (viewer.textContent.includes('系统应用打开')) return { ms: performance.now() - window.__t0, how: 'offers the system player' };
      const play = [...viewer.querySelectorAll('button')].find((b) => b.textContent.includes('播放'));
      if (play && !window.__played) { window.__played = true; play.click(); }
      return null;`),
    20,
  );
  const after = { program: rss(ui.home, binary), web: rss(ui.home, "WebKitWebProcess") };
  console.log(
    `viewer on a ${(bigBytes / 1024 / 1024).toFixed(0)} MB video: click to ${r.how} in ${r.ms.toFixed(0)} ms`,
  );
  console.log(
    `resident memory growth: program ${(after.program - before.program).toFixed(1)} MiB, web process ${(after.web - before.web).toFixed(1)} MiB`,
  );
  await ui.shot("viewer");
} finally {
  await ui.cleanup();
}
