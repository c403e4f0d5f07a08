// The marketing set pane, set browsing, the try-on pane and the recent outputs column in
// the real program under Xvfb, clicked as a user does: signed in against the companion
// stand-in, images from the image provider stand-in, reveal caught by a recorder desktop
// entry. Screenshots under <build>/page-screens/design-sets-*.
//   node design_sets_pane_e2e.mjs <ostrelai> <build dir> <pindle-standin> <provider-standin>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startStack, within } from "./harness.mjs";
import { checkTally, pageSteps, pointerSteps, runFailed, screenshot } from "./page_steps.mjs";
import { deepseekAt, demoSeed, firstRun, seedDevice, signInDemo } from "./signin.mjs";

const [binary, buildDir, pindleBinary, providerBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

let driver;
const tally = checkTally({
  fatal: true,
  onFail: (n) => screenshot(driver, join(shots, `design-sets-failed-${n}.png`)),
});
const { check } = tally;

const home = mkdtempSync(join(tmpdir(), "ostrel-e2e-dsets-"));
const userHome = join(home, "home");
// Fixtures live inside the material root: only dropped, chosen or in-root files import.
const lib = join(home, "lib");
const fx = join(lib, "incoming");
mkdirSync(fx, { recursive: true });
const png = (name, size, colour) => {
  const path = join(fx, name);
  execFileSync("ffmpeg", [
    "-v",
    "error",
    "-y",
    "-f",
    "lavfi",
    "-i",
    `color=c=0x${colour}:s=${size}`,
    "-frames:v",
    "1",
    "-c:v",
    "png",
    path,
  ]);
  return path;
};
const productPng = png("cup.png", "320x320", "3366cc");
const personPng = png("model.png", "240x320", "cc8844");
const voiceWav = join(fx, "voice.wav");
execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", voiceWav]);

// Reveal writes the address it was given instead of opening a file manager.
const recorderLog = join(home, "opened.log");
const apps = join(userHome, ".local", "share", "applications");
mkdirSync(apps, { recursive: true });
writeFileSync(
  join(apps, "ostrel-recorder.desktop"),
  `[Desktop Entry]\nType=Application\nName=Recorder\nExec=sh -c 'echo "$1" >> ${recorderLog}' recorder %u\nMimeType=inode/directory;\nNoDisplay=true\n`,
);
mkdirSync(join(userHome, ".config"), { recursive: true });
writeFileSync(
  join(userHome, ".config", "mimeapps.list"),
  "[Default Applications]\ninode/directory=ostrel-recorder.desktop\n",
);
mkdirSync(join(userHome, ".ostrelai"), { recursive: true });
writeFileSync(
  join(userHome, ".ostrelai", "video.json"),
  JSON.stringify({
    models: [{ provider: "minimax", model: "video-01", name: "视频", apiKey: "sk-e2e-key", isDefault: true }],
  }),
);

// The image provider stand-in, scripted per request; the model stand-in lists the one model
// first run picks; the companion stand-in for sign-in.
const seedAt = (modelsBase, machine) => demoSeed(machine, { providers: [deepseekAt(modelsBase)] });
const stack = await startStack({
  binary,
  buildDir,
  keepHome: home,
  materialRoot: lib,
  models: ["fake-chat"],
  provider: providerBinary,
  companion: { binary: pindleBinary, seed: (machine, { model }) => seedAt(model.base, machine) },
});
const { run, companion } = stack;
const providerControl = (what, body) => stack.provider.control(what, body);
const seedFor = (machine) => seedAt(stack.model.base, machine);
driver = run.driver;
const { find, click, seen, gone, attrOf, waitText, byText, clickText, shot, invoke } = pageSteps(driver, {
  shots,
  shotPrefix: "design-sets",
  textMs: 30000,
});
const { xdo, centre } = pointerSteps(driver, run.display);
// The card menu opens on a real right click.
const rightClick = async (css) => {
  await find(css);
  const [x, y] = await centre(css);
  xdo("mousemove", "--sync", String(x), String(y));
  xdo("click", "3");
  await seen("[data-testid=recent-menu]");
};
const pickFromLibrary = async (buttonText, name) => {
  await clickText(buttonText);
  await seen(`[data-testid=asset-picker] [data-name^="${name}"]`);
  await click(`[data-testid=asset-picker] [data-name^="${name}"]`);
  await gone("[data-testid=asset-picker]", 10000);
};
const waitDone = (scope, ms = 240000) =>
  within(ms, "the job done", async () => {
    const chip = await driver.exec(
      `return [...document.querySelectorAll(arguments[0] + ' .dz-status-top *')].map((e) => e.textContent).join('|')`,
      [scope],
    );
    return chip.includes("已完成") || null;
  });
const remakeReady = () =>
  within(
    20000,
    "remake enabled",
    async () => (await driver.exec("return document.querySelector('[data-testid=menu-remake]')?.disabled")) === false,
  );
const unzipNames = (path) =>
  execFileSync("unzip", ["-l", path])
    .toString()
    .split("\n")
    .filter((l) => /\d\d:\d\d\s+\S/.test(l))
    .map((l) => l.trim().split(/\s+/).slice(3).join(" "));

let product;
let setJobId;
try {
  await check("first run, sign-in, the material root and the fixtures", async () => {
    await seen("[data-testid=firstrun]", 60000);
    await seedDevice(driver, companion, seedFor);
    await firstRun(driver);
    await signInDemo(driver);
    await invoke("work_settings_set", { materialRoot: lib });
    const imported = async (path, category) => {
      const r = await invoke("asset_import", { paths: [path], category, folder: "" });
      const id = r.items?.find((i) => i.id)?.id;
      assert.ok(id, `${category}: ${JSON.stringify(r)}`);
      return id;
    };
    product = await imported(productPng, "prop");
    const person = await imported(personPng, "character");
    const voice = await imported(voiceWav, "voice");
    await invoke("character_create", {
      name: "无图",
      description: "只有音色",
      portraitAssetId: null,
      voiceAssetId: voice,
    });
    await invoke("character_create", {
      name: "小白",
      description: "试穿模特",
      portraitAssetId: person,
      voiceAssetId: null,
    });
    await click("[data-testid=op-work]");
    await seen("[data-testid=work-page]");
  });

  await check("营销套图: a product from 物品, the detail-page set, two scenes, 两种各出一张 → the plan", async () => {
    await clickText("设计", ".wk-rail-section");
    await clickText("营销套图", ".wk-rail-item");
    await seen("[data-testid=design-set-pane]");
    await pickFromLibrary("从素材「物品」里挑", "cup");
    await waitText("[data-testid=product-name]", "cup");
    assert.equal(await driver.exec("return document.querySelector('[data-testid=set-product-name]').value"), "cup");
    await clickText("商品详情页全套", ".dz-tcard");
    await seen("[data-testid=set-scenes]");
    await clickText("温馨室内", "[data-testid=set-scenes] .dz-pill");
    await clickText("户外", "[data-testid=set-scenes] .dz-pill");
    await click("[data-testid=set-all-both]");
    // six shots, the scene shot once per scene; every shot twice except the parameter table
    await waitText("[data-testid=set-plan]", "已选 7 个镜头 · 共 13 张 · 估算耗时 50~130 秒");
    assert.equal(await attrOf("[data-testid=set-all-both]", "aria-pressed"), "false");
    const spec = await driver.exec(
      "return [...document.querySelectorAll('[data-testid=set-slot][data-role=spec] input')].map((i) => [i.checked, i.disabled])",
    );
    assert.deepEqual(spec, [
      [true, false],
      [false, true],
      [false, true],
    ]);
    await shot("set-form");
  });

  await check("start → the result view fills in → keep → 按顺序浏览整套; 不保留这张 lowers the count", async () => {
    await click("[data-testid=design-start]");
    await seen("[data-testid=design-set-pane] .dz-result", 30000);
    await waitDone("[data-testid=design-set-pane]");
    await shot("set-result");
    await clickText("保留进素材库");
    await waitText("[data-testid=design-set-pane] [data-testid=design-commit-line]", "已入库 13 张", 60000);
    await clickText("按顺序浏览整套");
    await seen("[data-testid=set-browse] [data-testid=set-item]");
    await waitText("[data-testid=set-browse-title]", "13 张");
    await waitText("[data-testid=set-bar-line]", "整套 13 张");
    await click("[data-testid=set-item]:nth-child(2) [data-testid=set-remove]");
    await waitText("[data-testid=set-browse-title]", "12 张");
    await waitText("[data-testid=set-bar-line]", "整套 12 张");
    assert.equal(await driver.exec("return document.querySelectorAll('[data-testid=set-item]').length"), 12);
    await shot("set-browse");
  });

  await check("下载整套 → 已导出：{path}; the archive lists the kept images and the list text", async () => {
    await click("[data-testid=set-download]");
    const line = await waitText("[data-testid=set-export-line]", "已导出：", 60000);
    const path = line.replace(/^已导出：/, "");
    const names = unzipNames(path);
    assert.equal(names.filter((n) => /\.(jpe?g|png|webp)$/i.test(n)).length, 12, names.join("\n"));
    assert.ok(names.includes("manifest.txt"), names.join("\n"));
    await shot("set-exported");
  });

  await check("the right column lists the set batch with its kept count", async () => {
    tally.fatal = false;
    const recent = await invoke("design_outputs_recent", { scope: "set", limit: 50 });
    setJobId = recent[0].jobId;
    await waitText("[data-testid=recent-outputs] .ds-recent-title", "近期成品 · 营销套图");
    await click("[data-testid=recent-refresh]");
    await waitText(`[data-testid=recent-card][data-job="${setJobId}"] [data-testid=recent-keep]`, "已保留 12");
  });

  await check("a running batch refreshes every 2 s until it is done", async () => {
    await click("[data-testid=set-browse-back]");
    await clickText("返回编辑");
    await click("[data-testid=set-all-overlay]");
    await clickText("户外", "[data-testid=set-scenes] .dz-pill");
    await waitText("[data-testid=set-plan]", "共 6 张");
    await providerControl("queue", { path: "/v1/images/edits", answers: [{ hold: true }] });
    await click("[data-testid=design-start]");
    await seen("[data-testid=design-set-pane] .dz-result", 30000);
    await click("[data-testid=recent-refresh]");
    await waitText("[data-testid=recent-outputs] .ds-recent-group", "生成中 · 1");
    await shot("recent-running");
    await providerControl("release");
    // no click: the column reads itself again while the batch runs
    await gone("[data-testid=recent-outputs] .ds-card-running", 240000);
    await waitDone("[data-testid=design-set-pane]");
  });

  await check("an opened card shows its shots and one large", async () => {
    await click(`[data-testid=recent-card][data-job="${setJobId}"]`);
    await seen("[data-testid=recent-open] [data-testid=recent-shot]", 30000);
    const n = await driver.exec(
      "return document.querySelectorAll('[data-testid=recent-open] [data-testid=recent-shot]').length",
    );
    assert.ok(n >= 12, `${n} shots`);
    await seen("[data-testid=recent-large] img", 30000);
    await click("[data-testid=recent-large]");
    await seen("[data-testid=output-lightbox] img");
    assert.equal(
      await driver.exec("return document.querySelector('[data-testid=work-page]').hasAttribute('inert')"),
      true,
    );
    await shot("recent-lightbox");
    await click("[data-testid=output-lightbox] button[aria-label=关闭大图]");
    await gone("[data-testid=output-lightbox]", 10000);
    assert.equal(
      await driver.exec("return document.querySelector('[data-testid=work-page]').hasAttribute('inert')"),
      false,
    );
    await shot("recent-open");
  });

  await check("重新制作 re-creates the set pane with the product, scenes and copy modes", async () => {
    await clickText("返回编辑");
    await clickText("温馨室内", "[data-testid=set-scenes] .dz-pill");
    await waitText("[data-testid=set-plan]", "已选 6 个镜头");
    await rightClick(`[data-testid=recent-card][data-job="${setJobId}"]`);
    await remakeReady();
    await shot("recent-menu");
    await click("[data-testid=menu-remake]");
    await waitText("[data-testid=set-plan]", "已选 7 个镜头 · 共 13 张");
    await waitText("[data-testid=product-name]", "cup");
    const pressed = await driver.exec(
      "return [...document.querySelectorAll('[data-testid=set-scenes] .dz-pill[aria-pressed=true]')].map((b) => b.textContent)",
    );
    assert.deepEqual(pressed.sort(), ["户外", "温馨室内"].sort());
  });

  await check("after the product asset is deleted the remake prefills without it and says so", async () => {
    await invoke("asset_delete", { id: product });
    await rightClick(`[data-testid=recent-card][data-job="${setJobId}"]`);
    await remakeReady();
    await click("[data-testid=menu-remake]");
    await byText("原商品图已丢失，请重新选择", ".wk-banner");
    await seen("[data-testid=product-drop]");
    await waitText("[data-testid=set-plan]", "已选 7 个镜头");
    await shot("set-remade-without-product");
  });

  await check(
    "模特试穿: a portrait-less character is dimmed and refused; a complete one, a product and a template → results below → keep",
    async () => {
      await invoke("asset_import", { paths: [productPng], category: "prop", folder: "" });
      await clickText("模特试穿", ".wk-rail-item");
      await seen("[data-testid=design-tryon-pane]");
      const blocked = await byText("无图", "[data-testid=tryon-character]");
      assert.equal(await attrOf(blocked, "title"), "这个角色还没有人物图");
      assert.match(await attrOf(blocked, "class"), /blocked/);
      await click(blocked);
      await waitText("[data-testid=tryon-role-notice]", "「无图」：这个角色还没有人物图");
      await clickText("小白", "[data-testid=tryon-character]");
      await waitText("[data-testid=tryon-person-line]", "本次人物：角色「小白」");
      await pickFromLibrary("从素材「物品」里挑", "cup");
      await within(
        20000,
        "a template ticked",
        async () =>
          (await driver.exec(
            "return document.querySelectorAll('[data-testid=design-tryon-pane] .dz-tcard[aria-pressed=true]').length",
          )) >= 1,
      );
      await shot("tryon-form");
      await click("[data-testid=design-start]");
      await seen("[data-testid=tryon-results] .dz-result", 30000);
      assert.equal(
        await driver.exec("return !!document.querySelector('[data-testid=tryon-person-line]')"),
        true,
        "the form stays above the results",
      );
      await waitDone("[data-testid=tryon-results]");
      await clickText("保留进素材库");
      await waitText("[data-testid=tryon-results] [data-testid=design-commit-line]", "已入库", 60000);
      await shot("tryon-kept");
    },
  );

  await check(
    "电商图's column lists a kept batch; 重新制作 re-creates that pane with product, points and modules",
    async () => {
      const cup = (await invoke("asset_list", { category: "prop", folder: "", recursive: false })).assets.find((a) =>
        a.name.startsWith("cup"),
      );
      assert.ok(cup, "the product picture is in 物品 again");
      const created = await invoke("design_job_create", {
        input: {
          productAssetId: cup.id,
          productName: "保温杯",
          templateIds: ["ec-hero", "ec-detail"],
          vars: { product_name: "保温杯", selling_point_1: "长效保温", selling_point_2: "一键开盖" },
        },
      });
      const done = await within(240000, "the e-commerce job done", async () => {
        const j = await invoke("design_job_get", { jobId: created.id });
        return j.status === "done" ? j : null;
      });
      await invoke("design_job_commit", { jobId: done.id, itemIds: [done.items[0].id] });
      await clickText("电商图", ".wk-rail-item");
      await waitText("[data-testid=recent-outputs] .ds-recent-title", "近期成品 · 电商图");
      await waitText(`[data-testid=recent-card][data-job="${done.id}"] [data-testid=recent-keep]`, "已保留 1");
      await rightClick(`[data-testid=recent-card][data-job="${done.id}"]`);
      await remakeReady();
      await click("[data-testid=menu-remake]");
      await seen("[data-testid=design-ec] [data-testid=design-product]");
      const points = await driver.exec(
        "return [...document.querySelectorAll('[data-testid=design-point] input')].map((i) => i.value)",
      );
      assert.deepEqual(points, ["长效保温", "一键开盖"]);
      await waitText("[data-testid=ec-module-count]", "2");
      await shot("ec-remade");
    },
  );

  await check("a poster batch's remake is disabled with the poster reason", async () => {
    const bg = await invoke("work_poster_background", { templateId: "poster-course-9x16" });
    const picture = readFileSync(png("poster.png", "1080x1920", "124466")).toString("base64");
    await invoke("work_poster_commit", {
      templateId: "poster-course-9x16",
      vars: { title: "暑期编程营" },
      line: null,
      cacheKey: bg.cacheKey ?? null,
      backgroundKind: bg.kind ?? null,
      degraded: false,
      reason: null,
      exportScale: 1,
      renderMs: 1,
      pngBase64: `data:image/png;base64,${picture}`,
    });
    await clickText("海报", ".wk-rail-item");
    await waitText("[data-testid=recent-outputs] .ds-recent-title", "近期成品 · 海报");
    await seen("[data-testid=recent-card]");
    await rightClick("[data-testid=recent-card]");
    await within(
      20000,
      "the menu read",
      async () =>
        (await attrOf("[data-testid=menu-remake]", "title")) === "海报不支持「重新制作」：在结果页点「改字重出」",
    );
    assert.equal(await driver.exec("return document.querySelector('[data-testid=menu-remake]').disabled"), true);
    await shot("poster-menu");
  });
} catch (e) {
  await runFailed(e);
} finally {
  await stack.cleanup();
}
