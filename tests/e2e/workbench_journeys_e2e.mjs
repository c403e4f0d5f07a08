// End to end: what a user does on the workbench, click by click, in the real program under
// Xvfb through WebKitWebDriver. The daemon stand-in runs the main agent "ostrel" (with the
// tickets server as its tool server) and a worker "writer" (full, high-risk blocking off);
// the companion stand-in serves the demo user and the bound bot. Messages typed into the
// main DM carry the stand-in agent's `::` directives. Screenshots: <build>/e2e-shots/.
//   node workbench_journeys_e2e.mjs <ostrelai> <build dir> <pindle-standin>
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within, startCompanion } from "./harness.mjs";
import {
  click,
  type,
  seen,
  gone,
  textOf,
  screenshot,
  checkTally,
  runFailed,
  pressButton,
  pressCardButton as cardButton,
  ticketCard as card,
  watchTexts,
  textSeen,
} from "./page_steps.mjs";
import { DEMO_BOT, demoSeed, seedDevice, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "e2e-shots");
mkdirSync(shots, { recursive: true });
const BOT = DEMO_BOT;
const DM = `${BOT}99100001`;

const seedFor = (machine) =>
  demoSeed(machine, {
    invites: [],
    bots: [
      { id: BOT, owner_id: "100001", name: "Ostrel", token: "bt-ostrel", machine_hash: machine, device_name: "e2e" },
    ],
    communities: [],
  });
const companionStandin = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-wbj-pindle-");
const { state, url: companion, control, process: standin } = companionStandin;

// A data root past first run: the daemon's configuration names the two agents and the
// tickets server the main agent calls.
const home = mkdtempSync(join(tmpdir(), "ostrel-wbj-e2e-"));
const data = join(home, "home", ".ostrelai");
const configDir = join(data, "config");
mkdirSync(configDir, { recursive: true, mode: 0o700 });
const node = join(buildDir, "runtime", "node", "linux", "node");
const ticketsScript = join(buildDir, "runtime", "ostrel-tickets", "mcp-server.js");
const superagent = join(data, "superagent");
writeFileSync(
  join(configDir, "config.toml"),
  'schema_version = 3\n\n[gateway]\nhost = "127.0.0.1"\n\n[mcp]\nenabled = true\n\n' +
    `[[mcp.servers]]\nname = "tickets"\ntransport = "stdio"\ncommand = "${node}"\n` +
    `args = ["${ticketsScript}", "--db", "${join(superagent, "tickets.db")}", "--loop", "${join(superagent, "loop.json")}", "--agent", "ostrel", "--version", "2.0.3"]\n\n` +
    '[mcp_bundles.ostrel-tickets]\nservers = ["tickets"]\n\n' +
    '[agents.ostrel]\nchannels = ["cli"]\nrisk_profile = "ostrel"\nmodel_provider = "minimax.ostrel"\nmcp_bundles = ["ostrel-tickets"]\n\n' +
    '[agents.writer]\nchannels = ["cli"]\nrisk_profile = "writer"\nmodel_provider = "minimax.ostrel"\n\n' +
    '[peer_groups.hub_writer]\nchannel = "cli"\nagents = ["ostrel", "writer"]\n\n' +
    '[risk_profiles.ostrel]\nlevel = "full"\n\n[risk_profiles.writer]\nlevel = "full"\nblock_high_risk_commands = false\n\n' +
    '[providers.models.minimax.ostrel]\nuri = "https://api.example/v1"\nmodel = "m1"\napi_key = "sk-e2e-123456"\n',
);
const scenario = (values) => writeFileSync(join(configDir, "standin-scenario.json"), JSON.stringify(values));
scenario({});

const clickText = pressButton;
const shot = (driver, name) => screenshot(driver, join(shots, `workbench-${name}.png`));
// Types a message into the DM's editor: lines joined by Shift+Enter, sent by Enter.
async function say(driver, lines) {
  await click(driver, "[data-testid=editor]");
  for (const [i, line] of lines.entries()) {
    await type(driver, "[data-testid=editor]", line);
    await type(driver, "[data-testid=editor]", i === lines.length - 1 ? "\uE007" : "\uE008\uE007\uE000");
  }
}
const botPosts = async () =>
  (await control("GET", "/__control/rows/messages")).rows
    .filter((m) => m.channel_id === DM && m.sender_id === BOT)
    .map((m) => m.content);
