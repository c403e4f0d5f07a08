// 设计 › 海报 in the real program under Xvfb, click by click: signed in against the
// companion stand-in, the background painted by the image provider stand-in, example
// pictures from a loopback preview host. The title is cut at its limit as it is typed, a
// hero is picked from 物品, v1 is composed in the page and filed as a 1080x1920 PNG whose
// title and price tesseract reads back, exported at 2x, and reworked into v2 without a
// second background. The page's text measure agrees with the font files read by fontkit.
// Screenshots under <build>/page-screens/poster-*.
//   node poster_pane_e2e.mjs <ostrelai> <build dir> <pindle-standin> <provider-standin>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { within } from "./harness.mjs";
import { checkTally, screenshot } from "./page_steps.mjs";
import { openPosterPane } from "./poster_session.mjs";
import { startPreviewServer } from "./preview_server.mjs";
import { notoMeasure } from "../../web/tests/poster_font_measure.mjs";

const [binary, buildDir, standinBinary, providerBinary] = process.argv.slice(2);

let driver;
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });
const tally = checkTally({ onFail: (n) => screenshot(driver, join(shots, `poster-failed-${n}.png`)) });
const { check } = tally;

const fx = mkdtempSync(join(tmpdir(), "ostrel-e2e-posterfx-"));
const ff = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
const HERO_RGB = [0xe0, 0x40, 0x70];
ff("-f", "lavfi", "-i", "color=c=#e04070:s=640x360", "-frames:v", "1", join(fx, "课程主图.png"));
ff("-f", "lavfi", "-i", "color=c=#3b6fd8:s=300x300", "-frames:v", "1", join(fx, "example.jpg"));
const size = (file) =>
  execFileSync("ffprobe", [
    "-v",
    "error",
    "-select_streams",
    "v:0",
    "-show_entries",
    "stream=width,height",
    "-of",
    "csv=p=0",
    file,
  ])
    .toString()
    .trim();
const pixel = (file, x, y) => [
  ...execFileSync("ffmpeg", [
    "-v",
    "error",
    "-i",
    file,
    "-vf",
    `format=rgb24,crop=1:1:${x}:${y}`,
    "-frames:v",
    "1",
    "-f",
    "rawvideo",
    "-pix_fmt",
    "rgb24",
    "-",
  ]),
];
const near = (a, b, tolerance = 6) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

// The example-picture host: one picture, for a template that is not the course poster.
const preview = await startPreviewServer({
  path: "/templates/previews/ec-white-main.jpg",
  picture: readFileSync(join(fx, "example.jpg")),
});
const otherOrigin = await startPreviewServer({ path: "/p.jpg", picture: readFileSync(join(fx, "example.jpg")) });

const TITLE_25 = "暑期少儿编程训练营火热招生中名额有限欢迎报名咨询热";
const TITLE_20 = [...TITLE_25].slice(0, 20).join("");
const field = (key) => `[data-testid=poster-pane] [data-field=${key}] input`;

let session;
let ui;
let root;
const posters = () => {
  const dir = join(root, "素材", "海报");
  return existsSync(dir)
    ? readdirSync(dir)
        .filter((d) => !d.startsWith("."))
        .sort()
    : [];
};
const shot = async (name) => {
  await driver.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const png = await driver.send("GET", driver.s("/screenshot"));
  writeFileSync(join(shots, `poster-${name}.png`), Buffer.from(png, "base64"));
};

