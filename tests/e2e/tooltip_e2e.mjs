// End to end: the hints of titled elements in the real window under Xvfb. The page draws
// them beside their element (the webview's own would sit wherever GTK put it, over the
// element and over what opened from it), and the window shows no GTK hint of its own.
//   node tooltip_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startProgram, within, startCompanion, startModel } from "./harness.mjs";
import { checkTally, click, find, gone, pointerSteps, runFailed, screenshot, seen } from "./page_steps.mjs";
import { DEMO_USER, deepseekAt, demoSeed, firstRun, onWorkbench, seedDevice, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const provider = await startModel(buildDir, ["fake-chat"]);
// One notification, so that the bell's panel has its 清空.
const seedFor = (machineHash) =>
  demoSeed(machineHash, {
    providers: [deepseekAt(provider.base)],
    notifications: [{ user_id: DEMO_USER.id, type: "system", title: "欢迎", content: "欢迎使用", is_read: false }],
  });
const companionStandin = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-tooltip-e2e-");
const { state, process: standin } = companionStandin;

const shot = (driver, name) => screenshot(driver, join(shots, `e2e-tooltip-${name}.png`));
const tally = checkTally({ onFail: async (n) => shot(run.driver, `failed-${n}`).catch(() => undefined) });
const { check } = tally;

const rectOf = (driver, css) =>
  driver.exec(
    "const r = document.querySelector(arguments[0])?.getBoundingClientRect(); return r ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : null",
    [css],
  );
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const HINT = "[data-testid=page-tooltip]";
const hintText = (driver) =>
  driver.exec(
    "return document.querySelector(arguments[0])?.style.visibility === 'visible' ? document.querySelector(arguments[0]).textContent : null",
    [HINT],
  );

// The pointer onto an element's centre as WebDriver moves it.
const hover = async (driver, css) => {
  const el = await find(driver, css);
  await driver.send("POST", driver.s("/actions"), {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", duration: 0, origin: { "element-6066-11e4-a52e-4f735466cecf": el }, x: 0, y: 0 },
        ],
      },
    ],
  });
};

// The mapped X windows of the display that say they are hints (GTK's tooltip windows).
const xHints = (display) => {
  const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display } }).toString();
  const ids = [...x("xwininfo", "-root", "-children").matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((m) => m[1]);
  return ids.filter((id) => {
    try {
      return (
        /IsViewable/.test(x("xwininfo", "-id", id)) &&
        /_NET_WM_WINDOW_TYPE_TOOLTIP/.test(x("xprop", "-id", id, "_NET_WM_WINDOW_TYPE"))
      );
    } catch {
      return false;
    }
  });
};

