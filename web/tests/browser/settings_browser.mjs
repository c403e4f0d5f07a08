// The settings dialog in headless Chromium against a stand-in bridge: the read-back of a
// default switch, the typed key masked in a runtime error, the speech polls ending with the
// section, a cancelled download cleaned up by its finished event, the microphone meter on
// Chromium's fake device, and the order of the system-permission confirmations.
//   node settings_browser.mjs <pindle-standin binary> [built test page]
import assert from "node:assert/strict";
import { join, dirname } from "node:path";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { bridgeScript, buildTestPage, csp, runner, servePage, startStandin, within } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [standinBinary, prebuilt] = process.argv.slice(2);
const dist = prebuilt ?? buildTestPage();
let companion = "";
const { server, url: pageUrl } = await servePage(dist, () => csp(companion));
const standin = await startStandin(standinBinary, join(here, "fixture.json"), pageUrl);
companion = standin.url;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: [
    "--headless=new",
    "--lang=zh-CN",
    "--no-sandbox",
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
    "--autoplay-policy=no-user-gesture-required",
  ],
});

const { scenario, finish } = runner();

async function open(table = "{}", { clock = false } = {}) {
  await standin.reset();
  const context = await browser.newContext({ viewport: { width: 1380, height: 800 } });
  await context.grantPermissions(["microphone"], { origin: pageUrl });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await page.addInitScript({ content: bridgeScript(companion, table) });
  await page.goto(pageUrl + "/index.html");
  await page.waitForFunction(() => window.__pageTest?.store);
  return { page, context };
}
const settings = (page, section) =>
  page.evaluate((s) => window.__pageTest.store.getState().setUserSettingsOpen(true, s), section);
