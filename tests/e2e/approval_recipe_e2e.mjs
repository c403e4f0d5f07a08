// End to end: the README's approval recipe, followed in the real program under Xvfb through
// WebKitWebDriver. The main agent starts on the full default risk profile, as every new
// agent does; the user sets its AI 权限 to 需审批 and applies it, then asks it in its DM to
// run commands, which the scripted model stand-in turns into shell calls: a medium-risk one
// and a high-risk one each open the approval dialog (允许一次 runs it, 拒绝 gives the model
// the denial), and one that names the home folder is refused without asking.
// Screenshots: <build>/e2e-shots/approval-recipe-*.png.
//   node approval_recipe_e2e.mjs <ostrelai> <build dir> <pindle-standin>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within, startCompanion, startModel } from "./harness.mjs";
import {
  click,
  seen,
  gone,
  textOf,
  screenshot,
  checkTally,
  pressButton,
  mark,
  clickUncovered,
  openSettingsSection,
  toastSeen,
  watchToasts,
  say,
} from "./page_steps.mjs";
import { DEMO_BOT, demoSeed, seedDevice, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "e2e-shots");
mkdirSync(shots, { recursive: true });
const DM = `${DEMO_BOT}99100001`;

const seedFor = (machine) => demoSeed(machine, { communities: [] });
const companionStandin = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-approval-pindle-");
const { state, url: companion, control, process: standin } = companionStandin;
const model = await startModel(buildDir, ["qwen-e2e"]);

const home = mkdtempSync(join(tmpdir(), "ostrel-approval-e2e-"));
const data = join(home, "home", ".ostrelai");
const configDir = join(data, "config");
const configFile = join(configDir, "config.toml");
const workspace = join(configDir, "agents", "ostrel", "workspace");
mkdirSync(configDir, { recursive: true, mode: 0o700 });
// The main agent's profile as provisioning writes it: the full default.
writeFileSync(
  configFile,
  'schema_version = 3\n\n[gateway]\nhost = "127.0.0.1"\n\n' +
    '[agents.ostrel]\nchannels = ["cli"]\nrisk_profile = "ostrel"\nmodel_provider = "custom.ostrel"\n\n' +
    '[risk_profiles.ostrel]\nlevel = "full"\nallowed_commands = ["*"]\nworkspace_only = false\nforbidden_paths = []\n' +
    "block_high_risk_commands = false\nrequire_approval_for_medium_risk = false\n\n" +
    `[providers.models.custom.ostrel]\nuri = "${model.base}"\nmodel = "qwen-e2e"\napi_key = "sk-local-e2e-approval"\n`,
);

const shell = (command) => ({ tool_calls: [{ name: "shell", arguments: { command } }] });
await model.rules([
  { when: { last_user: "touch notes.txt", last_role: "user" }, answer: shell("touch notes.txt") },
  { when: { last_user: "touch notes.txt", last_role: "tool" }, answer: { content: "notes.txt 建好了。" } },
  { when: { last_user: "rm -rf build", last_role: "user" }, answer: shell("rm -rf build") },
  {
    when: { last_user: "rm -rf build", last_role: "tool", last_tool: "denied" },
    answer: { content: "好的，build 我不删了。" },
  },
  { when: { last_user: "ls -l ~", last_role: "user" }, answer: shell("ls -l ~") },
  {
    when: { last_user: "ls -l ~", last_role: "tool", last_tool: "forbidden path" },
    answer: { content: "主目录不让看。" },
  },
  { when: { last_role: "tool" }, answer: { content: "意外的工具结果" } },
]);

const shot = (driver, name) => screenshot(driver, join(shots, `approval-recipe-${name}.png`));
const botPosts = async () =>
  (await control("GET", "/__control/rows/messages")).rows
    .filter((m) => m.channel_id === DM && m.sender_id === DEMO_BOT)
    .map((m) => m.content);
const posted = (text, ms = 60000) =>
  within(ms, `the reply "${text}"`, async () => (await botPosts()).some((t) => t.includes(text)), 250);
const lastToolResult = async () =>
  (await model.requests())
    .filter((r) => r.body && r.path.endsWith("/chat/completions"))
    .at(-1)
    ?.body.messages.findLast((m) => m.role === "tool")?.content;
const aiOnline = (driver) =>
  within(
    120000,
    "AI 在线",
    async () => (await textOf(driver, "[data-testid=connection-status]"))?.includes("AI 在线"),
    250,
  );

