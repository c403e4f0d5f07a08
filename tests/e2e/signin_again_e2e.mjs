// End to end: what the user sends on 消息 goes to the conversation whose heading is on
// screen, after the run's first sign-in and after signing out (设置 → 退出登录) and in again
// with the kept password, twice. The companion stand-in's messages of each channel prove
// where every line went: the DM on screen holds it, the community channel 综合 never does.
// Screenshots under <build>/page-screens/e2e-signin-again-*.png.
//   node signin_again_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startCompanion, startModel, startProgram, within } from "./harness.mjs";
import { checkTally, click, runFailed, screenshot, seen, textOf, type } from "./page_steps.mjs";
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
// The kept password needs the private keyring the test runner gives; without it the
// password is typed again.
const keyring = Boolean(process.env.OSTREL_TEST_SESSION && process.env.DBUS_SESSION_BUS_ADDRESS);

const provider = await startModel(buildDir, ["fake-chat"]);
const LIN = "10000199100002";
const ZONGHE = "100000000001";
const seedFor = (machineHash) =>
  friendDmSeed(machineHash, {
    communities: [
      {
        id: "10000001",
        name: "演示社区",
        owner_id: DEMO_USER.id,
        categories: [
          {
            id: "20000001",
            name: "文字频道",
            channels: [{ id: ZONGHE, name: "综合" }],
          },
        ],
      },
    ],
    providers: [deepseekAt(provider.base)],
  });
const companion = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-signin-again-e2e-");
const { state, url } = companion;

// The service as another client of the demo user reads it: a channel's message texts.
async function textsAt(channel) {
  const login = await fetch(`${url}/api/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      login_type: "id",
      account: DEMO_USER.id,
      password: DEMO_USER.password,
    }),
  });
  const { token } = await login.json();
  const r = await fetch(`${url}/api/channels/${channel}/messages`, {
    headers: { authorization: `Bearer ${token}` },
  });
  assert.equal(r.status, 200, await r.clone().text());
  return (await r.json()).data.map((m) => m.content);
}

let run;
const shot = (name) => screenshot(run.driver, join(shots, `e2e-signin-again-${name}.png`));
const { check } = checkTally({
  onFail: async (n) => {
    await shot(`failed-${n}`).catch(() => undefined);
  },
});

const EDITOR = "[data-testid=editor]";
const heading = () => textOf(run.driver, "[data-testid=channel-header]");
// The chat column once signed in with a composer: what its heading says, the row lit in
// the DM list, and the messages shown.
const column = () =>
  run.driver.exec(
    `return {
       heading: document.querySelector('[data-testid=channel-header]')?.textContent ?? null,
       composer: !!document.querySelector(arguments[0]),
       active: [...document.querySelectorAll('[data-testid=dm-row].dm-row-active')].map((r) => r.dataset.channelId),
       texts: [...document.querySelectorAll('[data-testid=message]')].map((m) => m.textContent),
     };`,
    [EDITOR],
  );

// Types `line` on screen and sends it with Enter; answers the heading it was sent under.
async function sendLine(line) {
  const d = run.driver;
  await seen(d, EDITOR);
  const under = await heading();
  await click(d, EDITOR);
  await type(d, EDITOR, `${line}\uE007`);
  await within(
    15000,
    `"${line}" at the service`,
    async () => (await textsAt(LIN)).includes(line) || (await textsAt(ZONGHE)).includes(line),
  );
  return under;
}

// 设置 → 退出登录 on the 消息 page, then 登录 again: with the kept password when the keyring
// holds it, else typed.
async function signOutAndIn() {
  const d = run.driver;
  await click(d, "[data-testid=op-user]");
  await seen(d, "[data-testid=user-settings]");
  await click(d, "[data-testid=settings-logout]");
  await seen(d, "[data-testid=signin-account]", 30000);
  if (keyring) {
    await within(
      10000,
      "the remembered account",
      async () =>
        (await d.exec("return document.querySelector('[data-testid=signin-account]').value")) === DEMO_USER.id,
    );
    await seen(d, "[data-testid=signin-kept]");
    await click(d, "[data-testid=signin-submit]");
  } else {
    await submitSignIn(d, { remember: true });
  }
  await within(
    30000,
    "signed in again",
    async () => !(await d.exec("return !!document.querySelector('[data-testid=signin]')")),
  );
}

try {
  run = await startProgram({ binary, buildDir, extraEnv: { PINDLE_API: url } });

  await check("first run and sign-in land on the workbench; 消息 shows lin's DM", async () => {
    const d = run.driver;
    await seen(d, "[data-testid=firstrun]");
    await seedDevice(d, companion, seedFor);
    await firstRun(d);
    await seen(d, "[data-testid=signin-account]", 120000);
    await submitSignIn(d, { remember: true });
    await onWorkbench(d);
    await click(d, "[data-testid=op-messages]");
    await click(d, FRIEND_DM);
    await within(15000, "lin's DM on screen", async () => (await heading()) === "lin");
  });

  await check("after the first sign-in a line on 消息 goes to lin's DM, not to 综合", async () => {
    const under = await sendLine("第一次登录后的一句");
    assert.equal(under, "lin");
    assert.ok((await textsAt(LIN)).includes("第一次登录后的一句"));
    assert.deepEqual(await textsAt(ZONGHE), []);
    await shot("first-sign-in");
  });

  for (const round of [1, 2]) {
    await check(`退出登录 and 登录 again (${round}): 消息 comes back on lin's DM, whole`, async () => {
      await signOutAndIn();
      // One coherent state: lin's heading, its row lit, its messages, a composer for it.
      await within(30000, "lin's DM on screen again", async () => {
        const c = await column();
        return (
          c.heading === "lin" && c.composer && c.active.join() === LIN && c.texts.some((t) => t.includes("周末见？"))
        );
      });
      const c = await column();
      assert.ok(!c.texts.some((t) => t.includes("综合")), JSON.stringify(c));
      await shot(`again-${round}`);
    });

    await check(
      `after sign-in ${round + 1} the line sent lands where its heading says, and 综合 gets nothing`,
      async () => {
        const line = `再次登录后的一句 ${round}`;
        const under = await sendLine(line);
        assert.deepEqual(await textsAt(ZONGHE), []);
        assert.equal(under, "lin");
        assert.ok((await textsAt(LIN)).includes(line));
        await within(15000, "the line shown under lin's heading", async () =>
          (await column()).texts.some((t) => t.includes(line)),
        );
      },
    );
  }
} catch (e) {
  await runFailed(e);
} finally {
  await run?.cleanup();
  await companion.stop();
  provider.stop();
  rmSync(state, { recursive: true, force: true });
}
