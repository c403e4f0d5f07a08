// End to end: the chat views in the real program under Xvfb, driven through
// WebKitWebDriver like a user, against the companion stand-in (PINDLE_API) and a fake model
// provider on loopback: the sidebar, a channel, a DM, a sent message, the chat export.
// Screenshots of each screen go under the build's page-screens.
//   node chat_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startProgram, within, startCompanion, startModel } from "./harness.mjs";
import {
  byText,
  click,
  gone,
  seen,
  textOf,
  screenshot,
  checkTally,
  rightClick,
  runFailed,
  say,
  openSettingsSection,
  type,
  wipe,
} from "./page_steps.mjs";
import { DEMO_USER, deepseekAt, demoSeed, firstRun, onWorkbench, seedDevice, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

// The model stand-in lists the one model first run picks.
const provider = await startModel(buildDir, ["fake-chat"]);
const providerBase = provider.base;

const SUPERVISOR_DM = "30000000199100001";
const SUPERVISOR_HISTORY = Array.from({ length: 40 }, (_, i) => ({
  channel_id: SUPERVISOR_DM,
  sender_id: i % 2 ? "300000001" : "100001",
  content: `总管私聊第 ${i + 1} 条：${"这一行写得长一些，好让几条消息就占满一屏。".repeat(3)}`,
  id: `e2e-sv-${String(i + 1).padStart(2, "0")}`,
}));
const NEWEST = SUPERVISOR_HISTORY.at(-1).id;

const seedFor = (machineHash) =>
  demoSeed(machineHash, {
    users: [DEMO_USER, { id: "100002", username: "lin", password: "lin-pass-1", phone: "13800000002" }],
    communities: [
      {
        id: "10000001",
        name: "演示社区",
        owner_id: "100001",
        members: ["100002", "300000001"],
        categories: [
          {
            id: "20000001",
            name: "文字频道",
            channels: [
              { id: "100000000001", name: "大厅" },
              { id: "100000000002", name: "闲聊" },
            ],
          },
        ],
      },
    ],
    friends: [["100001", "100002"]],
    dms: [{ members: ["300000001", "100001"] }, { members: ["100001", "100002"] }],
    messages: [
      { channel_id: "10000199100002", sender_id: "100002", content: "周末见？", id: "e2e-dm-1" },
      // A picture the companion does not have: the viewer opens on its failure.
      {
        channel_id: "10000199100002",
        sender_id: "100002",
        content: "[文件: 海边.png](/uploads/e2e-missing.png)",
        id: "e2e-dm-2",
      },
      // The supervisor's DM, longer than a screen: the owner and the bot in turns, the bot last.
      ...SUPERVISOR_HISTORY,
    ],
    providers: [deepseekAt(providerBase)],
  });

const companionStandin = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-chat-e2e-");
const { state, url: companion, control, process: standin } = companionStandin;

const shot = (driver, name) => screenshot(driver, join(shots, `e2e-chat-${name}.png`));

const tally = checkTally({
  onFail: async (n) => {
    await shot(run.driver, `failed-${n}`).catch(() => undefined);
  },
});
const { check } = tally;

let run = await startProgram({ binary, buildDir, extraEnv: { PINDLE_API: companion } });
const home = join(run.home, "home");
try {
  const driver = run.driver;
  await check(
    "first run and sign-in land on the main view: the rail, the community's channels, the operation bar",
    async () => {
      await seen(driver, "[data-testid=firstrun]");
      await seedDevice(driver, companionStandin, seedFor);
      await firstRun(driver);
      await within(
        120000,
        "the sign-in screen",
        () => driver.exec("return !!document.querySelector('[data-testid=signin-account]')"),
        250,
      );
      // Nothing to remember here: without a keyring in the test session the sign-in stays off it.
      await submitSignIn(driver, { remember: false });
      // The supervisor's DM is known: the page lands on the workbench; the groups button leaves it.
      await seen(driver, "[data-testid=workbench]");
      await shot(driver, "landing");
      await click(driver, "[data-testid=op-groups]");
      await within(
        30000,
        "the first channel",
        async () => (await textOf(driver, "[data-testid=channel-header]")) === "# 大厅",
      );
      await seen(driver, "[data-testid=operation-bar]");
      assert.equal(await driver.exec("return document.querySelectorAll('[data-testid=rail-community]').length"), 1);
      assert.equal(await textOf(driver, "[data-testid=sidebar-header]"), "演示社区");
      assert.equal(await driver.exec("return document.querySelectorAll('[data-testid=channel-row]').length"), 2);
      await shot(driver, "main");
    },
  );

  await check("a channel: a typed message is sent, shown once and confirmed", async () => {
    await click(driver, '[data-testid=channel-row][data-channel-id="100000000002"]');
    await within(10000, "the channel", async () => (await textOf(driver, "[data-testid=channel-header]")) === "# 闲聊");
    await say(driver, "你好，窗口里的第一条");
    await within(15000, "the confirmed message", () =>
      driver.exec(`const l = [...document.querySelectorAll('[data-testid=message]')].filter((m) => m.textContent.includes('你好，窗口里的第一条'));
        return l.length === 1 && l[0].dataset.status === 'confirmed';`),
    );
    const stored = await control("GET", "/__control/rows/messages");
    assert.equal(stored.rows.filter((r) => r.content === "你好，窗口里的第一条").length, 1);
    await shot(driver, "channel");
  });

  await check("a DM: the messages place lists the DMs; a DM opens with its history", async () => {
    await click(driver, "[data-testid=op-messages]");
    await seen(driver, "[data-testid=dm-list]");
    await click(driver, '[data-testid=dm-row][data-channel-id="10000199100002"]');
    await within(15000, "the DM history", () =>
      driver.exec(
        "return [...document.querySelectorAll('[data-testid=message]')].some((m) => m.textContent.includes('周末见？'))",
      ),
    );
    assert.equal(await textOf(driver, "[data-testid=channel-header]"), "lin");
    await shot(driver, "dm");
  });

  await check("消息 again on the messages page: the same DM shown whole, and a typed message goes to it", async () => {
    await click(driver, "[data-testid=op-messages]");
    // The click has been handled once the page has drawn two frames after it.
    await driver.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    assert.equal(await textOf(driver, "[data-testid=channel-header]"), "lin");
    assert.equal(await textOf(driver, "[data-testid=sidebar-header]"), "消息");
    await seen(driver, '[data-testid=dm-row][data-channel-id="10000199100002"]');
    assert.ok(
      await driver.exec(
        "return [...document.querySelectorAll('[data-testid=message]')].some((m) => m.textContent.includes('周末见？'))",
      ),
    );
    await say(driver, "第二次点消息之后");
    await within(15000, "the confirmed message", () =>
      driver.exec(`const l = [...document.querySelectorAll('[data-testid=message]')].filter((m) => m.textContent.includes('第二次点消息之后'));
        return l.length === 1 && l[0].dataset.status === 'confirmed';`),
    );
    const stored = await control("GET", "/__control/rows/messages");
    assert.deepEqual(
      stored.rows.filter((r) => r.content === "第二次点消息之后").map((r) => r.channel_id),
      ["10000199100002"],
    );
    assert.equal(await textOf(driver, "[data-testid=channel-header]"), "lin");
    await shot(driver, "dm-messages-twice");
  });

  await check("a reply lin sends while the DM is open shows its quote marker at once", async () => {
    const lin = await (
      await fetch(companion + "/api/auth/login", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ login_type: "id", account: "100002", password: "lin-pass-1" }),
      })
    ).json();
    const sent = await fetch(companion + "/api/channels/10000199100002/messages", {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${lin.token}` },
      body: JSON.stringify({ content: "周六上午可以", sender_id: "100002", sender_name: "lin", quoted_id: "e2e-dm-1" }),
    });
    assert.equal(sent.status, 200, await sent.text());
    const quoteOf = (text) =>
      driver.exec(`const m = [...document.querySelectorAll('[data-testid=message]')].find((e) => e.textContent.includes(${JSON.stringify(text)}));
        return m ? !!m.querySelector('.message-quote') : null;`);
    await within(15000, "the live reply", async () => (await quoteOf("周六上午可以")) !== null);
    assert.equal(await quoteOf("周六上午可以"), true);
    assert.equal(await quoteOf("周末见？"), false);
    await shot(driver, "dm-live-quote");
  });

  await check(
    "a picture in a message opens the viewer, which offers 点击重试 when it does not load and closes by its 关闭 button",
    async () => {
      await click(driver, await byText(driver, "点击查看大图", "[data-testid=message] button"));
      await seen(driver, "[data-testid=image-viewer]");
      await within(15000, "the picture's failure", async () =>
        (await textOf(driver, "[data-testid=image-viewer]"))?.includes("图片加载失败"),
      );
      await seen(driver, "[data-testid=image-viewer] .viewer-error button");
      await shot(driver, "image-viewer");
      await click(driver, '[data-testid=image-viewer] button[aria-label="关闭 (ESC)"]');
      await gone(driver, "[data-testid=image-viewer]");
    },
  );

  await check("the chat export writes ~/Desktop/<name>_<date>.txt, again, and nowhere the page names", async () => {
    const date = new Date().toISOString().slice(0, 10);
    const file = join(home, "Desktop", `lin_${date}.txt`);
    const exportOnce = async (path) => {
      await rightClick(driver, '[data-testid=dm-row][data-channel-id="10000199100002"]');
      await seen(driver, "[data-testid=context-menu]");
      await driver.exec(
        "[...document.querySelectorAll('[data-testid=context-menu] .menu-item')].find((b) => b.textContent === '导出聊天记录').click()",
      );
      await seen(driver, "[data-testid=export-dialog]");
      assert.equal(
        await driver.exec("return document.querySelector('[data-testid=export-path]').value"),
        `~/Desktop/lin_${date}.txt`,
      );
      await seen(driver, "[data-testid=export-choose]");
      if (path) {
        await wipe(driver, "[data-testid=export-path]");
        await type(driver, "[data-testid=export-path]", path);
      }
      await click(driver, "[data-testid=export-confirm]");
      return within(20000, "the export's outcome", async () => {
        const t = await textOf(driver, "[data-testid=export-status]");
        return t && !t.startsWith("正在") ? t : null;
      });
    };
    const closeWith = (label) =>
      driver.exec(
        "[...document.querySelectorAll('[data-testid=export-dialog] button')].find((b) => b.textContent === arguments[0]).click()",
        [label],
      );
    const lines = () => readFileSync(file, "utf8").replace(/\n$/, "").split("\n").length;
    const first = await exportOnce();
    assert.equal(first, `已保存到 ${file}（${lines()} 行）`);
    assert.ok(readFileSync(file, "utf8").includes("周末见？"));
    await shot(driver, "export");
    await closeWith("完成");
    // The same export again: the file this run made is written anew.
    assert.equal(await exportOnce(), `已保存到 ${file}（${lines()} 行）`);
    await closeWith("完成");
    // A place in home the page names itself (a module beside someone's script) is refused.
    const planted = join(home, "projects", "app", "json.py");
    mkdirSync(join(home, "projects", "app"), { recursive: true });
    const refused = await exportOnce(planted);
    assert.ok(refused.startsWith("写入失败: 路径不在页面可写的范围内") && refused.includes("json.py"), refused);
    assert.ok(!existsSync(planted));
    await shot(driver, "export-refused");
    await closeWith("取消");
  });

  await check(
    "the supervisor's DM opens at its newest message: on the workbench, from 发送私信, after a restart",
    async () => {
      // Shown and scrolled: the list is longer than its view and the newest message is in it.
      const newestInView = (what) =>
        within(15000, `the newest message in view ${what}`, () =>
          run.driver.exec(
            `const last = document.querySelector('[data-message-id="' + arguments[0] + '"]');
            const list = last?.closest('[data-testid=message-list]');
            if (!list || list.scrollHeight <= list.clientHeight + 100) return false;
            const a = list.getBoundingClientRect(), b = last.getBoundingClientRect();
            return b.top < a.bottom && b.bottom > a.top;`,
            [NEWEST],
          ),
        );
      if (await driver.exec("return !!document.querySelector('[data-testid=export-dialog]')")) {
        await click(driver, await byText(driver, "取消", "[data-testid=export-dialog] button"));
        await gone(driver, "[data-testid=export-dialog]");
      }
      await click(driver, "[data-testid=op-supervisor]");
      await seen(driver, "[data-testid=workbench]");
      await newestInView("on the workbench");
      await shot(driver, "supervisor-dm");
      // 机器人详情 → 发送私信: the same DM in the messages place.
      await openSettingsSection(driver, "bots");
      await click(driver, await byText(driver, "Ostrel", "[data-testid=bot-card]"));
      await seen(driver, "[data-testid=bot-detail]");
      await click(driver, await byText(driver, "发送私信", "[data-testid=bot-detail] button"));
      await gone(driver, "[data-testid=bot-detail]");
      await newestInView("from 发送私信");
      await shot(driver, "supervisor-dm-from-detail");
      // Quit, start again on the same home, sign in.
      await run.cleanup({ keep: true });
      run = await startProgram({ binary, buildDir, keepHome: run.home, extraEnv: { PINDLE_API: companion } });
      await seen(run.driver, "[data-testid=signin-account]", 120000);
      await submitSignIn(run.driver, { remember: false });
      await onWorkbench(run.driver);
      await newestInView("after a restart and sign-in");
      await shot(run.driver, "supervisor-dm-after-restart");
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  standin.kill("SIGTERM");
  provider.stop();
  rmSync(state, { recursive: true, force: true });
}
