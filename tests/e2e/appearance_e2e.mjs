// End to end in the real window under Xvfb, 1280×800: 设置 → 外观's 紧凑模式, 消息缩放 and
// 聊天缩放 change the measured size of a message's text in # 大厅, the layout stays whole at
// both ends of each slider, and the choices hold after a restart from the first screen on.
// Then 添加模型's local preset names the local server's address, and its 测试连接 reaches that
// server with no typed address; a field's message goes when that field is edited.
// Screenshots: <build>/page-screens/appearance-*.png.
//   node appearance_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { settlesTo, startProgram, within, startCompanion, startModel } from "./harness.mjs";
import {
  checkTally,
  click,
  gone,
  onFirstChannel,
  openSettingsSection,
  pageSteps,
  runFailed,
  screenshot,
  seen,
  textOf,
  type,
  wipe,
} from "./page_steps.mjs";
import { DEMO_USER, deepseekAt, demoSeed, firstRun, onWorkbench, seedDevice, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const provider = await startModel(buildDir, ["fake-chat"]);
const local = await startModel(buildDir, ["local-chat"]);
// The local preset as the stand-in offers it for --local-model: a reset of the companion
// for this device keeps it so. After the first run's provider, which first run takes.
const localEntry = {
  id: "custom",
  name: `本地模型 (${new URL(local.base).host})`,
  baseUrl: local.base,
  apiType: "openai-completions",
  authHeader: false,
  local: true,
  models: [
    {
      id: "local-chat",
      name: "local-chat",
      kind: "chat",
      contextWindow: 32768,
      maxTokens: 8192,
    },
  ],
};
const seedFor = (machineHash) => demoSeed(machineHash, { providers: [deepseekAt(provider.base), localEntry] });
// The add dialog's provider picked as a user picks it from the list.
const pickProvider = (driver, value) =>
  driver.exec(
    `const s = document.querySelector('[data-testid=add-model-provider]');
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[0]);
     s.dispatchEvent(new Event('change', { bubbles: true })); return true`,
    [value],
  );
const companion = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-appearance-e2e-", {
  args: ["--local-model", local.base],
});
const LOBBY = "100000000001";

const shot = (driver, name) => screenshot(driver, join(shots, `appearance-${name}.png`));
let run = null;
const { check } = checkTally({
  onFail: async (n) => {
    await shot(run.driver, `FAILED-${n}`).catch(() => undefined);
    await run.driver
      .exec("for (const b of document.querySelectorAll('.modal button[aria-label=关闭]')) b.click(); return true")
      .catch(() => undefined);
  },
});

// The last message's text as drawn: the height of its one line and its font size in pixels
// on the screen (聊天缩放 zooms the area, so the box says what the user sees).
const measure = (driver) =>
  driver.exec(`
    const body = [...document.querySelectorAll('.message-body')].at(-1);
    if (!body) return null;
    const r = body.getBoundingClientRect();
    const zoom = Number(getComputedStyle(document.documentElement).getPropertyValue('--chat-font-scale')) || 1;
    return { height: r.height, font: parseFloat(getComputedStyle(body).fontSize), zoom };`);

// Whole: the composer's editor and send button, the header's buttons and the last message
// inside the window, each one what the point at its centre hits, and no sideways scroll.
const layoutProblems = (driver) =>
  driver.exec(`
    const out = [];
    const w = window.innerWidth, h = window.innerHeight;
    const css = ['.editor', '.send-button', '.channel-header button', '.message-body', '[data-testid=sidebar]'];
    for (const sel of css) {
      const all = [...document.querySelectorAll(sel)];
      if (all.length === 0) { out.push(sel + ' missing'); continue; }
      for (const el of sel === '.message-body' ? [all.at(-1)] : all) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        if (r.left < -0.5 || r.top < -0.5 || r.right > w + 0.5 || r.bottom > h + 0.5)
          out.push(sel + ' outside the window ' + JSON.stringify([r.left, r.top, r.right, r.bottom]));
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        if (!hit || !(el === hit || el.contains(hit) || hit.contains(el))) out.push(sel + ' covered by ' + (hit?.className || hit?.tagName));
      }
    }
    const list = document.querySelector('[data-testid=message-list]');
    if (list && list.scrollWidth > list.clientWidth + 1) out.push('the message list scrolls sideways');
    if (document.documentElement.scrollWidth > w + 1) out.push('the page scrolls sideways');
    return out;`);