const run = await startProgram({ binary, buildDir, extraEnv: { PINDLE_API: companionStandin.url } });
try {
  const driver = run.driver;
  await check("first run and sign-in land on the workbench with the bell rung", async () => {
    await seen(driver, "[data-testid=firstrun]");
    await seedDevice(driver, companionStandin, seedFor);
    await firstRun(driver);
    await seen(driver, "[data-testid=signin-account]", 120000);
    await submitSignIn(driver, { remember: false });
    await onWorkbench(driver);
    await within(
      30000,
      "the bell's count",
      async () =>
        (await driver.exec("return document.querySelector('[data-testid=bell] .count-badge')?.textContent")) === "1",
    );
  });

  await check("the bell's hint is the page's, below the bell and clear of it, inside the window", async () => {
    // The connection status beside the bell narrows once the AI is online, which moves the
    // bell from under a pointer put there before; a user points at where the bell has come to rest.
    await within(60000, "the AI online beside the bell", async () =>
      (
        await driver.exec("return document.querySelector('[data-testid=connection-status]')?.textContent ?? ''")
      ).includes("AI 在线"),
    );
    await hover(driver, "[data-testid=bell]");
    await within(20000, "the bell's hint", async () => (await hintText(driver)) === "通知");
    const bell = await rectOf(driver, "[data-testid=bell]");
    const hint = await rectOf(driver, HINT);
    assert.ok(!overlap(bell, hint), `hint ${JSON.stringify(hint)} over the bell ${JSON.stringify(bell)}`);
    assert.ok(hint.top >= bell.bottom, "below the bell");
    const view = await driver.exec("return [window.innerWidth, window.innerHeight]");
    assert.ok(
      hint.left >= 0 && hint.top >= 0 && hint.right <= view[0] && hint.bottom <= view[1],
      JSON.stringify({ hint, view }),
    );
    // The title stays on the button: it is what assistive technology reads.
    assert.equal(
      await driver.exec("return document.querySelector('[data-testid=bell]').getAttribute('title')"),
      "通知",
    );
    // Readable on the dark page: light text on a dark ground.
    const [fg, bg] = await driver.exec(
      "const s = getComputedStyle(document.querySelector(arguments[0])); return [s.color, s.backgroundColor]",
      [HINT],
    );
    const lum = (c) =>
      c
        .match(/\d+/g)
        .slice(0, 3)
        .reduce((a, v) => a + Number(v), 0) / 3;
    assert.ok(lum(fg) - lum(bg) > 150, `${fg} on ${bg}`);
    await shot(driver, "bell-hint");
  });

  await check("a click on the bell takes its hint away and leaves the panel's 清空 uncovered", async () => {
    await click(driver, "[data-testid=bell]");
    await seen(driver, ".bell-panel");
    await gone(driver, HINT, 10000);
    const clear = await driver.exec(
      "const b = [...document.querySelectorAll('.bell-head button')].find((x) => x.textContent.trim() === '清空'); if (!b) return null; const r = b.getBoundingClientRect(); const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return b.contains(at)",
    );
    assert.equal(clear, true, "清空 is shown and is what lies at its centre");
    await shot(driver, "bell-panel");
    await click(driver, ".bell-head [title=关闭]");
    await gone(driver, ".bell-panel");
  });

  await check("the real pointer resting on the bell brings the page's hint and no GTK hint", async () => {
    const { centre, xdo } = pointerSteps(driver, run.display);
    // Off the window first, so that the rest on the bell is a new one for GTK and the page.
    xdo("mousemove", "--sync", "0", "0");
    await gone(driver, HINT, 10000);
    const [x, y] = await centre("[data-testid=bell]");
    xdo("mousemove", "--sync", String(x), String(y));
    await within(20000, "the bell's hint", async () => (await hintText(driver)) === "通知");
    // GTK's own wait is shorter than the page's: a hint of the webview's would be up by now.
    assert.deepEqual(xHints(run.display), []);
  });

  await check(
    "设置's tip goes with the pointer: not back when the settings close, not left when it moves away",
    async () => {
      const { centre, xdo } = pointerSteps(driver, run.display);
      const TIP = ".hover-tip";
      const tipText = () => driver.exec("return document.querySelector(arguments[0])?.textContent ?? null", [TIP]);
      // Where the page last saw the pointer, so a check after a move knows the page has had it.
      await driver.exec(
        "window.__pointerAt = null; addEventListener('pointermove', (e) => (window.__pointerAt = [e.clientX, e.clientY]), true); return true",
      );
      const moveTo = ([x, y]) => xdo("mousemove", "--sync", String(x), String(y));
      const pointerSeenAt = (css) =>
        within(10000, `the page to see the pointer on ${css}`, () =>
          driver.exec(
            "const p = window.__pointerAt; const el = p && document.elementFromPoint(p[0], p[1]); const t = document.querySelector(arguments[0]); return !!(el && t && t.contains(el))",
            [css],
          ),
        );
      moveTo(await centre("[data-testid=op-user]"));
      await pointerSeenAt("[data-testid=op-user]");
      await within(10000, "设置's tip", async () => (await tipText()) === "设置");
      await shot(driver, "settings-tip");
      xdo("click", "1");
      await seen(driver, "[data-testid=user-settings]");
      await gone(driver, TIP, 10000);
      moveTo(await centre("[data-testid=settings-close]"));
      await pointerSeenAt("[data-testid=settings-close]");
      xdo("click", "1");
      await gone(driver, "[data-testid=user-settings]");
      // Away to a place with nothing titled: the message list of the open channel.
      moveTo(await centre("[data-testid=message-list]"));
      await pointerSeenAt("[data-testid=message-list]");
      await shot(driver, "settings-closed");
      assert.equal(await tipText(), null);
      assert.equal(await hintText(driver), null);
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
