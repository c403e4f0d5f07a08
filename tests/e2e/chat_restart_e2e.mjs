// End to end: the 消息 page across a restart of the real program under Xvfb, driven through
// WebKitWebDriver against the companion stand-in. The composer's placeholder comes back once
// its text is cleared with Ctrl+A and Backspace, in another conversation, and after a restart.
// A start signs in afresh, which lets the current channel go: 消息 then shows the newest
// conversation (no switch away from 消息 has named a last one), whichever was current at the
// quit. That one is read and its badge goes; every other keeps the count of what was posted
// while the program was off. Both orders: lin's DM current at the quit and posted to last, so
// it is the one shown; and lin's current again with wen's posted to last, so lin's keeps "2".
// Screenshots in both looks go under <build>/page-screens/e2e-chat-restart-*.png.
//   node chat_restart_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startCompanion, startModel, startProgram, within } from "./harness.mjs";
import { byText, checkTally, click, runFailed, screenshot, seen, textOf, type, wipe } from "./page_steps.mjs";
import {
  DEMO_USER,
  FRIEND_DM,
  deepseekAt,
  firstRun,
  friendDmSeed,
  onWorkbench,
  seedDevice,
  submitSignIn,
} from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const provider = await startModel(buildDir, ["fake-chat"]);
const LIN = "10000199100002";
const WEN = "10000199100003";
const WEN_DM = `[data-testid=dm-row][data-channel-id="${WEN}"]`;
const lin = { id: "100002", username: "lin", password: "lin-pass-1", phone: "13800000002" };
const wen = { id: "100003", username: "wen", password: "wen-pass-1", phone: "13800000003" };
const seedFor = (machineHash) =>
  friendDmSeed(machineHash, {
    users: [DEMO_USER, lin, wen],
    friends: [
      [DEMO_USER.id, lin.id],
      [DEMO_USER.id, wen.id],
    ],
    dms: [
      { members: ["300000001", DEMO_USER.id] },
      { members: [DEMO_USER.id, lin.id] },
      { members: [DEMO_USER.id, wen.id] },
    ],
    messages: [
      { channel_id: WEN, sender_id: DEMO_USER.id, content: "在吗？", id: "e2e-wen-1" },
      { channel_id: LIN, sender_id: lin.id, content: "周末见？", id: "e2e-dm-1" },
      { channel_id: LIN, sender_id: DEMO_USER.id, content: "好，周六上午。", id: "e2e-dm-2" },
    ],
    providers: [deepseekAt(provider.base)],
  });
const companion = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-chat-restart-e2e-");
const { state, url } = companion;