const closeSettings = async (driver) => {
  await click(driver, "[data-testid=settings-close]");
  await gone(driver, "[data-testid=user-settings]");
};
// A slider moved as a keyboard user does: focused, then Home (80 %) or End (120 %).
const sliderTo = async (driver, label, key) => {
  await click(driver, `input[type=range][aria-label="${label}"]`);
  await pageSteps(driver).keys(key);
};
const HOME = "\uE011";
const END = "\uE010";
const root = (driver) =>
  driver.exec(`const s = document.documentElement.style;
    return { compact: document.documentElement.classList.contains('chat-compact'),
             message: s.getPropertyValue('--message-font-scale'), chat: s.getPropertyValue('--chat-font-scale') };`);

const home = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
let kept = null;
let sizeSeen = null;
try {
  run = await startProgram({
    binary,
    buildDir,
    keepHome: home,
    extraEnv: { PINDLE_API: companion.url },
  });
  const driver = run.driver;
  await check("first run, sign-in, a message in # 大厅", async () => {
    await seen(driver, "[data-testid=firstrun]");
    await seedDevice(driver, companion, seedFor);
    await firstRun(driver);
    await seen(driver, "[data-testid=signin-account]", 120000);
    await submitSignIn(driver, { remember: false });
    await onWorkbench(driver);
    await onFirstChannel(driver);
    await companion.control("POST", "/__control/post", {
      as: DEMO_USER.id,
      channel_id: LOBBY,
      content: "看看字多大",
    });
    await within(30000, "the message drawn", async () => (await measure(driver))?.height > 0);
    // The size the layout is promised to hold at: a 1280×800 screen's window.
    await driver.send("POST", driver.s("/window/rect"), {
      width: 1280,
      height: 800,
    });
    await within(10000, "the window 1280 wide", async () => (await driver.exec("return window.innerWidth")) <= 1280);
    sizeSeen = await driver.exec("return [window.innerWidth, window.innerHeight]");
  });

  const base = await measure(driver);
  await check("the default look: whole", async () => {
    console.log(`window's page: ${JSON.stringify(sizeSeen)}`);
    assert.deepEqual(await layoutProblems(driver), []);
    await shot(driver, "default");
  });

  // Each control alone, from the default, both ends; a smaller or larger message each time.
  const cases = [
    ["紧凑模式", async () => click(driver, "[role=switch][aria-label=紧凑模式]"), "smaller"],
    ["消息缩放 80 %", () => sliderTo(driver, "消息缩放", HOME), "smaller"],
    ["消息缩放 120 %", () => sliderTo(driver, "消息缩放", END), "larger"],
    ["聊天缩放 80 %", () => sliderTo(driver, "聊天缩放", HOME), "smaller"],
    ["聊天缩放 120 %", () => sliderTo(driver, "聊天缩放", END), "larger"],
  ];
  for (const [name, act, way] of cases) {
    await check(`${name}: the message's text is ${way}, the layout whole`, async () => {
      await openSettingsSection(driver, "appearance");
      await act();
      await closeSettings(driver);
      // The kept choice reaches the chat views after the dialog's own render: wait for the
      // message to change size rather than read it at once.
      let now;
      const moved = () => (way === "smaller" ? now.height < base.height - 1 : now.height > base.height + 1);
      await within(
        20000,
        `${name}: the message ${way}`,
        async () => ((now = await measure(driver)), now && moved()),
      ).catch(() => undefined);
      assert.ok(now && moved(), `${JSON.stringify(now)} vs ${JSON.stringify(base)}`);
      assert.deepEqual(await layoutProblems(driver), []);
      await shot(driver, name.replace(/ %/, "").replace(/ /g, "-"));
      // Back to the default for the next control.
      await openSettingsSection(driver, "appearance");
      if (name === "紧凑模式") await click(driver, "[role=switch][aria-label=紧凑模式]");
      else {
        // Set again until the root carries the default: an event sent to a slider the section
        // drew anew meanwhile is lost with it.
        const label = name.split(" ")[0];
        const prop = label === "聊天缩放" ? "chat" : "message";
        await within(20000, `${label} back to 100`, async () => {
          await driver.exec(
            `const el = document.querySelector('input[type=range][aria-label="' + arguments[0] + '"]');
            if (el && el.value !== '100') {
              Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '100');
              el.dispatchEvent(new Event('input', { bubbles: true }));
            }
            return true`,
            [label],
          );
          return (await root(driver))[prop] === "1";
        });
      }
      await closeSettings(driver);
      await settlesTo(`${name}: back to the default size`, async () => (await measure(driver))?.height, base.height);
    });
  }

  await check("all three at once, at the ends that take the most room: whole", async () => {
    await openSettingsSection(driver, "appearance");
    await sliderTo(driver, "聊天缩放", END);
    await sliderTo(driver, "消息缩放", END);
    await closeSettings(driver);
    assert.deepEqual(await layoutProblems(driver), []);
    await shot(driver, "both-120");
    await openSettingsSection(driver, "appearance");
    await click(driver, "[role=switch][aria-label=紧凑模式]");
    await sliderTo(driver, "聊天缩放", HOME);
    await closeSettings(driver);
    kept = await measure(driver);
    assert.deepEqual(await layoutProblems(driver), []);
    await shot(driver, "kept-before-restart");
  });

  await check("add-model's local preset: its address filled, 测试连接 reaches the local server", async () => {
    await openSettingsSection(driver, "modelconfig");
    await click(driver, "[data-testid=model-add]");
    await seen(driver, "[data-testid=add-model-provider]");
    await within(30000, "the service's catalogue", () =>
      driver.exec("return !!document.querySelector('[data-testid=add-model-provider] option[value=deepseek]')"),
    );
    await pickProvider(driver, "custom");
    await seen(driver, "[data-testid=add-model-base]");
    const offered = await driver.exec(
      "const s = document.querySelector('[data-testid=add-model-provider]'); return s.options[s.selectedIndex].text",
    );
    assert.equal(offered, localEntry.name);
    assert.equal(await driver.exec("return document.querySelector('[data-testid=add-model-base]').value"), local.base);
    // Emptied and tested: the address's message, gone as soon as an address is typed.
    await wipe(driver, "[data-testid=add-model-base]");
    await type(driver, "[data-testid=add-model-key]", "sk-local-anything");
    await click(driver, "[data-testid=add-model-test]");
    await within(10000, "the address's message", async () =>
      (await textOf(driver, "[data-testid=model-test-result]"))?.includes("API Base URL"),
    );
    await shot(driver, "local-preset-no-address");
    await type(driver, "[data-testid=add-model-base]", "h");
    await gone(driver, "[data-testid=model-test-result]", 10000);
    // Away and back to the preset: its address again, nothing typed there.
    await pickProvider(driver, "deepseek");
    await gone(driver, "[data-testid=add-model-base]", 5000);
    await pickProvider(driver, "custom");
    await within(5000, "the preset's address back", () =>
      driver.exec("return document.querySelector('[data-testid=add-model-base]')?.value === arguments[0]", [
        local.base,
      ]),
    );
    const before = (await local.requests()).length;
    await click(driver, "[data-testid=add-model-test]");
    await within(60000, "a request at the local server", async () => (await local.requests()).length > before);
    await within(
      60000,
      "the test's outcome",
      async () => (await textOf(driver, "[data-testid=model-test-result]")) !== null,
    );
    console.log(`local preset test: ${await textOf(driver, "[data-testid=model-test-result]")}`);
    await shot(driver, "local-preset-tested");
    await driver.exec(
      "document.querySelector('[data-testid=add-model-provider]').closest('.modal').querySelector('button[aria-label=关闭]').click(); return true",
    );
    await closeSettings(driver);
  });

  await run.cleanup({ keep: true });
  run = await startProgram({
    binary,
    buildDir,
    keepHome: home,
    extraEnv: { PINDLE_API: companion.url },
  });
  const again = run.driver;
  await check(
    "after a restart: the kept choices are on the root from the first screen, the message as before",
    async () => {
      await seen(again, "[data-testid=signin-account]", 120000);
      assert.deepEqual(await root(again), {
        compact: true,
        message: "1.2",
        chat: "0.8",
      });
      await submitSignIn(again, { remember: false });
      await onWorkbench(again);
      await onFirstChannel(again);
      await within(30000, "the message drawn", async () => (await measure(again))?.height > 0);
      assert.equal((await measure(again)).height, kept.height);
      assert.deepEqual(await layoutProblems(again), []);
      await shot(again, "kept-after-restart");
      await openSettingsSection(again, "appearance");
      assert.equal(
        await again.exec("return document.querySelector('input[type=range][aria-label=消息缩放]').value"),
        "120",
      );
      await shot(again, "settings-after-restart");
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  await run?.cleanup();
  companion.process.kill("SIGTERM");
  provider.stop();
  local.stop();
  rmSync(companion.state, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}