try {
  tally.fatal = true;
  await check("first run and sign-in, a material root with a hero in 物品, then 设计 › 海报", async () => {
    session = await openPosterPane({
      binary,
      buildDir,
      standinBinary,
      providerBinary,
      previewBase: preview.base,
      hero: join(fx, "课程主图.png"),
    });
    ({ driver, ui, root } = session);
  });
  const { seen, waitText, clickText, type, clear } = ui;
  const backgroundRequests = session.backgroundRequests;
  await check(
    "课程招生 is chosen by itself; its card shows the placeholder without asking the preview host",
    async () => {
      await waitText("[data-testid=poster-pane] button[aria-pressed=true]", "课程招生");
      await seen("[data-testid=poster-preview]");
      await waitText("[data-testid=poster-preview-meta]", /1080×1920 · 1 张 · 渲染 \d+\.\d ms/);
      assert.equal(
        preview.requests.filter((p) => p.includes("poster-course-9x16")).length,
        0,
        preview.requests.join(" "),
      );
    },
  );

  await check("the preview base's picture is admitted, another loopback origin is not", async () => {
    const load = (url) =>
      driver.call(
        `const img = new Image();
         return await new Promise((ok) => { img.onload = () => ok([img.naturalWidth, img.naturalHeight]); img.onerror = () => ok('refused'); img.src = arguments[0]; });`,
        [url],
      );
    assert.deepEqual((await load(`${preview.base}/templates/previews/ec-white-main.jpg`)).value, [300, 300]);
    assert.equal((await load(`${otherOrigin.base}/p.jpg`)).value, "refused");
    assert.equal(otherOrigin.requests.length, 0, "the policy refuses before any request");
  });

  tally.fatal = false;
  await check("25 characters pasted into the title keep 20 and say what was cut", async () => {
    // Pasted as one change through the window's clipboard, as a user brings a long title.
    execFileSync("xclip", ["-selection", "clipboard"], {
      input: TITLE_25,
      stdio: ["pipe", "ignore", "ignore"],
      env: { ...process.env, DISPLAY: session.run.display },
    });
    await ui.click(field("title"));
    await type(field("title"), "\uE009v\uE000");
    await within(
      10000,
      "the title cut to 20",
      async () =>
        (await driver.exec("return document.querySelector(arguments[0]).value", [field("title")])) === TITLE_20,
    );
    await waitText("[data-testid=poster-pane] [data-field=title] .pz-cut", "超出 5 字，已截断");
    await waitText("[data-testid=poster-pane] [data-field=title] .pz-hint", "20/20 字 · 超出 5 字，已截断");
    await type(field("price"), "¥1999");
    await type(field("subtitle"), "零基础入门");
    await type(field("cta"), "立即报名");
    await waitText("[data-testid=poster-line-reason]", "有价格");
    await driver.exec("document.querySelector('[data-testid=poster-pane] .wk-scroll').scrollTop = 0");
    await shot("form-top");
  });

  await check("a Chinese font is there: no missing-font notice and the check answered yes", async () => {
    assert.equal(
      await driver.exec("return document.querySelector('[data-testid=poster-pane]').dataset.cjkFont"),
      "true",
    );
    assert.equal(await driver.exec("return !!document.querySelector('[data-testid=poster-font-missing]')"), false);
  });

  await check("a hero from 物品 shows on its card and in the preview", async () => {
    // The form is taller than the window: the pick button is scrolled into view first.
    await driver.exec(
      "[...document.querySelectorAll('.dz-drop')].find((b) => b.textContent.includes('主视觉')).scrollIntoView({ block: 'center' })",
    );
    await clickText("从素材「物品」里选一张主视觉");
    await seen("[data-testid=asset-picker]");
    await clickText("课程主图", "[data-testid=asset-picker] .wk-card");
    await waitText("[data-testid=poster-hero]", "课程主图");
    await within(10000, "the hero thumbnail", () =>
      driver.exec(
        "const i = document.querySelector('[data-testid=poster-hero] img'); return !!i && i.complete && i.naturalWidth > 0",
      ),
    );
    // The preview is 360 wide: the hero block's centre is at (180, 320).
    await within(10000, "the hero in the preview", async () => {
      const p = await driver.exec(
        "const c = document.querySelector('[data-testid=poster-preview]'); return [...c.getContext('2d').getImageData(180, 320, 1, 1).data].slice(0, 3)",
      );
      return near(p, HERO_RGB) ? p : null;
    });
    await shot("form");
  });

  let v1Folder;
  await check(
    "开始生成 composes v1: a 1080x1920 PNG under 素材/海报/ whose title and price read back, the hero over the background",
    async () => {
      await clickText("开始生成");
      await seen("[data-testid=poster-result]", 60000);
      await waitText("[data-testid=poster-version-meta]", /字节 · 1080×1920 · 渲染 \d+ ms · 背景本次已出图/);
      assert.equal(await backgroundRequests(), 1);
      const folders = posters();
      assert.equal(folders.length, 1, folders.join(","));
      v1Folder = join(root, "素材", "海报", folders[0]);
      const pngs = readdirSync(v1Folder).filter((f) => f.endsWith(".png"));
      assert.equal(pngs.length, 1, pngs.join(","));
      const v1File = join(v1Folder, pngs[0]);
      assert.equal(size(v1File), "1080,1920");
      assert.ok(existsSync(join(v1Folder, ".set.json")));
      copyFileSync(v1File, join(shots, "poster-v1-file.png"));
      // Tesseract reads dark text on light: the light texts are read from the grey negative,
      // as sparse text (the hero block is one big picture region to its page analysis).
      const negative = join(fx, "v1-negative.png");
      ff("-i", v1File, "-vf", "format=gray,negate", negative);
      const read = execFileSync("tesseract", [negative, "-", "-l", "chi_sim", "--psm", "11"], {
        stdio: ["ignore", "pipe", "ignore"],
      })
        .toString()
        .replace(/\s+/g, "");
      assert.ok(read.includes("编程训练营"), `tesseract read: ${read}`);
      assert.ok(read.includes("1999"), `tesseract read: ${read}`);
      const hero = pixel(v1File, 540, 960);
      const background = pixel(v1File, 30, 960);
      assert.ok(near(hero, HERO_RGB), `hero pixel ${hero}`);
      assert.ok(!near(hero, background, 20), `hero ${hero} vs background ${background}`);
      // The painted background is under the texts: asking again is a cache hit, not a request.
      const heroId = (await ui.invoke("asset_list", { category: "prop", folder: "", recursive: false })).assets[0].id;
      const painted = await ui.invoke("work_poster_background", {
        templateId: "poster-course-9x16",
        heroAssetId: heroId,
      });
      assert.equal(painted.cached, true);
      const [pw, ph] = size(painted.path).split(",").map(Number);
      const under = pixel(painted.path, Math.round((pw * 30) / 1080), Math.round(ph / 2));
      assert.ok(near(under, background, 12), `background ${background} vs painted ${under}`);
      // The page reads files from disk across origins: its own fetch is admitted.
      const fetched = await driver.call(
        "const r = await fetch(shell.convertFileSrc(arguments[0])); return [r.status, (await r.arrayBuffer()).byteLength];",
        [v1File],
      );
      assert.deepEqual(fetched.value, [200, readFileSync(v1File).length]);
      await within(10000, "the result picture", () =>
        driver.exec(
          "const i = document.querySelector('[data-testid=poster-result] img'); return !!i && i.complete && i.naturalWidth === 1080",
        ),
      );
      await shot("result-v1");
    },
  );

  await check("导出 PNG 2x writes 2160x3840 beside it", async () => {
    await clickText("导出 PNG", "[data-testid=poster-pane] .wk-actionbar button");
    await shot("export-menu");
    await clickText("导出 PNG 2x", "[role=menu] button");
    const notice = await waitText("[data-testid=poster-export-notice]", "2160×3840", 60000);
    const name = notice.match(/已保存 (.+?) · /)[1];
    assert.equal(size(join(v1Folder, name)), "2160,3840");
  });

  await check("改字重出 with a new title → 重出 v2 composes without a second background", async () => {
    await clickText("改字重出");
    await seen(field("title"));
    await waitText("[data-testid=poster-notice]", "背景复用上一版，只重排文字");
    await clear(field("title"));
    await type(field("title"), "秋季编程训练营");
    await clickText("重出 v2");
    await waitText("[data-testid=poster-pane] .pz-versions", "v2", 60000);
    await waitText("[data-testid=poster-version-meta]", "1080×1920");
    assert.equal(await backgroundRequests(), 1);
    assert.equal(posters().length, 2);
    await shot("result-v2");
  });

  await check("the page's measure agrees with the font files within 0.5 px", async () => {
    const family = `"Noto Sans CJK SC","Source Han Sans SC","PingFang SC","Microsoft YaHei",system-ui`;
    const table = [
      ["暑期少儿编程训练营", 128, 400],
      ["iPhone 15 Pro Max", 40, 400],
      ["¥1999 起", 150, 400],
      ["立即报名", 44, 700],
      ["零基础 8 周入门 Python 与 AI", 40, 400],
      ["3.5 折", 36, 700],
    ];
    const inWindow = await driver.exec(
      `const ctx = document.createElement('canvas').getContext('2d');
       return arguments[0].map(([t, s, w]) => { ctx.font = w + ' ' + s + 'px ' + arguments[1]; return ctx.measureText(t).width; });`,
      [table, family],
    );
    for (const [i, [t, s, w]] of table.entries()) {
      const want = notoMeasure(t, s, w);
      assert.ok(Math.abs(inWindow[i] - want) <= 0.5, `${t} at ${s}/${w}: window ${inWindow[i]}, font ${want}`);
    }
  });
} finally {
  await session?.close();
  await preview.close();
  await otherOrigin.close();
  rmSync(fx, { recursive: true, force: true });
}