const ticketJson = (title, task, checks) =>
  JSON.stringify({ title, task_text: task, idempotency_key: `e2e-${title}`, acceptance: checks });

let run;
const tally = checkTally({
  onFail: async (n) => {
    const page = await run.driver.exec("return document.body.innerText.slice(0, 600)").catch(() => "");
    console.log(`     the page shows: ${JSON.stringify(page)}`);
    await shot(run.driver, `fail-${n}`).catch(() => undefined);
  },
});
const { check } = tally;

run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: { PINDLE_API: companion } });
try {
  const driver = run.driver;
  await check("sign-in lands on the workbench with Ostrel's DM and the AI online", async () => {
    await seen(driver, "[data-testid=signin-account]", 120000);
    await seedDevice(driver, companionStandin, seedFor);
    await submitSignIn(driver);
    await seen(driver, "[data-testid=workbench]");
    await seen(driver, "[data-testid=editor]");
    await within(
      60000,
      "AI 在线",
      async () => (await textOf(driver, "[data-testid=connection-status]"))?.includes("AI 在线"),
      250,
    );
    await within(
      20000,
      "the live socket",
      async () => (await control("GET", "/__control/peers")).peers.some((p) => p.user_id === "100001"),
      250,
    );
  });

  await check(
    "an approval asked in the main DM: 允许一次 answers it and the reply is posted; an unanswered one closes itself",
    async () => {
      await say(driver, ["::approval shell command: ls -la timeout=90", "已经列好了"]);
      await seen(driver, ".prompt.approval", 60000);
      assert.equal(await textOf(driver, ".prompt.approval .prompt-title"), "需要你的批准");
      assert.ok((await textOf(driver, ".prompt.approval")).includes("工具：shell"));
      await within(10000, "the countdown", async () =>
        /\d/.test((await textOf(driver, "[data-testid=approval-countdown]")) ?? ""),
      );
      await shot(driver, "approval");
      await clickText(driver, ".prompt.approval", "允许一次");
      await gone(driver, ".prompt.approval");
      // The agent goes on past the approval and its reply is posted as the bot.
      await within(30000, "the reply", async () => (await botPosts()).some((t) => t.includes("已经列好了")), 250);

      await say(driver, ["::approval shell command: uname -a timeout=5"]);
      await seen(driver, ".prompt.approval", 60000);
      // Nobody answers: the dialog goes by itself once its time is up.
      await gone(driver, ".prompt.approval", 30000);
    },
  );

  await check("a ticket made from the main DM ends at ✔︎ and its detail tells its road", async () => {
    await say(driver, [
      `::mcp tickets__ticket_create ${ticketJson("写 out/a.txt", "::write out/a.txt hi", [{ kind: "file_exists", arg: "out/a.txt" }])}`,
    ]);
    await within(60000, "the card", async () => (await card(driver, "写 out/a.txt")) !== null, 250);
    await within(120000, "✔︎", async () => (await card(driver, "写 out/a.txt"))?.state === "ready", 250);
    const c = await card(driver, "写 out/a.txt");
    assert.ok(c.text.includes("✔︎") && c.text.includes("GD-00001"), c.text);
    await click(driver, "[data-testid=ticket-card] .ticket-title");
    await within(10000, "the detail", async () =>
      (await textOf(driver, "[data-testid=ticket-detail]"))?.includes("✓ 文件存在：out/a.txt"),
    );
    const detail = await textOf(driver, "[data-testid=ticket-detail]");
    for (const line of ["建单", "派给 writer"]) assert.ok(detail.includes(line), `${line} in ${detail}`);
    await shot(driver, "ticket-done");
    await click(driver, "[data-testid=ticket-card] .ticket-title");
  });

  await check("a blocked ticket: 判未完成 with a reason, then 验收作废", async () => {
    await say(driver, [
      `::mcp tickets__ticket_create ${ticketJson("截图交付", "::blocked 需要人看一眼", [{ kind: "file_exists", arg: "out/shot.png" }])}`,
    ]);
    await within(120000, "等你核验", async () => (await card(driver, "截图交付"))?.text.includes("等你核验"), 250);
    await cardButton(driver, "截图交付", "判未完成");
    await seen(driver, ".wb-dialog[aria-label=判为未完成]");
    assert.equal(
      await driver.exec(
        "return [...document.querySelectorAll('.wb-dialog button')].find((b) => b.textContent.trim() === '确认未完成').disabled",
      ),
      true,
    );
    await type(driver, ".wb-dialog textarea", "缺少截图");
    await clickText(driver, ".wb-dialog", "确认未完成");
    await within(20000, "失败", async () => (await card(driver, "截图交付"))?.state === "failed", 250);
    const opened = await card(driver, "截图交付");
    await click(driver, `[data-testid=ticket-card][data-ticket-id="${opened.id}"] .ticket-title`);
    await within(10000, "the event", () =>
      driver.exec(
        "return [...document.querySelectorAll('[data-testid=ticket-detail] .ticket-event')].some((e) => e.textContent.includes('你') && e.textContent.includes('人工判为未完成：缺少截图'))",
      ),
    );
    await shot(driver, "ticket-rejected");
    await cardButton(driver, "截图交付", "验收作废");
    await within(20000, "已作废", async () => (await card(driver, "截图交付"))?.text.includes("已作废"), 250);
    assert.ok(!(await card(driver, "截图交付")).text.includes("✔︎"));
  });

  await check("a long ticket: 强制中止 → 已取消, one forced cancel recorded", async () => {
    await say(driver, [`::mcp tickets__ticket_create ${ticketJson("慢慢做", "::sleep 30000", [])}`]);
    await within(60000, "正在做", async () => (await card(driver, "慢慢做"))?.state === "running", 250);
    await cardButton(driver, "慢慢做", "强制中止");
    await seen(driver, ".wb-dialog[aria-label='强制中止这张单？']");
    await clickText(driver, ".wb-dialog", "强制中止");
    await within(20000, "已取消", async () => (await card(driver, "慢慢做"))?.text.includes("已取消"), 250);
    const { id } = await card(driver, "慢慢做");
    const detail = await driver.call("return await shell.invoke('ticket_detail', { id: arguments[0] })", [id]);
    assert.ok(detail.ok, JSON.stringify(detail));
    const cancelled = (detail.value.events ?? []).filter((e) => e.kind === "cancelled");
    assert.equal(cancelled.length, 1, JSON.stringify(detail.value.events));
    assert.equal(cancelled[0].detail?.force, true, JSON.stringify(cancelled[0]));
    assert.ok(
      !(detail.value.events ?? []).some((e) => e.kind === "cancel_abort_failed"),
      JSON.stringify(detail.value.events),
    );
    await shot(driver, "ticket-cancelled");
  });

  await check(
    "the only worker set to 需审批: the panel says no worker can take a ticket, naming it and its level",
    async () => {
      const saved = await driver.call(
        "return await shell.invoke('risk_profile_save', { alias: 'writer', patch: { level: 'supervised', allowedTools: [], deniedAll: false, excludedTools: [] } })",
      );
      assert.ok(saved.ok, JSON.stringify(saved));
      // The next ticket finds nobody to take it.
      await say(driver, [`::mcp tickets__ticket_create ${ticketJson("没人接", "::write out/b.txt hi", [])}`]);
      await within(
        60000,
        "the empty block",
        async () => (await textOf(driver, "[data-testid=tickets-empty-block]"))?.includes("有工人，但都接不了单"),
        250,
      );
      const block = await textOf(driver, "[data-testid=tickets-empty-block]");
      assert.ok(block.includes("「writer」") && block.includes("「需审批」"), block);
      await shot(driver, "tickets-no-worker");
    },
  );

  await check(
    "a runtime restart the socket refuses: the link counts its tries, gives up, and ↻ brings it back",
    async () => {
      scenario({ "ws.refuse-tcp": "true" });
      // The first retry shows for a second only: the page's own record of the texts keeps it.
      await watchTexts(driver, "[data-testid=connection-status]");
      const restarted = await driver.call("return await shell.invoke('restart_runtime')");
      assert.ok(restarted.ok, JSON.stringify(restarted));
      await textSeen(driver, "[data-testid=connection-status]", "连接断开，重连中（第 1 次，1s 后重试）", 60000);
      await shot(driver, "link-retrying");
      await within(
        90000,
        "the give-up",
        async () => (await textOf(driver, "[data-testid=connection-status]"))?.includes("连接已断开，点击重新连接"),
        250,
      );
      await shot(driver, "link-down");
      scenario({});
      await click(driver, "[data-testid=connection-status] .conn-recover");
      await within(
        60000,
        "AI 在线",
        async () => (await textOf(driver, "[data-testid=connection-status]"))?.includes("AI 在线"),
        250,
      );
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  standin.kill("SIGTERM");
  rmSync(state, { recursive: true, force: true });
}
