// The design panes 电商图 and 自由生图 in the real program under Xvfb, clicked as a user
// works them, against the companion stand-in (sign-in) and the image provider stand-in
// (scripted: the vision model answers two selling points; one image is refused once as
// content and passes on retry), with example pictures from a loopback preview host that
// has the picture of 白底主图 only. A product PNG is dropped from a GTK drag source, the
// reference picture is chosen in GTK's file chooser through xdotool. Screenshots under
// <build>/page-screens/design-*.
//   node design_e2e.mjs <ostrelai> <build dir> <pindle-standin> <provider-standin> <drag_source>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  dialogKeys,
  grabDisplay,
  settlesTo,
  shownWindow,
  startCompanion,
  startImageProvider,
  startModel,
  startProgram,
  within,
} from "./harness.mjs";
import {
  checkTally,
  liveDriver,
  pageSteps,
  pointerSteps,
  runFailed,
  screenshot,
  takeInChooser,
  userClick,
} from "./page_steps.mjs";
import { deepseekAt, demoSeed, firstRun, seedDevice, signInDemo } from "./signin.mjs";
import { startPreviewServer } from "./preview_server.mjs";

const [binary, buildDir, pindleBinary, providerBinary, dragSource] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

let driver;
let run;
const tally = checkTally({ onFail: (n) => screenshot(driver, join(shots, `design-failed-${n}.png`)) });
const { check } = tally;

// Fixtures: the product and a reference picture.
const fx = mkdtempSync(join(tmpdir(), "ostrel-e2e-designfx-"));
const ff = (...args) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...args]);
const productPng = join(fx, "保温杯.png");
const referencePng = join(fx, "river.png");
ff("-f", "lavfi", "-i", "color=c=#3b6fd8:s=512x512", "-frames:v", "1", productPng);
ff("-f", "lavfi", "-i", "color=c=#7fb069:s=640x360", "-frames:v", "1", referencePng);
const examplePicture = join(fx, "example.jpg");
ff("-f", "lavfi", "-i", "color=c=#d8a03b:s=300x300", "-frames:v", "1", examplePicture);

// The example-picture host: 白底主图 has its picture, every other template's is a 404.
const preview = await startPreviewServer({
  path: "/templates/previews/ec-white.jpg",
  picture: readFileSync(examplePicture),
});
const MISSING = "/templates/previews/ec-hero.jpg";
const askedFor = (path) => preview.requests.filter((p) => p === path).length;

// The image provider stand-in, scripted per path through its control routes.
const provider = await startImageProvider(providerBinary, join(fx, "provider"));
const apiRoot = provider.root;
const script = (path, answers) => provider.control("queue", { path, answers });
const providerLog = async () => (await provider.control("log")).log;

// The chat model's /models for first run, and the companion stand-in for sign-in.
// The model stand-in lists the one model first run picks.
const models = await startModel(buildDir, ["fake-chat"]);
const modelsBase = models.base;
const seedFor = (machineHash) => demoSeed(machineHash, { providers: [deepseekAt(modelsBase)] });
const pindle = await startCompanion(pindleBinary, seedFor("unknown"), "ostrel-e2e-designpindle-");
const companion = pindle.url;

const home = mkdtempSync(join(tmpdir(), "ostrel-e2e-design-"));
const userHome = join(home, "home");
mkdirSync(join(userHome, ".ostrelai"), { recursive: true });
writeFileSync(
  join(userHome, ".ostrelai", "video.json"),
  JSON.stringify({
    models: [{ provider: "minimax", model: "MiniMax-Hailuo-02", name: "视频", apiKey: "sk-e2e-key", isDefault: true }],
  }),
);
const root = join(userHome, "Videos", "Ostrel工作区");
mkdirSync(root, { recursive: true });
const env = { PINDLE_API: companion, OSTRELAI_MINIMAX_API_ROOT: apiRoot, OSTRELAI_PREVIEW_BASE: preview.base };

const { click, type, clear, seen, gone, textOf, waitText, byText, clickText, shot, invoke } = pageSteps(
  liveDriver(() => driver),
  { shots, shotPrefix: "design" },
);
// What lies under the floating action bar is scrolled up first, as a user would.
const scrollClick = async (css) => {
  await driver.exec("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", [css]);
  await click(css);
};
const pointer = () => pointerSteps(driver, run.display);
const dropFiles = (paths, target, until) => pointer().dropFiles(dragSource, paths, target, { until });
const xdo = (...args) => pointer().xdo(...args);
const signIn = () => signInDemo(driver);
const openWork = async () => {
  await click("[data-testid=op-work]");
  await seen("[data-testid=work-page]");
};
const openNode = async (label) => {
  if (
    !(await driver.exec(
      "return [...document.querySelectorAll('.wk-rail-item')].some((e) => e.textContent.includes(arguments[0]))",
      [label],
    ))
  )
    await clickText("设计", ".wk-rail-section");
  await clickText(label, ".wk-rail-item");
};
let productName;
let picked;
let total = 0;
let folderRel;
const imagesOf = (dir) => readdirSync(dir).filter((n) => /\.(png|jpe?g|webp)$/i.test(n));

