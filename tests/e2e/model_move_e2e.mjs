// End to end in the real window under Xvfb: the main agent's model moved to another host in
// 设置 → 模型配置 → 修改. The row shows the saved address at once, the dialog says the running
// runtime still uses the old one and offers the restart, and after it the next turn of the
// owner's DM goes to the new host with the new key. Two model servers on loopback play the
// old and the new host. Screenshots: <build>/page-screens/model-move-*.png.
//   node model_move_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startProgram, within, startCompanion, startModel } from "./harness.mjs";
import {
  checkTally,
  click,
  gone,
  openSettingsSection,
  runFailed,
  screenshot,
  seen,
  textOf,
  toastSeen,
  type,
  watchToasts,
  wipe,
} from "./page_steps.mjs";
import { deepseekAt, demoSeed, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const OLD_KEY = "sk-e2e-old-host-4411";
const NEW_KEY = "sk-e2e-new-host-8822";
const OLD_REPLY = "旧地址的模型在回答。";
const NEW_REPLY = "新地址的模型在回答。";

const oldHost = await startModel(buildDir, ["fake-chat"]);
await oldHost.rules([{ answer: { content: OLD_REPLY } }]);
const newHost = await startModel(buildDir, ["fake-chat"]);
await newHost.rules([{ answer: { content: NEW_REPLY } }]);
// The chat turns a model server got, oldest first: what was asked and with which key.
const turns = async (host) => (await host.requests()).filter((r) => r.path.endsWith("/chat/completions") && r.body);

const { users, communities } = demoSeed("unknown");
const {
  state,
  url: companion,
  control,
  process: standin,
} = await startCompanion(
  standinBinary,
  { users, communities, providers: [deepseekAt(oldHost.base)] },
  "ostrel-e2e-move-",
);

const shot = (driver, name) => screenshot(driver, join(shots, `model-move-${name}.png`));
const { check } = checkTally({ fatal: true });

const run = await startProgram({
  binary,
  buildDir,
  extraEnv: { PINDLE_API: companion },
});
const identityFile = join(run.home, "home", ".ostrelai", "bot-identity.json");
let identity = null;

// The owner writes in the bot's DM through the companion; answers the bot's reply to it.
const ask = async (text) => {
  const before = (await control("GET", "/__control/rows/messages")).rows.filter(
    (m) => m.channel_id === identity.dm_id && m.sender_id === identity.bot_id,
  ).length;
  await control("POST", "/__control/post", {
    as: "100001",
    channel_id: identity.dm_id,
    content: text,
  });
  return within(
    90000,
    `the bot's answer to "${text}"`,
    async () => {
      const rows = (await control("GET", "/__control/rows/messages")).rows.filter(
        (m) => m.channel_id === identity.dm_id && m.sender_id === identity.bot_id,
      );
      return rows.length > before ? rows.at(-1).content : null;
    },
    250,
  );
};

try {
  const driver = run.driver;
  await check("first run on the old host, sign-in, a turn answered there with the old key", async () => {
    await seen(driver, "[data-testid=firstrun-provider] option");
    await type(driver, "[data-testid=firstrun-key]", OLD_KEY);
    await click(driver, "[data-testid=firstrun-save]");
    await seen(driver, "[data-testid=signin]", 120000);
    await submitSignIn(driver);
    identity = await within(
      60000,
      "the main bot's DM linked",
      () =>
        existsSync(identityFile) &&
        JSON.parse(readFileSync(identityFile, "utf8")).ostrel?.dm_linked === true &&
        JSON.parse(readFileSync(identityFile, "utf8")).ostrel,
      250,
    );
    await within(20000, "the live socket", async () =>
      (await control("GET", "/__control/peers")).peers.some((p) => p.user_id === "100001"),
    );
    assert.equal(await ask("第一句"), OLD_REPLY);
    const asked = await turns(oldHost);
    assert.equal(asked.at(-1).authorization, `Bearer ${OLD_KEY}`);
  });

  const row = () => driver.exec("return document.querySelector('[data-testid=model-row]')?.dataset.reference");
  await check("修改 to the new host: the row shows the saved address, the dialog offers the restart", async () => {
    await openSettingsSection(driver, "modelconfig");
    const reference = await within(30000, "the model row", row);
    const at = `[data-reference="${reference}"]`;
    assert.equal(await textOf(driver, `${at} [data-testid=model-row-base]`), `地址：${oldHost.base}`);
    await click(driver, `${at} [data-testid=model-edit]`);
    await seen(driver, "[data-testid=edit-model-base]");
    await wipe(driver, "[data-testid=edit-model-base]");
    await type(driver, "[data-testid=edit-model-base]", newHost.base);
    // Saved without the key the new host needs, then tested without one: one message, the newest.
    await click(driver, "[data-testid=edit-model-save]");
    await within(
      10000,
      "the refusal",
      async () => (await textOf(driver, "[data-testid=edit-model-error]")) === "请输入 API Key",
    );
    await click(driver, "[data-testid=edit-model-test]");
    await within(10000, "the test's message", async () =>
      (await textOf(driver, "[data-testid=model-test-result]"))?.startsWith("请先输入新的 API Key 再测"),
    );
    assert.equal(
      await driver.exec("return document.querySelectorAll('.modal .field-error, .modal .field-ok').length"),
      1,
    );
    await shot(driver, "one-message");
    // The orange line asks for the new address's key only while the key field is empty.
    const asking = () =>
      driver.exec(
        "return document.querySelector('[data-testid=edit-model-key-note]').classList.contains('field-note-ask')",
      );
    assert.equal(await asking(), true);
    await type(driver, "[data-testid=edit-model-key]", NEW_KEY);
    await within(5000, "the key's line calm", async () => (await asking()) === false);
    await click(driver, "[data-testid=edit-model-save]");
    await seen(driver, "[data-testid=model-restart-pending]", 60000);
    assert.match(await textOf(driver, "[data-testid=model-restart-pending]"), /已保存，需重启 AI 运行时生效/);
    assert.equal(await textOf(driver, "[data-testid=model-restart-now]"), "立即重启并生效");
    // Behind the dialog the row already reads the saved address and the new key's hint.
    await within(
      20000,
      "the row's new address",
      async () => (await textOf(driver, `${at} [data-testid=model-row-base]`)) === `地址：${newHost.base}`,
    );
    assert.ok((await textOf(driver, `${at} [data-testid=model-row-key]`)).endsWith(NEW_KEY.slice(-5)));
    assert.equal(
      await textOf(driver, `${at} [data-testid=model-row-provider]`),
      `DeepSeek (${new URL(newHost.base).host})`,
    );
    // The dialog, still open to offer the restart, names the same address as the row.
    assert.equal(await textOf(driver, "[data-testid=edit-model-provider]"), `DeepSeek (${new URL(newHost.base).host})`);
    assert.equal(await driver.exec("return document.querySelectorAll('.field-error, .field-ok').length"), 0);
    await shot(driver, "restart-offered");
  });

  // The notice is the running runtime's against the saved file: leaving the section or 设置
  // does not lose it while it has not been applied.
  const noticeStays = async (name) => {
    await driver.exec(
      "document.querySelector('[data-testid=edit-model-saved]').closest('.modal').querySelector('button[aria-label=关闭]').click(); return true",
    );
    await gone(driver, "[data-testid=edit-model-saved]");
    await seen(driver, "[data-testid=settings-section-modelconfig] [data-testid=model-restart-pending]");
    await openSettingsSection(driver, "appearance");
    await openSettingsSection(driver, "modelconfig");
    await seen(driver, "[data-testid=model-restart-pending]", 30000);
    await click(driver, "[data-testid=settings-close]");
    await gone(driver, "[data-testid=user-settings]");
    await openSettingsSection(driver, "modelconfig");
    await seen(driver, "[data-testid=model-restart-pending]", 30000);
    assert.match(await textOf(driver, "[data-testid=model-restart-pending]"), /已保存，需重启 AI 运行时生效/);
    await shot(driver, `notice-kept-${name}`);
  };
  await check("the notice stays after the dialog, a section switch and 设置 reopened", () => noticeStays("move"));

  await check("立即重启并生效: the next turn reaches the new host with the new key", async () => {
    const oldTurns = (await turns(oldHost)).length;
    await watchToasts(driver);
    await click(driver, "[data-testid=model-restart-now]");
    await toastSeen(driver, "已保存并重启，已生效", 120000);
    await gone(driver, "[data-testid=edit-model-base]");
    await gone(driver, "[data-testid=model-restart-pending]");
    await shot(driver, "restarted");
    assert.equal(await ask("搬家之后的一句"), NEW_REPLY);
    const asked = await turns(newHost);
    assert.ok(asked.length > 0, "the new host got no turn");
    assert.equal(asked.at(-1).authorization, `Bearer ${NEW_KEY}`);
    assert.ok(JSON.stringify(asked.at(-1).body.messages).includes("搬家之后的一句"));
    assert.equal((await turns(oldHost)).length, oldTurns, "a turn still went to the old host");
  });

  const THIRD_KEY = "sk-e2e-third-key-5533";
  await check("only the key replaced: the notice stays until applied, then the next turn has that key", async () => {
    await openSettingsSection(driver, "modelconfig");
    const reference = await within(30000, "the model row", row);
    await gone(driver, "[data-testid=model-restart-pending]");
    await click(driver, `[data-reference="${reference}"] [data-testid=model-edit]`);
    await seen(driver, "[data-testid=edit-model-key]");
    // The heading names the address the model was moved to, not the one it was offered at.
    assert.equal(await textOf(driver, "[data-testid=edit-model-provider]"), `DeepSeek (${new URL(newHost.base).host})`);
    await type(driver, "[data-testid=edit-model-key]", THIRD_KEY);
    await click(driver, "[data-testid=edit-model-save]");
    await seen(driver, "[data-testid=edit-model-saved]", 60000);
    await noticeStays("key");
    await watchToasts(driver);
    await click(driver, "[data-testid=model-restart-now]");
    await toastSeen(driver, "已保存并重启，已生效", 120000);
    await gone(driver, "[data-testid=model-restart-pending]");
    await openSettingsSection(driver, "appearance");
    await openSettingsSection(driver, "modelconfig");
    await within(30000, "the model row", row);
    assert.equal(await driver.exec("return !!document.querySelector('[data-testid=model-restart-pending]')"), false);
    assert.equal(await ask("换钥匙之后的一句"), NEW_REPLY);
    assert.equal((await turns(newHost)).at(-1).authorization, `Bearer ${THIRD_KEY}`);
  });
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  standin.kill("SIGTERM");
  oldHost.stop();
  newHost.stop();
  rmSync(state, { recursive: true, force: true });
}
