// End to end: the page's own dialogs under the user's keys in the real window. A destructive
// confirmation opens on 取消 with its ring; Shift+Tab and Tab from each of its stops stay in
// it, in the engine's own key events (Shift+Tab reaches the page as X's ISO_Left_Tab); Enter
// then answers it and nothing behind it was pressed meanwhile. And the chat export chosen in
// the native save dialog twice over writes both files. The real program under Xvfb, keys
// through WebDriver's key actions and xdotool, screenshots under <build>/page-screens/.
//   node page_dialogs_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { dialogKeys, shownWindow, startStack, within } from "./harness.mjs";
import {
  byText,
  checkTally,
  click,
  openSettingsSection,
  pointerSteps,
  rightClick,
  runFailed,
  screenshot,
  seen,
  gone,
  takeInChooser,
  textOf,
  waitText,
} from "./page_steps.mjs";
import {
  DEMO_BOT,
  DEMO_USER,
  FRIEND_DM,
  deepseekAt,
  firstRun,
  friendDmSeed,
  seedDevice,
  signInDemo,
} from "./signin.mjs";

const [binary, buildDir, pindleBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const home = mkdtempSync(join(tmpdir(), "ostrel-e2e-pdialogs-"));
const desktop = join(home, "home", "Desktop");
mkdirSync(desktop, { recursive: true });

// The demo user's main bot and a second one on this device, which may be deleted.
const seedAt = (base, machine) =>
  friendDmSeed(machine, {
    providers: [deepseekAt(base)],
    bots: [
      { id: DEMO_BOT, owner_id: DEMO_USER.id, name: "Ostrel", token: "bt-e2e-ostrel", machine_hash: machine },
      { id: "300000002", owner_id: DEMO_USER.id, name: "小助手", token: "bt-e2e-helper", machine_hash: machine },
    ].map((b) => ({ ...b, device_name: "e2e" })),
  });
const stack = await startStack({
  binary,
  buildDir,
  keepHome: home,
  models: ["fake-chat"],
  companion: {
    binary: pindleBinary,
    seed: (machine, { model }) => seedAt(model.base, machine),
  },
});
const { run, companion } = stack;
const driver = run.driver;
const shot = (name) => screenshot(driver, join(shots, `page-dialogs-${name}.png`));
const { check } = checkTally({
  fatal: true,
  onFail: (n) => shot(`failed-${n}`).catch(() => undefined),
});
const { centre, xdo } = pointerSteps(driver, run.display);
const keys = dialogKeys(run);

const SHIFT = "\uE008";
const TAB = "\uE004";
const ENTER = "\uE007";
const ESCAPE = "\uE00C";
// One key as the keyboard gives it, Shift held round it when asked.
const press = (key, { shift = false } = {}) =>
  driver.send("POST", driver.s("/actions"), {
    actions: [
      {
        type: "key",
        id: "kb",
        actions: [
          ...(shift ? [{ type: "keyDown", value: SHIFT }] : []),
          { type: "keyDown", value: key },
          { type: "keyUp", value: key },
          ...(shift ? [{ type: "keyUp", value: SHIFT }] : []),
        ],
      },
    ],
  });

// Where the focus is, against the dialog `css` names: its text, whether it lies inside, and
// whether the engine draws its ring. The keys the page heard so far, to tell what came.
const focusNow = (css) =>
  driver.exec(
    `const a = document.activeElement;
     const d = document.querySelector(arguments[0]);
     return { text: (a?.textContent || a?.getAttribute("aria-label") || a?.tagName || "").trim(),
              inside: !!d && !!a && d.contains(a), ring: !!a?.matches(":focus-visible"),
              heard: (window.__keysHeard || []).slice(-2) };`,
    [css],
  );
const stopsOf = (css) =>
  driver.exec(
    `return [...document.querySelector(arguments[0]).querySelectorAll("button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])")]
       .filter((e) => !e.disabled && e.offsetParent !== null).length`,
    [css],
  );
// Round the dialog backwards and then forwards, one stop further than it has: every press
// leaves the focus inside. Back where it started at the end.
const roundTheStops = async (css) => {
  const stops = await stopsOf(css);
  assert.ok(stops >= 2, `${css} has ${stops} stops`);
  for (const shift of [true, false])
    for (let i = 1; i <= stops + 1; i++) {
      await press(TAB, { shift });
      const at = await focusNow(css);
      assert.ok(
        at.inside,
        `${shift ? "Shift+Tab" : "Tab"} ${i} left ${css} for "${at.text}" (${JSON.stringify(at.heard)})`,
      );
    }
};
// The focus put on a control of the page as a user's Tab would have left it there.
const focusOn = (css, text) =>
  driver.exec(
    `const b = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]);
     b.focus({ focusVisible: true }); return document.activeElement === b;`,
    [css, text],
  );

const texts = (css) =>
  driver.exec("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", [css]);
// The dialog whose title reads `title`, once shown, marked for the steps that follow.
const titled = (title) =>
  within(10000, title, async () => {
    const marked = await driver.exec(
      `const t = [...document.querySelectorAll("[role=dialog] .modal-title")].find((e) => e.textContent === arguments[0]);
       t?.closest("[role=dialog]").setAttribute("data-e2e-titled", arguments[0]);
       return !!t;`,
      [title],
    );
    return marked && `[data-e2e-titled="${title}"]`;
  });

try {
  await check("first run, sign-in, a second login device", async () => {
    await seen(driver, "[data-testid=firstrun]", 60000);
    await seedDevice(driver, companion, (machine) => seedAt(stack.model.base, machine));
    await firstRun(driver);
    await signInDemo(driver);
    const r = await fetch(companion.url + "/api/auth/login", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        login_type: "id",
        account: DEMO_USER.id,
        password: DEMO_USER.password,
        machine_hash: "elsewhere-pc",
        device_name: "Other PC",
        device_os: "Windows 11",
      }),
    });
    assert.ok(r.status < 400, `sign-in elsewhere: ${r.status}`);
    // What keys reach the page, and every confirmation it shows, in order.
    await driver.exec(`window.__keysHeard = [];
      window.addEventListener("keydown", (e) => window.__keysHeard.push([e.key, e.code, e.shiftKey]), true);
      window.__confirmsShown = [];
      new MutationObserver(() => {
        const t = document.querySelector("[data-testid=confirm] .confirm-title")?.textContent ?? null;
        if (t !== window.__confirmsShown.at(-1)) window.__confirmsShown.push(t);
      }).observe(document.body, { childList: true, subtree: true, characterData: true });`);
  });

  await check("确认退出设备 opens on 取消 with its ring; Shift+Tab and Tab stay inside; Enter cancels", async () => {
    await openSettingsSection(driver, "account");
    await within(
      20000,
      "two devices",
      async () => (await driver.exec("return document.querySelectorAll('[data-testid=session-card]').length")) >= 2,
    );
    assert.ok(
      await driver.exec(
        `const card = [...document.querySelectorAll("[data-testid=session-card]")].find((c) => c.textContent.includes("Other PC"));
         const b = [...card.querySelectorAll("button")].find((e) => e.textContent.trim() === "删除");
         b.focus({ focusVisible: true }); return document.activeElement === b;`,
      ),
    );
    await press(ENTER);
    const css = await titled("确认退出设备");
    assert.deepEqual(
      await focusNow(css).then(({ text, inside, ring }) => ({
        text,
        inside,
        ring,
      })),
      { text: "取消", inside: true, ring: true },
    );
    await shot("sign-out-opened");
    await roundTheStops(css);
    assert.equal((await focusNow(css)).text, "取消");
    await press(ENTER);
    await gone(driver, css, 10000);
    const cards = await driver.exec(
      "return [...document.querySelectorAll('[data-testid=session-card]')].map((c) => c.textContent)",
    );
    assert.ok(
      cards.some((c) => c.includes("Other PC")),
      "the other device was signed out",
    );
  });

  await check("注销账号 asks once: Shift+Tab and Tab stay in its confirmation, Enter on 取消 ends it", async () => {
    assert.ok(await focusOn("[data-testid=account-section] button", "注销账号"));
    await press(ENTER);
    await seen(driver, "[data-testid=confirm]");
    const css = "[data-testid=confirm] [role=dialog]";
    const opened = await focusNow(css);
    assert.deepEqual([opened.text, opened.inside, opened.ring], ["取消", true, true]);
    await shot("delete-account-confirm");
    // The page behind is inert to the engine: a script's focus does not take there either.
    // The window's title bar is the window's, and stays live.
    assert.equal(await focusOn("[data-testid=account-section] button", "注销账号"), false);
    assert.equal(
      await driver.exec("return !!document.querySelector('[data-testid=titlebar]').closest('[inert]')"),
      false,
    );
    assert.equal((await focusNow(css)).text, "取消");
    await roundTheStops(css);
    assert.equal((await focusNow(css)).text, "取消");
    await press(ENTER);
    await gone(driver, "[data-testid=confirm]", 10000);
    // A request queued from behind would have shown the moment this one closed.
    assert.deepEqual(await driver.exec("return window.__confirmsShown.filter(Boolean)"), ["注销账号"]);
    assert.equal(await driver.exec("return !!document.querySelector('[data-testid=confirm]')"), false);
  });

  await check(
    "删除机器人 over the bot's detail opens on 取消; the keys stay in it; Escape leaves the detail",
    async () => {
      await openSettingsSection(driver, "bots");
      await click(driver, await byText(driver, "小助手", "[data-testid=bot-card]"));
      await seen(driver, "[data-testid=bot-detail]");
      assert.ok(await focusOn("[data-testid=bot-detail] button", "删除机器人"));
      await press(ENTER);
      const css = "[data-testid=delete-bot]";
      await seen(driver, css);
      const opened = await focusNow(css);
      assert.deepEqual([opened.text, opened.inside, opened.ring], ["取消", true, true]);
      // The detail beneath it is the page behind now.
      assert.equal(await focusOn("[data-testid=bot-detail] button", "删除机器人"), false);
      await shot("delete-bot");
      await roundTheStops(css);
      await press(ESCAPE);
      await gone(driver, css, 10000);
      await seen(driver, "[data-testid=bot-detail]");
      assert.ok(await focusOn("[data-testid=bot-detail] button", "删除机器人"), "the detail is live again");
      assert.ok(
        (await texts("[data-testid=bot-card]")).some((t) => t.includes("小助手")),
        "小助手 was deleted",
      );
      await press(ESCAPE);
      await gone(driver, "[data-testid=bot-detail]", 10000);
      await click(driver, "[data-testid=settings-close]");
      await gone(driver, "[data-testid=user-settings]");
    },
  );

  await check("导出聊天记录 to a chosen file, then to another chosen one: both written", async () => {
    await click(driver, "[data-testid=op-messages]");
    await seen(driver, FRIEND_DM);
    await rightClick(driver, FRIEND_DM);
    await seen(driver, "[data-testid=context-menu]");
    await click(driver, await byText(driver, "导出聊天记录", "[data-testid=context-menu] .menu-item"));
    await seen(driver, "[data-testid=export-dialog]");
    const saveDialog = () => shownWindow(run.display, "导出聊天记录");
    // 选择位置… pressed as a user presses it; the save dialog answered with keys once it takes them.
    const chooseAt = async (path) => {
      const before = keys.taking();
      const [x, y] = await centre("[data-testid=export-choose]");
      xdo("mousemove", "--sync", String(x), String(y));
      xdo("click", "1");
      await within(30000, "the save dialog", saveDialog, 100);
      await takeInChooser(xdo, path, {
        isOpen: () => saveDialog() !== null,
        takesKeys: () => keys.taken(before),
      });
      await within(
        20000,
        "the chosen path in the field",
        async () => (await driver.exec("return document.querySelector('[data-testid=export-path]').value")) === path,
      );
    };
    const lines = (file) => readFileSync(file, "utf8").replace(/\n$/, "").split("\n").length;
    const a = join(desktop, "try-a.txt");
    const b = join(desktop, "try-b.txt");
    await chooseAt(a);
    await click(driver, "[data-testid=export-confirm]");
    await waitText(driver, "[data-testid=export-status]", `已保存到 ${a}（`);
    assert.equal(await textOf(driver, "[data-testid=export-status]"), `已保存到 ${a}（${lines(a)} 行）`);
    await shot("export-first");
    // A new place after that export: a new export, nothing said yet of it.
    await chooseAt(b);
    assert.equal(
      await driver.exec("return !!document.querySelector('[data-testid=export-status]')"),
      false,
      "the last export's notice stays under the new place",
    );
    await shot("export-new-place");
    await click(driver, "[data-testid=export-confirm]");
    await waitText(driver, "[data-testid=export-status]", `已保存到 ${b}（`);
    assert.ok(existsSync(b), "try-b.txt was not written");
    assert.equal(await textOf(driver, "[data-testid=export-status]"), `已保存到 ${b}（${lines(b)} 行）`);
    for (const file of [a, b]) assert.ok(readFileSync(file, "utf8").includes("周末见？"), file);
    await shot("export-second");
    await click(driver, await byText(driver, "完成", "[data-testid=export-dialog] button"));
    await gone(driver, "[data-testid=export-dialog]");
  });
} catch (e) {
  await runFailed(e);
} finally {
  await stack.cleanup();
}