let run;
const { check } = checkTally({
  onFail: async (n) => {
    const page = await run.driver.exec("return document.body.innerText.slice(0, 600)").catch(() => "");
    console.log(`     the page shows: ${JSON.stringify(page)}`);
    await shot(run.driver, `fail-${n}`).catch(() => undefined);
  },
});

run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: { PINDLE_API: companion } });
try {
  const driver = run.driver;
  await check("sign-in lands on the main bot's DM with the AI online", async () => {
    await seen(driver, "[data-testid=signin-account]", 120000);
    await seedDevice(driver, companionStandin, seedFor);
    await submitSignIn(driver, { remember: false });
    await seen(driver, "[data-testid=editor]");
    await aiOnline(driver);
  });

  await check("设置 → 机器人 → AI 权限 → 需审批, 立即重启并生效: the daemon now asks for medium risk", async () => {
    await openSettingsSection(driver, "bots");
    await clickUncovered(
      driver,
      await mark(driver, "[data-testid=bots-section]", "[data-testid=bot-card]", "Ostrel", {
        enabled: false,
        contains: true,
      }),
    );
    await seen(driver, "[data-testid=bot-detail]");
    await pressButton(driver, "[data-testid=bot-detail]", "AI 权限");
    await seen(driver, "[data-testid=bot-risk-dialog] input[type=radio]", 30000);
    const level = await mark(driver, "[data-testid=bot-risk-dialog]", "label.radio-card", "需审批", {
      enabled: false,
      contains: true,
    });
    assert.ok((await textOf(driver, level)).includes("中高风险动作弹审批"));
    await click(driver, `${level} input`);
    await within(30000, "supervised in config.toml", () =>
      /level\s*=\s*"supervised"/.test(readFileSync(configFile, "utf8")),
    );
    const table = readFileSync(configFile, "utf8")
      .split(/^\[/m)
      .find((s) => s.startsWith("risk_profiles.ostrel]"));
    assert.match(table, /^require_approval_for_medium_risk = true$/m, table);
    assert.match(table, /^block_high_risk_commands = false$/m, table);
    await seen(driver, "[data-testid=risk-pending]", 30000);
    await watchToasts(driver);
    await pressButton(driver, "[data-testid=risk-pending]", "立即重启并生效");
    await toastSeen(driver, "已保存并重启，已生效", 180000);
    await shot(driver, "level");
    await click(driver, "[data-testid=bot-risk-dialog] button[aria-label=关闭]");
    await gone(driver, "[data-testid=bot-risk-dialog]");
    await click(driver, ".modal button[aria-label=关闭]").catch(() => undefined);
    if (await driver.exec("return !!document.querySelector('[data-testid=user-settings]')"))
      await click(driver, "[data-testid=settings-close]");
    await gone(driver, "[data-testid=user-settings]");
    await aiOnline(driver);
  });

  await check(
    "a medium-risk command: the dialog shows the whole command and its countdown; 允许一次 runs it, the model answers",
    async () => {
      await say(driver, "请运行 touch notes.txt");
      await seen(driver, ".prompt.approval", 60000);
      const prompt = await textOf(driver, ".prompt.approval");
      assert.ok(prompt.includes("工具：shell") && prompt.includes("touch notes.txt"), prompt);
      assert.match(await textOf(driver, "[data-testid=approval-countdown]"), /^剩余 [12]:\d\d 后自动拒绝$/);
      await shot(driver, "dialog");
      await pressButton(driver, ".prompt.approval", "允许一次");
      await gone(driver, ".prompt.approval");
      await posted("notes.txt 建好了");
      assert.ok(existsSync(join(workspace, "notes.txt")), "the command ran in the agent's workspace");
    },
  );

  await check("a high-risk command: the dialog again; 拒绝 reaches the model as the denial", async () => {
    await say(driver, "请运行 rm -rf build");
    await seen(driver, ".prompt.approval", 60000);
    assert.ok((await textOf(driver, ".prompt.approval")).includes("rm -rf build"));
    await pressButton(driver, ".prompt.approval", "拒绝");
    await gone(driver, ".prompt.approval");
    await posted("build 我不删了");
    assert.equal(await lastToolResult(), "Error: the user denied this tool call");
  });

  await check("a command that names the home folder is refused without a dialog; the model hears why", async () => {
    await say(driver, "请运行 ls -l ~");
    await posted("主目录不让看");
    assert.equal(await driver.exec("return !!document.querySelector('.prompt.approval')"), false);
    assert.equal(await lastToolResult(), "Error: Command not allowed by security policy: ~ is a forbidden path");
    await shot(driver, "refused");
  });
} finally {
  await run.cleanup();
  model.stop();
  standin.kill();
  rmSync(state, { recursive: true, force: true });
}