const calls = (page, cmd) =>
  page.evaluate((cmd) => window.__stub.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
const toasts = (page) => page.getByTestId("toast").allTextContents();

scenario("a default switch whose read-back differs says so and restarts nothing", async () => {
  const { page, context } = await open(`{
    providers_list: () => [
      { reference: "deepseek.chat", kind: "deepseek", alias: "chat", model: "deepseek-chat", baseUrl: "https://api.deepseek.com", keyHint: "abcde", isDefault: true },
      { reference: "custom.local", kind: "custom", alias: "local", model: "local-model", baseUrl: "http://127.0.0.1:9/v1", keyHint: "vwxyz" },
    ],
    agents_list: () => [{ alias: "ostrel", name: "Ostrel", providerRef: "deepseek.chat" }],
    agents_set_model: () => null,
    get_video_config: () => ({ configured: false, models: [] }),
    keys_status: () => [],
    restart_runtime: () => ({ pid: 2, port: 1, started: true }),
  }`);
  await settings(page, "modelconfig");
  await page.getByTestId("model-row").nth(1).waitFor();
  assert.equal(await page.getByTestId("model-row-key").first().textContent(), "API Key：••••••••abcde");
  await page.getByTestId("model-set-default").click();
  await within(10000, "the banner", async () =>
    (await page.getByTestId("model-runtime-status").textContent())?.includes(
      "已提交切换，但回读不一致：ostrel 仍绑定 deepseek.chat",
    ),
  );
  assert.deepEqual(await calls(page, "agents_set_model"), [{ alias: "ostrel", providerRef: "custom.local" }]);
  assert.equal((await calls(page, "restart_runtime")).length, 0);
  await context.close();
});

scenario("a runtime error that holds the typed key shows *** in its place", async () => {
  const key = "sk-live-7f3a9c2e5b1d";
  const { page, context } = await open(`{
    providers_list: (a, s) => s.added ? [{ reference: "custom.my_model", kind: "custom", alias: "my_model", model: "my-model", baseUrl: "http://127.0.0.1:9/v1", keyHint: "5b1d" }] : [],
    provider_create: (a, s) => { s.added = true; return { adopted: true, runtimeStarted: false, runtimeError: "gateway said 401 for " + a.input.apiKey + " (prefix " + a.input.apiKey.slice(0, 8) + ")" }; },
    get_video_config: () => ({ configured: false, models: [] }),
    keys_status: () => [],
  }`);
  // An empty catalogue: the dialog offers the custom entry alone.
  await standin.control("POST", "/__control/reset", {
    seed: { ...JSON.parse(readFileSync(join(here, "fixture.json"), "utf8")), providers: [] },
  });
  await settings(page, "modelconfig");
  await page.getByTestId("model-add").click();
  assert.deepEqual(await page.getByTestId("add-model-provider").locator("option").allTextContents(), ["自定义"]);
  await page.getByTestId("add-model-base").fill("http://127.0.0.1:9/v1");
  await page.getByTestId("add-model-custom-id").fill("My-Model");
  await page.getByTestId("add-model-key").fill(key);
  await page.getByTestId("add-model-submit").click();
  const banner = await within(10000, "the banner", async () => {
    const t = await page.getByTestId("model-runtime-status").textContent();
    return t?.includes("运行时没起来") ? t : null;
  });
  assert.ok(banner.includes("gateway said 401 for *** (prefix ***)"), banner);
  assert.ok(!(await page.content()).includes(key.slice(0, 8)), "the key is nowhere in the page");
  assert.deepEqual((await calls(page, "provider_create"))[0], {
    kind: "custom",
    alias: "my_model",
    input: { model: "My-Model", apiKey: key, baseUrl: "http://127.0.0.1:9/v1" },
  });
  await context.close();
});

const voiceTable = `{
  voice_runtime_status: (a, s) => s.rt ?? { name: "sherpa-onnx 运行库", state: "downloading", stateText: "下载中", supported: true, progress: { percent: 40, downloaded: 40, total: 100, bytesPerSec: 0, phase: "下载" } },
  delete_voice_runtime: (a, s) => { s.deletes = (s.deletes ?? 0) + 1; if (s.deletes === 1) throw "下载还在进行中"; s.rt = { state: "notInstalled", supported: true }; return null; },
  list_voice_models: () => [{ id: "sense", name: "SenseVoice", state: "installed", isDefault: true, engine: "sense", downloadable: true }],
  voice_worker_status: () => ({ pid: 42, port: 7000 }),
  tts_model_status: () => ({ name: "Ostrel v2", state: "notInstalled", downloadable: true }),
  tts_model_info: () => ({}),
  voice_doctor: () => ({ ok: true, summary: "好", recommendations: [] }),
  voice_settings_get: () => ({ micDeviceId: "", localModel: "sense" }),
  voice_settings_set: () => ({}),
}`;

scenario("the 800 ms and 5000 ms polls end when the section closes", async () => {
  const { page, context } = await open(
    voiceTable.replace(
      "voice_runtime_status: (a, s) => s.rt ??",
      'voice_runtime_status: (a, s) => s.installed ? { state: "installed", supported: true, installedVersion: "1.0" } : s.rt ??',
    ),
    { clock: true },
  );
  await page.evaluate(() => (window.__stub.state.installed = false));
  await settings(page, "voice");
  await page.getByTestId("runtime-card").waitFor();
  await page.clock.runFor(2500);
  const during = (await calls(page, "voice_runtime_status")).length;
  assert.ok(during >= 3, `runtime polled ${during} times in 2.5 s`);
  // Installed: the runtime poll ends and the worker poll starts.
  await page.evaluate(() => (window.__stub.state.installed = true));
  await page.clock.runFor(1000);
  const settled = (await calls(page, "voice_runtime_status")).length;
  await page.clock.runFor(11000);
  assert.equal((await calls(page, "voice_runtime_status")).length, settled, "no runtime poll once installed");
  const workers = (await calls(page, "voice_worker_status")).length;
  assert.ok(workers >= 3, `worker polled ${workers} times in 11 s`);
  await page.getByTestId("settings-close").click();
  await page.getByTestId("user-settings").waitFor({ state: "detached" });
  await page.clock.runFor(20000);
  assert.equal((await calls(page, "voice_worker_status")).length, workers, "no worker poll after closing");
  assert.equal((await calls(page, "voice_runtime_status")).length, settled);
  await context.close();
});

scenario("a cancel refused while downloading is finished by the finished event, which deletes", async () => {
  const { page, context } = await open(voiceTable);
  await settings(page, "voice");
  await page.getByTestId("runtime-cancel").click();
  await within(5000, "the refusal toast", async () =>
    (await toasts(page)).some((t) => t.includes("已取消：这一轮下载会在后台结束")),
  );
  assert.equal((await calls(page, "delete_voice_runtime")).length, 1);
  await emit(page, "voice-runtime-finished", { id: "rt", ok: true, error: null, status: {} });
  await within(5000, "the clean-up toast", async () =>
    (await toasts(page)).some((t) => t.includes("已取消下载：运行库文件已清理")),
  );
  assert.equal((await calls(page, "delete_voice_runtime")).length, 2);
  await context.close();
});

scenario("the input meter moves on the fake microphone", async () => {
  const { page, context } = await open(voiceTable);
  await settings(page, "voice");
  await page.getByTestId("mic-test").click();
  await within(
    10000,
    "a level above zero",
    async () => Number(await page.getByTestId("mic-level").getAttribute("data-level")) > 0.01,
  );
  assert.equal(await page.getByTestId("mic-test").textContent(), "停止测试");
  await page.getByTestId("mic-test").click();
  await within(
    5000,
    "the meter back at zero",
    async () => Number(await page.getByTestId("mic-level").getAttribute("data-level")) === 0,
  );
  await context.close();
});

scenario("system permission: both confirmations in order, then the re-read after a cancelled prompt", async () => {
  const { page, context } = await open(`{
    get_sysperm_status: () => ({ installed: false, granted: false, platform: "linux", username: "tester", can_prompt: true, scopes: [] }),
    grant_sysperm: () => { throw "SYSPERM_CANCELLED: the user closed the prompt"; },
  }`);
  await settings(page, "sysperm");
  await page.getByTestId("sysperm-grant").waitFor();
  await page.getByTestId("sysperm-scope-all").click();
  await page.getByTestId("sysperm-duration-forever").click();
  await page.getByTestId("sysperm-grant").click();
  const titles = [];
  for (let i = 0; i < 2; i++) {
    const dialog = page.getByTestId("confirm");
    await dialog.waitFor();
    titles.push(await dialog.locator(".confirm-title").textContent());
    await dialog.locator(".ui-btn-primary, .ui-btn-danger").click();
    await dialog.waitFor({ state: "detached" }).catch(() => undefined);
  }
  assert.deepEqual(titles, ["选择「不过期」", "高风险授权"]);
  await within(5000, "the cancelled toast", async () => (await toasts(page)).some((t) => t.includes("已取消授权")));
  assert.deepEqual(await calls(page, "grant_sysperm"), [
    { scopes: ["apt", "systemctl", "nmcli", "fs", "all"], duration: "forever", allowAll: true },
  ]);
  await within(5000, "the status read again", async () => (await calls(page, "get_sysperm_status")).length === 2);
  await context.close();
});

scenario("troubleshoot opens through the store though the navigation has no entry for it", async () => {
  const { page, context } = await open(
    `{ get_support_status: () => ({ available: true, actions: ["restart", "key401"] }) }`,
  );
  await settings(page, "troubleshoot");
  await page.getByTestId("section-troubleshoot").waitFor();
  assert.equal(await page.locator("[data-testid=settings-nav-troubleshoot]").count(), 0);
  assert.equal(await page.getByTestId("repair-medium").locator("button").isDisabled(), true);
  assert.equal(await page.getByTestId("repair-restart").locator("button").isDisabled(), false);
  // The store moves the open dialog on: to a real section, and to an id that has none yet.
  await settings(page, "friends");
  await page.getByTestId("user-settings").getByTestId("friends-section").waitFor();
  await settings(page, "notes");
  await page.getByTestId("section-pending").getByText("功能开发中...").waitFor();
  assert.equal(await page.getByTestId("section-troubleshoot").count(), 0);
  await context.close();
});

async function signIn(page) {
  await page.getByTestId("signin-account").waitFor();
  await page.getByTestId("signin-account").fill("200001");
  await page.getByTestId("signin-password").fill("alice-pass");
  await page.getByTestId("signin-submit").click();
  await page.getByTestId("signin").waitFor({ state: "detached" });
}

scenario("identity: a dirty edit survives a refused switch, saves, and a key in the text is refused", async () => {
  const { page, context } = await open(`{
    agents_list: () => [{ alias: "ostrel", name: "Ostrel" }, { alias: "helper", name: "Helper" }],
    identity_read: ({ alias }) => ({ name: alias, files: [{ name: "IDENTITY.md", content: "# " + alias, editable: true }, { name: "AGENTS.md", content: "a", editable: false }] }),
    identity_write: ({ file, content }) => { if (content.includes("sk-")) throw { kind: "secret-in-identity", message: "内容里像是有密钥。" }; return { name: file, content, editable: true }; },
  }`);
  await signIn(page);
  // The bindings cannot be read: every enabled agent is offered, with the notice.
  await standin.control("POST", "/__control/faults", {
    method: "*",
    path: "/api/harrowen-agents/bots/bindings",
    status: 500,
    times: -1,
  });
  await settings(page, "identity");
  await within(10000, "the notice", async () =>
    (await page.getByTestId("scope-bar").textContent()).includes("离线：无法确认绑定关系，已显示全部智能体。"),
  );
  await page.getByTestId("scope-select").selectOption("ostrel");
  await within(5000, "the file", async () => (await page.getByTestId("identity-text").inputValue()) === "# ostrel");
  await page.getByTestId("identity-text").fill("# ostrel\n新的身份");
  await page.getByTestId("identity-dirty").waitFor();
  page.once("dialog", (d) => d.dismiss());
  await page.getByTestId("scope-select").selectOption("helper");
  await within(5000, "the refusal", async () => (await toasts(page)).some((t) => t.includes("已取消：有未保存的修改")));
  assert.equal(await page.getByTestId("scope-header").textContent(), "正在编辑：Ostrel");
  assert.equal(await page.getByTestId("identity-text").inputValue(), "# ostrel\n新的身份");
  await page.getByTestId("identity-save").click();
  await within(
    5000,
    "saved",
    async () => (await page.getByTestId("identity-message").textContent()) === "已保存，需重启 AI 运行时生效",
  );
  assert.deepEqual(await calls(page, "identity_write"), [
    { alias: "ostrel", file: "IDENTITY.md", content: "# ostrel\n新的身份" },
  ]);
  await page.getByTestId("identity-text").fill("key sk-live-123456");
  await page.getByTestId("identity-save").click();
  await within(5000, "the secret note", async () =>
    (await toasts(page)).some((t) => t.includes("内容里像是有密钥。（没有写入任何内容")),
  );
  await page.getByTestId("identity-dirty").waitFor();
  await standin.control("DELETE", "/__control/faults");
  await context.close();
});

scenario(
  "hub: the WeCom save fails with the not-available text, an official account shows its three values",
  async () => {
    const { page, context } = await open(`{
    get_wecom_accounts: () => ({ accounts: [] }),
    save_wecom_accounts: () => { throw { feature: "wecom", planned_task: "x", message: "企业微信接入还没有开放" }; },
    get_wecom_status: () => { throw "Gateway not connected"; },
    email_account_list: () => [],
  }`);
    await signIn(page);
    await settings(page, "velmorahub");
    await page.getByTestId("wecom-add").click();
    await page.getByTestId("wecom-accountId").fill("Sales-1");
    await page.getByTestId("wecom-name").fill("销售");
    await page.getByTestId("wecom-botId").fill("wb1");
    await page.getByTestId("wecom-secret").fill("wecom-secret-value");
    await page.getByTestId("wecom-bot").selectOption("300000001");
    await page.getByTestId("wecom-save").click();
    await within(5000, "the failure", async () =>
      (await toasts(page)).some((t) => t.includes("保存失败：企业微信接入还没有开放")),
    );
    await page.getByTestId("mp-add").click();
    await page.getByTestId("mp-name").fill("OstrelAI");
    await page.getByTestId("mp-appid").fill("wx123");
    await page.getByTestId("mp-appSecret").fill("mp-app-secret-1");
    await page.getByTestId("mp-bot").selectOption("300000001");
    await page.getByTestId("mp-save").click();
    await page.getByTestId("mp-done").waitFor();
    assert.match(await page.getByTestId("mp-done-url").textContent(), /^https?:\/\//);
    assert.ok((await page.getByTestId("mp-done-token").textContent()).length > 0);
    assert.ok(!(await page.content()).includes("mp-app-secret-1"));
    await context.close();
  },
);

scenario("appearance: 金 waits for 大宗师, then colours, and 恢复默认 clears", async () => {
  const { page, context } = await open();
  await settings(page, "appearance");
  await page.getByTestId("swatch-金").click();
  assert.equal(await page.evaluate(() => window.__pageTest.store.getState().titleBarColor), null);
  await page.evaluate(() => window.__pageTest.store.getState().setTotalExp(10_000_000));
  await page.getByTestId("swatch-金").click();
  assert.deepEqual(await page.evaluate(() => window.__pageTest.store.getState().titleBarColor), {
    start: "hsl(45, 90%, 55%)",
    end: "hsl(45, 90%, 45%)",
  });
  await page.getByTestId("color-reset").click();
  assert.equal(await page.evaluate(() => window.__pageTest.store.getState().titleBarColor), null);
  await context.close();
});

await finish(async () => {
  await browser.close();
  server.close();
  standin.stop();
});
