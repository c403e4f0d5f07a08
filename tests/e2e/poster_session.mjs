// The program signed in against the companion stand-in with the image provider stand-in
// behind it, a material root set and a picture in 物品, on 设计 › 海报. Shared by the poster
// window check and the poster benchmark.
//   const s = await openPosterPane({ binary, buildDir, standinBinary, providerBinary, previewBase, hero });
//   s.driver, s.ui (find, click, type, clear, seen, textOf, waitText, clickText, invoke), s.root,
//   s.backgroundRequests(), await s.close()
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { startProgram, within, startModel } from "./harness.mjs";

const E = "element-6066-11e4-a52e-4f735466cecf";

export async function openPosterPane({ binary, buildDir, standinBinary, providerBinary, previewBase, hero }) {
  const stop = [];
  const close = async () => {
    for (const fn of stop.reverse()) await fn();
  };
  try {
    const fx = mkdtempSync(join(tmpdir(), "ostrel-poster-"));
    stop.push(() => rmSync(fx, { recursive: true, force: true }));

    // The image provider stand-in paints the background.
    const providerState = join(fx, "provider");
    mkdirSync(providerState, { recursive: true });
    const provider = spawn(providerBinary, ["--state-dir", providerState, "--port", "0", "--control"], { stdio: "ignore" });
    stop.push(() => provider.kill("SIGTERM"));
    await within(10000, "provider-standin", () => existsSync(join(providerState, "port")) || null);
    const providerRoot = `http://127.0.0.1:${readFileSync(join(providerState, "port"), "utf8").trim()}`;
    const backgroundRequests = async () => {
      const log = (await (await fetch(`${providerRoot}/__control/log`, { method: "POST", body: "{}" })).json()).log;
      return log.filter((e) => e.path === "/v1/images/generations" || e.path === "/v1/images/edits").length;
    };

    // The model provider's /models answers: the first-run probe takes the key.
    const models = await startModel(buildDir, ["fake-chat"]);
    stop.push(() => models.stop());
    const seedFor = (machineHash) => ({
      users: [{ id: "100001", username: "demo", password: "demo123456", phone: "13800000001", exp: 60 }],
      bots: [{ id: "300000001", owner_id: "100001", name: "Ostrel", token: "bt-e2e-ostrel", machine_hash: machineHash, device_name: "e2e" }],
      bindings: [{ agent_id: "harrowen/ostrel", machine_hash: machineHash, bot_id: "300000001", uid: "100001" }],
      communities: [{ id: "10000001", name: "演示社区", owner_id: "100001", categories: [{ id: "20000001", name: "文字频道", channels: [{ id: "100000000001", name: "大厅" }] }] }],
      dms: [{ members: ["300000001", "100001"] }],
      providers: [{ id: "deepseek", name: "DeepSeek", baseUrl: models.base, models: [{ id: "deepseek-chat", name: "DeepSeek Chat", kind: "chat", contextWindow: 64000, maxTokens: 8192 }] }],
    });
    const pindleState = join(fx, "pindle");
    mkdirSync(pindleState, { recursive: true });
    writeFileSync(join(pindleState, "seed.json"), JSON.stringify(seedFor("unknown")));
    const standin = spawn(standinBinary, ["--state-dir", join(pindleState, "s"), "--port", "0", "--seed", join(pindleState, "seed.json"), "--allow-origin", "ostrelai://localhost", "--control"], { stdio: ["ignore", "pipe", "inherit"] });
    stop.push(() => standin.kill("SIGTERM"));
    const companion = await new Promise((ok, fail) => {
      let out = "";
      standin.stdout.on("data", (d) => {
        out += d;
        const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
        if (m) ok(m[1]);
      });
      standin.on("exit", (c) => fail(new Error(`stand-in ended ${c}`)));
    });
    standin.stdout.resume();

    const home = join(fx, "run");
    const userHome = join(home, "home");
    mkdirSync(join(userHome, ".ostrelai"), { recursive: true });
    writeFileSync(join(userHome, ".ostrelai", "video.json"), JSON.stringify({ models: [{ provider: "minimax", model: "MiniMax-Hailuo-02", isDefault: true, apiKey: "sk-e2e-key" }] }));
    const root = join(fx, "lib");
    mkdirSync(root, { recursive: true });
    const env = { PINDLE_API: companion, OSTRELAI_MINIMAX_API_ROOT: providerRoot };
    if (previewBase) env.OSTRELAI_PREVIEW_BASE = previewBase;
    const run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env });
    stop.push(() => run.cleanup({ keep: true }));
    const driver = run.driver;

    const find = (css) => within(20000, css, async () => (await driver.send("POST", driver.s("/element"), { using: "css selector", value: css }))[E]);
    const click = async (css) => driver.send("POST", driver.s(`/element/${await find(css)}/click`), {});
    const type = async (css, text) => driver.send("POST", driver.s(`/element/${await find(css)}/value`), { text });
    const clear = async (css) => driver.send("POST", driver.s(`/element/${await find(css)}/clear`), {});
    const seen = (css, ms = 30000) => within(ms, css, () => driver.exec("return !!document.querySelector(arguments[0])", [css]));
    const textOf = (css) => driver.exec("return document.querySelector(arguments[0])?.textContent ?? null", [css]);
    const waitText = (css, want, ms = 20000) =>
      within(ms, `${css} ≈ ${want}`, async () => {
        const t = await textOf(css);
        return t !== null && (want instanceof RegExp ? want.test(t) : t.includes(want)) ? t : null;
      });
    // A visible element by its text, clicked as a user would.
    const byText = (text, sel = "button") =>
      within(20000, `"${text}"`, async () => {
        const id = await driver.exec(
          `const all = [...document.querySelectorAll(arguments[1])].filter((e) => e.offsetParent !== null && e.textContent.trim().includes(arguments[0]));
           if (!all.length) return null;
           const el = all[all.length - 1];
           el.setAttribute('data-e2e', String(Math.random()));
           return el.getAttribute('data-e2e');`,
          [text, sel],
        );
        return id ? `[data-e2e="${id}"]` : null;
      });
    const clickText = async (text, sel) => click(await byText(text, sel));
    const invoke = async (cmd, args = {}) => {
      const r = await driver.call("return await bridge.invoke(arguments[0], arguments[1])", [cmd, args]);
      if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
      return r.value;
    };

    await seen("[data-testid=firstrun]", 60000);
    const identity = await invoke("get_device_identity");
    await fetch(`${companion}/__control/reset`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ seed: seedFor(identity.id) }) });
    await seen("[data-testid=firstrun-provider] option");
    await type("[data-testid=firstrun-key]", "sk-e2e-test-key");
    await click("[data-testid=firstrun-save]");
    await seen("[data-testid=signin-account]", 120000);
    await type("[data-testid=signin-account]", "100001");
    await type("[data-testid=signin-password]", "demo123456");
    if (await driver.exec("return document.querySelector('[data-testid=signin-remember]').checked")) await click("[data-testid=signin-remember]");
    await click("[data-testid=signin-submit]");
    // The landing takes the view to the workbench; only then does a click elsewhere stay.
    await within(30000, "signed in, on the workbench", async () => !(await driver.exec("return !!document.querySelector('[data-testid=signin]')")) && (await driver.exec("return !!document.querySelector('[data-testid=workbench]')")));
    await invoke("work_settings_set", { materialRoot: root });
    if (hero) {
      // Only files the user dropped or chose, or ones already under the root, may be imported.
      mkdirSync(join(root, "incoming"), { recursive: true });
      const inside = join(root, "incoming", basename(hero));
      copyFileSync(hero, inside);
      const r = await invoke("asset_import", { paths: [inside], category: "prop", folder: "" });
      if (r?.items?.[0]?.status === "rejected") throw new Error(`the hero was not imported: ${JSON.stringify(r.items[0])}`);
    }
    await click("[data-testid=op-work]");
    await seen("[data-testid=work-page]");
    await clickText("设计", ".wk-rail-section");
    await clickText("海报", ".wk-rail-item");
    await seen("[data-testid=poster-pane]");
    return { driver, run, root, providerRoot, backgroundRequests, close, ui: { find, click, type, clear, seen, textOf, waitText, byText, clickText, invoke } };
  } catch (e) {
    await close();
    throw e;
  }
}