try {
  run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env, materialRoot: root });
  driver = run.driver;
  tally.fatal = true;
  await check("first run, sign-in and the material root", async () => {
    await seen("[data-testid=firstrun]");
    await seedDevice(driver, pindle, seedFor);
    await firstRun(driver);
    await signIn();
    await invoke("work_settings_set", { materialRoot: root });
    await openWork();
  });

  await check(
    "设计 › 电商图: a dropped product PNG is imported into 物品 and chosen, named after its file",
    async () => {
      await openNode("电商图");
      await seen("[data-testid=design-ec]");
      await shot("ec-empty");
      await dropFiles([productPng], "[data-testid=design-drop]", () =>
        waitText("[data-testid=import-notice]", "已导入到 素材 › 物品，并选为商品图。"),
      );
      productName = await driver.exec("return document.querySelector('input[aria-label=商品名]').value");
      assert.equal(productName, "保温杯");
      await seen("[data-testid=design-product] img");
    },
  );
  tally.fatal = false;

  await check("AI看图提炼卖点 fills the two points the vision model gave, tagged 推测", async () => {
    await script("/v1/text/chatcompletion_v2", [
      {
        content:
          '```json\n{"subject":"蓝色保温杯","selling_points":["长效保温 12 小时","一键开盖"],"scene_guess":["办公室"],"text_in_image":"","confidence":0.9}\n```',
      },
    ]);
    await clickText("AI看图提炼卖点");
    await within(
      30000,
      "two points",
      async () => (await driver.exec("return document.querySelectorAll('[data-testid=design-point]').length")) === 2,
    );
    const values = await driver.exec(
      "return [...document.querySelectorAll('[data-testid=design-point] input')].map((i) => i.value)",
    );
    assert.deepEqual(values, ["长效保温 12 小时", "一键开盖"]);
    assert.equal(await driver.exec("return document.querySelectorAll('[data-testid=design-point] .dz-tag').length"), 2);
  });

  await check(
    "example pictures: 白底主图 shows its picture; a missing one shows 示例位 and is asked for once, even after the picker is opened again",
    async () => {
      const thumb = (scope, id) => `${scope} [data-template-id="${id}"] .dz-tthumb`;
      // Pictures load as they come into view.
      const decoded = (scope, id) =>
        within(20000, `${id}'s picture in ${scope}`, () =>
          driver.exec(
            "const t = document.querySelector(arguments[0]); t?.scrollIntoView({ block: 'center' }); const i = t?.querySelector('img'); return !!i && i.complete && i.naturalWidth > 0",
            [thumb(scope, id)],
          ),
        );
      // Where the strip shows the cards (it shows as many as fit), they show there first.
      const inRow = (id) =>
        driver.exec("return !!document.querySelector(arguments[0])", [thumb("[data-testid=template-row]", id)]);
      await seen("[data-testid=template-row] [data-testid=template-card]");
      if (await inRow("ec-white")) await decoded("[data-testid=template-row]", "ec-white");
      await driver.exec("document.querySelector('[data-testid=template-row]').scrollIntoView({ block: 'center' })");
      await shot("ec-template-row");
      // Each card's name and meta line stand whole inside it: the text's box within its line,
      // the line within the card.
      const clipped = await driver.exec(
        `const out = [];
       for (const card of document.querySelectorAll('[data-testid=template-row] [data-testid=template-card]')) {
         const inner = card.getBoundingClientRect().bottom - card.clientTop;
         for (const line of card.querySelectorAll('.dz-tname, .dz-tmeta')) {
           const range = document.createRange();
           range.selectNodeContents(line);
           const text = range.getBoundingClientRect();
           const box = line.getBoundingClientRect();
           if (text.bottom > box.bottom + 0.5 || box.bottom > inner + 0.5) out.push(card.dataset.templateId + ' ' + line.className + ' ' + [text.bottom, box.bottom, inner].map((v) => v.toFixed(1)).join('/'));
         }
       }
       return out;`,
      );
      assert.deepEqual(clipped, []);
      if (await inRow("ec-hero")) {
        await within(
          20000,
          "the strip's placeholder",
          () =>
            askedFor(MISSING) >= 1 &&
            driver.exec("return !document.querySelector(arguments[0] + ' img')", [
              thumb("[data-testid=template-row]", "ec-hero"),
            ]),
        );
      }
      for (const round of [1, 2]) {
        await clickText("更多模板");
        await seen("[data-testid=template-picker] [data-testid=template-card]");
        await decoded("[data-testid=template-picker]", "ec-white");
        await driver.exec("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' })", [
          thumb("[data-testid=template-picker]", "ec-hero"),
        ]);
        await waitText(thumb("[data-testid=template-picker]", "ec-hero"), "示例位");
        assert.equal(
          await driver.exec("return !!document.querySelector(arguments[0] + ' img')", [
            thumb("[data-testid=template-picker]", "ec-hero"),
          ]),
          false,
        );
        assert.equal(askedFor(MISSING), 1, preview.requests.join(" "));
        if (round === 1) await shot("ec-picker");
        await clickText("取消", "[data-testid=template-picker] button");
        await gone("[data-testid=template-picker]");
      }
    },
  );

  await check("two modules from the strip; 预览提示词 shows their compiled shots", async () => {
    await seen("[data-testid=template-row] [data-testid=template-card]");
    picked = await driver.exec(
      "return [...document.querySelectorAll('[data-testid=template-row] [data-testid=template-card]:not(:disabled)')].slice(0, 2).map((e) => e.dataset.templateId)",
    );
    assert.equal(picked.length, 2);
    for (const id of picked) await click(`[data-testid=template-row] [data-template-id="${id}"]`);
    await waitText("[data-testid=ec-module-count]", "已选 2/8");
    await shot("ec-form");
    await clickText("预览提示词");
    await seen("[data-testid=prompt-preview] [data-testid=preview-template]");
    await within(
      30000,
      "both templates compiled",
      async () =>
        (await driver.exec("return document.querySelectorAll('[data-testid=preview-template]').length")) === 2,
    );
    const text = await textOf("[data-testid=prompt-preview]");
    assert.match(text, /镜头 1 · \S+/);
    assert.ok(text.includes("保温杯"), text.slice(0, 300));
    await shot("ec-preview");
    await clickText("关闭", "[data-testid=prompt-preview] button");
    await gone("[data-testid=prompt-preview]");
  });

  await check(
    "开始生成: the result view fills in; the refused image reads its reason under 没出的图; 重试这张 brings it in",
    async () => {
      await script("/v1/images/edits", [{ base_resp: { status_code: 1027, status_msg: "输入内容涉嫌违规" } }]);
      await clickText("开始生成");
      await seen("[data-testid=design-result]");
      await waitText("[data-testid=design-failed-row]", "这张没过审（平台判定），换一张参考图或改提示词", 120000);
      await within(
        120000,
        "nothing left running",
        async () => !(await driver.exec("return document.body.textContent.includes('还在跑')")),
      );
      await shot("ec-result-refused");
      total = Number((await textOf("[data-testid=design-progress]")).match(/\/(\d+)/)[1]);
      assert.ok(total >= 2, String(total));
      await scrollClick(await byText("重试这张", "[data-testid=design-failed-row] button"));
      await gone("[data-testid=design-failed]", 120000);
      await within(
        120000,
        "every image in",
        async () =>
          (await driver.exec("return document.querySelectorAll('[data-testid=design-ok-card]').length")) === total,
      );
      // The job counts failed attempts, so the refusal stays in its count.
      await waitText("[data-testid=design-progress]", `${total}/${total} 完成 · 失败 1`);
      await within(
        30000,
        "thumbnails",
        async () =>
          (await driver.exec("return document.querySelectorAll('[data-testid=design-ok-card] img').length")) === total,
      );
      await shot("ec-result");
    },
  );

  await check(
    "one unticked, 保留进素材库 keeps the rest; 在素材库中打开 shows the set folder with its .set.json",
    async () => {
      await scrollClick("[data-testid=design-ok-card] input[type=checkbox]");
      await waitText("[data-testid=design-keep-line]", `已选 ${total - 1} 张保留`);
      await clickText("保留进素材库");
      await waitText("[data-testid=design-commit-line]", `已入库 ${total - 1} 张 · 未保留 1 张`, 60000);
      await shot("ec-kept");
      const props = join(root, "素材", "物品");
      const sets = readdirSync(props, { withFileTypes: true }).filter(
        (d) => d.isDirectory() && existsSync(join(props, d.name, ".set.json")),
      );
      assert.equal(sets.length, 1, readdirSync(props).join());
      folderRel = sets[0].name;
      const dir = join(props, folderRel);
      assert.equal(imagesOf(dir).length, total - 1);
      await clickText("在素材库中打开");
      await seen("[data-testid=material-pane]");
      await within(
        20000,
        "the set's images in the pane",
        async () => (await driver.exec("return document.querySelectorAll('[data-asset]').length")) === total - 1,
      );
      assert.ok((await textOf(".wk-header")).includes(folderRel));
      await shot("ec-open-material");
    },
  );

  await check("自由生图: {{x}} blocks the start with its reason", async () => {
    await openNode("自由生图");
    await seen("[data-testid=design-free]");
    await type("textarea[aria-label=提示词]", "{{x}}");
    await waitText("[data-testid=free-prompt-error]", "提示词里不能出现 {{ 或 }}（那是模板变量）");
    const start = await byText("开始生成");
    assert.equal(
      await driver
        .exec("const b = document.querySelector(arguments[0]); return [b.disabled, b.title]", [start])
        .then((r) => r.join("|")),
      "true|提示词里不能出现 {{ 或 }}（那是模板变量）",
    );
    await shot("free-blocked");
  });

  await check(
    "8 张, 16:9, 场景, a folder and a reference from GTK's chooser; start, keep: a set folder in 场景/客户A/2026 春季",
    async () => {
      await clear("textarea[aria-label=提示词]");
      await type("textarea[aria-label=提示词]", "清晨的江边，薄雾，自然光，写实摄影");
      await click("select[aria-label=张数] option[value='8']");
      await click("select[aria-label=比例] option[value='16:9']");
      await clickText("场景", ".dz-pill");
      await type("input[aria-label=文件夹]", "客户A/2026 春季");
      await waitText("[data-testid=design-summary]", "已选 8 张 · 估算耗时 30~80 秒");
      // The chooser runs its own loop; the click returns once the page has asked for it.
      const takingBefore = dialogKeys(run).taking();
      const choose = userClick(driver, run.display, null, { text: "选本地图" });
      const chooser = () => shownWindow(run.display, "选一张参考图");
      const win = await within(30000, "the file chooser", chooser, 200);
      await choose;
      // No window manager: keys go where the pointer is, so it rests on the chooser.
      xdo("mousemove", "--window", win, "200", "20");
      xdo("windowfocus", "--sync", win);
      const chooserShot = () => grabDisplay(run.display, join(shots, "design-free-chooser.png"));
      await takeInChooser(xdo, referencePng, {
        isOpen: () => chooser() !== null,
        shot: chooserShot,
        takesKeys: () => dialogKeys(run).taken(takingBefore),
      });
      await seen("[data-testid=free-reference]", 30000);
      await shot("free-form");
      const before = (await providerLog()).length;
      await clickText("开始生成");
      await seen("[data-testid=design-result]");
      await waitText("[data-testid=design-progress]", "8/8 完成 · 失败 0", 180000);
      const asked = (await providerLog()).slice(before).filter((e) => e.path === "/v1/images/edits");
      assert.ok(asked.length >= 1, "the reference makes it an edit");
      await within(
        30000,
        "thumbnails",
        async () =>
          (await driver.exec("return document.querySelectorAll('[data-testid=design-ok-card] img').length")) === 8,
      );
      await shot("free-result");
      await clickText("保留进素材库");
      await waitText("[data-testid=design-commit-line]", "已入库 8 张", 60000);
      const base = join(root, "素材", "场景", "客户A", "2026 春季");
      const sets = readdirSync(base, { withFileTypes: true }).filter(
        (d) => d.isDirectory() && existsSync(join(base, d.name, ".set.json")),
      );
      assert.equal(sets.length, 1, readdirSync(base).join());
      assert.equal(imagesOf(join(base, sets[0].name)).length, 8);
      await clickText("在素材库中打开");
      await seen("[data-testid=material-pane]");
      await shot("free-open-material");
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  await run?.cleanup({ keep: true });
}

try {
  run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env, materialRoot: root });
  driver = run.driver;
  await check("after a restart 电商图 comes back as it was left: product, name, points and modules", async () => {
    await signIn();
    await openWork();
    await openNode("电商图");
    await seen("[data-testid=design-ec] [data-testid=design-product]");
    assert.equal(await driver.exec("return document.querySelector('input[aria-label=商品名]').value"), "保温杯");
    const values = await driver.exec(
      "return [...document.querySelectorAll('[data-testid=design-point] input')].map((i) => i.value)",
    );
    assert.deepEqual(values, ["长效保温 12 小时", "一键开盖"]);
    await waitText("[data-testid=ec-module-count]", "已选 2/8");
    // The count is the restored form's; the template row draws when the library has loaded.
    await settlesTo(
      "the picked modules pressed in the template row",
      () =>
        driver.exec(
          "return [...document.querySelectorAll('[data-testid=template-row] [aria-pressed=true]')].map((e) => e.dataset.templateId)",
        ),
      picked,
    );
    await shot("ec-after-restart");
  });
} catch (e) {
  await runFailed(e);
} finally {
  await run?.cleanup();
  provider.stop();
  await pindle.stop();
  models.stop();
  await preview.close();
  rmSync(pindle.state, { recursive: true, force: true });
  rmSync(fx, { recursive: true, force: true });
}