// The companion service as another client sees it: a user's token, a post, unread counts.
async function api(path, { token, body } = {}) {
  const r = await fetch(url + path, {
    method: body ? "POST" : "GET",
    headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  assert.equal(r.status, 200, await r.clone().text());
  return r.json();
}
const login = { login_type: "id" };
const tokenOf = async (user) =>
  (await api("/api/auth/login", { body: { ...login, account: user.id, password: user.password } })).token;
const post = async (user, channel, content) =>
  api(`/api/channels/${channel}/messages`, { token: await tokenOf(user), body: { content, sender_id: user.id } });
const unreadAtService = async () => {
  const token = await tokenOf(DEMO_USER);
  const { data } = await api(`/api/channels/unread-batch?channel_ids=${LIN},${WEN}`, { token });
  return { lin: Number(data[LIN]), wen: Number(data[WEN]) };
};

let run;
const shot = (name) => screenshot(run.driver, join(shots, `e2e-chat-restart-${name}.png`));
const { check } = checkTally({
  onFail: async (n) => {
    await shot(`failed-${n}`).catch(() => undefined);
  },
});

const EDITOR = "[data-testid=editor]";
// The composer as drawn: whether its placeholder is (an empty editor with its ::before
// text), and what the editor holds.
const composer = () =>
  run.driver.exec(
    `const e = document.querySelector(arguments[0]); if (!e) return null;
     const c = getComputedStyle(e, '::before').content;
     return { placeholder: e.matches(':empty') && !['none', 'normal', ''].includes(c), html: e.innerHTML };`,
    [EDITOR],
  );
const placeholderShown = (what) =>
  within(15000, `the placeholder ${what}`, async () => (await composer())?.placeholder === true);
const badgeOf = (row) =>
  run.driver.exec("return document.querySelector(arguments[0])?.querySelector('.badge')?.textContent ?? ''", [row]);
// The chat column shows the conversation `name` with a message holding `text`.
const showing = (name, text) =>
  within(
    15000,
    `${name} with "${text}"`,
    async () =>
      (await textOf(run.driver, "[data-testid=channel-header]")) === name &&
      run.driver.exec(
        "return [...document.querySelectorAll('[data-testid=message]')].some((m) => m.textContent.includes(arguments[0]))",
        [text],
      ),
  );
const lookIs = (look) =>
  within(
    10000,
    `the ${look} look`,
    async () => (await run.driver.exec("return document.documentElement.dataset.theme")) === look,
  );
const chooseTheme = async (label) => {
  const d = run.driver;
  await click(d, "[data-testid=op-user]");
  await seen(d, "[data-testid=user-settings]");
  await click(d, "[data-testid=settings-nav-appearance]");
  await click(d, await byText(d, label, "[data-testid=user-settings] button.choice"));
  await click(d, "[data-testid=settings-close]");
  await within(10000, "settings closed", () => d.exec("return !document.querySelector('[data-testid=user-settings]')"));
};

try {
  run = await startProgram({ binary, buildDir, extraEnv: { PINDLE_API: url } });

  await check("first run and sign-in land on the workbench; 消息 lists the DMs", async () => {
    const d = run.driver;
    await seen(d, "[data-testid=firstrun]");
    await seedDevice(d, companion, seedFor);
    await firstRun(d);
    await seen(d, "[data-testid=signin-account]", 120000);
    await submitSignIn(d, { remember: false });
    await onWorkbench(d);
    await click(d, "[data-testid=op-messages]");
    await seen(d, FRIEND_DM);
    await seen(d, WEN_DM);
  });

  await check("the composer: typed, then cleared with Ctrl+A and Backspace, shows its placeholder again", async () => {
    const d = run.driver;
    await click(d, FRIEND_DM);
    await showing("lin", "周末见？");
    await placeholderShown("before anything is typed");
    await click(d, EDITOR);
    // A line of its own (Shift+Enter) as well: the editor holds a line break then.
    await type(d, EDITOR, "写到一半\uE008\uE007");
    await type(d, EDITOR, "第二行");
    await within(10000, "the typed text", async () => (await composer())?.html.includes("第二行"));
    assert.equal((await composer()).placeholder, false);
    await shot("typed");
    await wipe(d, EDITOR);
    await placeholderShown("after Ctrl+A and Backspace");
    assert.equal(await d.exec("return document.activeElement?.dataset.testid ?? null"), "editor");
    // Shift+Enter in the emptied editor: the blank line the user typed stays, placeholder hidden.
    await type(d, EDITOR, "\uE008\uE007\uE008");
    const blank = await composer();
    assert.equal(blank.placeholder, false, blank.html);
    await wipe(d, EDITOR);
    await placeholderShown("after the blank line is wiped too");
    await shot("cleared-dark");
  });

  await check("switched to another conversation and back: the placeholder in each", async () => {
    await click(run.driver, WEN_DM);
    await showing("wen", "在吗？");
    await placeholderShown("in the other conversation");
    await click(run.driver, FRIEND_DM);
    await showing("lin", "周末见？");
    await placeholderShown("back in the cleared one");
  });

  await check("浅色: the cleared composer's placeholder is drawn in the light look", async () => {
    await chooseTheme("浅色");
    await lookIs("light");
    await placeholderShown("in 浅色");
    await shot("cleared-light");
  });

  await check("quit with lin's DM current; wen and then lin post while the program is off", async () => {
    assert.equal(await textOf(run.driver, "[data-testid=channel-header]"), "lin");
    await run.cleanup({ keep: true });
    // lin last: lin's DM is the newest, the one 消息 shows.
    await post(wen, WEN, "wen 的第一条");
    await post(wen, WEN, "wen 的第二条");
    await post(lin, LIN, "程序关着时的第一条");
    await post(lin, LIN, "程序关着时的第二条");
    assert.deepEqual(await unreadAtService(), { lin: 2, wen: 2 });
  });

  await check(
    "restart and sign-in: 消息 shows lin's DM with both posts and its badge goes; wen's keeps 2",
    async () => {
      run = await startProgram({ binary, buildDir, keepHome: run.home, extraEnv: { PINDLE_API: url } });
      const d = run.driver;
      await seen(d, "[data-testid=signin-account]", 120000);
      await submitSignIn(d, { remember: false });
      await onWorkbench(d);
      await shot("restart-workbench");
      await click(d, "[data-testid=op-messages]");
      await showing("lin", "程序关着时的第一条");
      await showing("lin", "程序关着时的第二条");
      await within(15000, "lin's badge gone", async () => (await badgeOf(FRIEND_DM)) === "");
      await within(15000, "lin's DM read at the service", async () => (await unreadAtService()).lin === 0);
      assert.equal(await badgeOf(WEN_DM), "2");
      assert.equal((await unreadAtService()).wen, 2);
      await shot("restart-messages-light");
    },
  );

  await check("after the restart the cleared composer shows its placeholder", async () => {
    assert.equal(await textOf(run.driver, "[data-testid=channel-header]"), "lin");
    await placeholderShown("after the restart");
  });

  await check("深色 after the restart: the badges and the placeholder as they were", async () => {
    await chooseTheme("深色");
    await lookIs("dark");
    assert.equal(await badgeOf(FRIEND_DM), "");
    assert.equal(await badgeOf(WEN_DM), "2");
    await placeholderShown("after the restart, in 深色");
    await shot("restart-messages-dark");
  });

  await check("quit with lin's DM current again; lin and then wen post while the program is off", async () => {
    const d = run.driver;
    await click(d, WEN_DM);
    await showing("wen", "wen 的第二条");
    await within(15000, "wen's DM read at the service", async () => (await unreadAtService()).wen === 0);
    await click(d, FRIEND_DM);
    await showing("lin", "程序关着时的第二条");
    await run.cleanup({ keep: true });
    // wen last: wen's DM is the newest now, not lin's that was current.
    await post(lin, LIN, "又一条，第一");
    await post(lin, LIN, "又一条，第二");
    await post(wen, WEN, "wen 的第三条");
    await post(wen, WEN, "wen 的第四条");
    assert.deepEqual(await unreadAtService(), { lin: 2, wen: 2 });
  });

  await check(
    "restart and sign-in: 消息 shows wen's DM and reads it; lin's, current at the quit, keeps 2",
    async () => {
      run = await startProgram({ binary, buildDir, keepHome: run.home, extraEnv: { PINDLE_API: url } });
      const d = run.driver;
      await seen(d, "[data-testid=signin-account]", 120000);
      await submitSignIn(d, { remember: false });
      await onWorkbench(d);
      await click(d, "[data-testid=op-messages]");
      await showing("wen", "wen 的第四条");
      await within(15000, "wen's badge gone", async () => (await badgeOf(WEN_DM)) === "");
      await within(15000, "wen's DM read at the service", async () => (await unreadAtService()).wen === 0);
      assert.equal(await badgeOf(FRIEND_DM), "2");
      assert.equal((await unreadAtService()).lin, 2);
      await placeholderShown("in the conversation shown after the second restart");
      await shot("restart-other-newest");
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  await run?.cleanup();
  await companion.stop();
  provider.stop();
  rmSync(state, { recursive: true, force: true });
}
