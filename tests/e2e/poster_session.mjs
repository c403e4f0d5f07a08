// The program signed in against the companion stand-in with the image provider stand-in
// behind it, a material root set and a picture in 物品, on 设计 › 海报. Shared by the poster
// window check and the poster benchmark.
//   const s = await openPosterPane({ binary, buildDir, standinBinary, providerBinary, previewBase, hero });
//   s.driver, s.ui (the page steps bound to its driver), s.root, s.providerControl(route, body),
//   s.backgroundRequests(), await s.close()
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { startCompanion, startImageProvider, startModel, startProgram } from "./harness.mjs";
import { pageSteps } from "./page_steps.mjs";
import { deepseekAt, demoSeed, firstRun, seedDevice, signInDemo } from "./signin.mjs";

export async function openPosterPane({ binary, buildDir, standinBinary, providerBinary, previewBase, hero }) {
  const stop = [];
  const close = async () => {
    for (const fn of stop.reverse()) await fn();
  };
  try {
    const fx = mkdtempSync(join(tmpdir(), "ostrel-poster-"));
    stop.push(() => rmSync(fx, { recursive: true, force: true }));

    // The image provider stand-in paints the background.
    const provider = await startImageProvider(providerBinary, join(fx, "provider"));
    stop.push(() => provider.stop());
    const providerRoot = provider.root;
    const backgroundRequests = async () => {
      const log = (await provider.control("log")).log;
      return log.filter((e) => e.path === "/v1/images/generations" || e.path === "/v1/images/edits").length;
    };

    // The model provider's /models answers: the first-run probe takes the key.
    const models = await startModel(buildDir, ["fake-chat"]);
    stop.push(() => models.stop());
    const seedFor = (machineHash) => demoSeed(machineHash, { providers: [deepseekAt(models.base)] });
    const standin = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-poster-pindle-");
    stop.push(async () => {
      await standin.stop();
      rmSync(standin.state, { recursive: true, force: true });
    });
    const companion = standin.url;

    const home = join(fx, "run");
    const userHome = join(home, "home");
    mkdirSync(join(userHome, ".ostrelai"), { recursive: true });
    writeFileSync(
      join(userHome, ".ostrelai", "video.json"),
      JSON.stringify({
        models: [{ provider: "minimax", model: "MiniMax-Hailuo-02", isDefault: true, apiKey: "sk-e2e-key" }],
      }),
    );
    const root = join(fx, "lib");
    mkdirSync(root, { recursive: true });
    const env = { PINDLE_API: companion, OSTRELAI_MINIMAX_API_ROOT: providerRoot };
    if (previewBase) env.OSTRELAI_PREVIEW_BASE = previewBase;
    const run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env, materialRoot: root });
    stop.push(() => run.cleanup({ keep: true }));
    const driver = run.driver;

    const ui = pageSteps(driver);
    const { click, seen, clickText, invoke } = ui;

    await seen("[data-testid=firstrun]", 60000);
    await seedDevice(driver, standin, seedFor);
    await firstRun(driver);
    await signInDemo(driver);
    await invoke("work_settings_set", { materialRoot: root });
    if (hero) {
      // Only files the user dropped or chose, or ones already under the root, may be imported.
      mkdirSync(join(root, "incoming"), { recursive: true });
      const inside = join(root, "incoming", basename(hero));
      copyFileSync(hero, inside);
      const r = await invoke("asset_import", { paths: [inside], category: "prop", folder: "" });
      if (r?.items?.[0]?.status === "rejected")
        throw new Error(`the hero was not imported: ${JSON.stringify(r.items[0])}`);
    }
    await click("[data-testid=op-work]");
    await seen("[data-testid=work-page]");
    await clickText("设计", ".wk-rail-section");
    await clickText("海报", ".wk-rail-item");
    await seen("[data-testid=poster-pane]");
    return { driver, run, root, providerRoot, providerControl: provider.control, backgroundRequests, close, ui };
  } catch (e) {
    await close();
    throw e;
  }
}
