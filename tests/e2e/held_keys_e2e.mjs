// End to end, under a window manager (openbox): a key the user holds down counts once however
// the focus moves while it is held, and the program's own dialogs take no press of a key that
// was already down when they appeared; a press held long still opens what its control opens.
// The real program under Xvfb, the user's keys and clicks given with xdotool (real X events, the
// X server's own auto-repeat), a page script that listens to keydown and hands the desktop an
// address for each press (a stand-in browser notes them), then moves the focus itself.
//   node held_keys_e2e.mjs <ostrelai binary> <build dir>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  dialogKeys,
  focusedWindow,
  grabDisplay,
  programLog,
  recordingBrowser,
  shownWindow,
  startProgram,
  within,
} from "./harness.mjs";
import { checkTally, pointerSteps, runFailed, screenshot, seen } from "./page_steps.mjs";

const [binary, buildDir] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

// The desktop's browser: a stand-in handler for web addresses that notes each one it is given.
const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const opened = recordingBrowser(prepared);
mkdirSync(join(prepared, "home", "Desktop"), { recursive: true });

const run = await startProgram({
  binary,
  buildDir,
  keepHome: prepared,
  windowManager: "openbox",
});
const home = join(run.home, "home");
const log = () => programLog(join(home, ".ostrelai", "logs"));
const env = { ...process.env, DISPLAY: run.display };
const xdo = (...args) => execFileSync("xdotool", args, { env }).toString();
const { check } = checkTally({
  fatal: true,
  onFail: async (n) => {
    await screenshot(run.driver, join(shots, `e2e-held-failed-${n}.png`)).catch(() => undefined);
  },
});
// The save dialog's window while it is shown.
const chooserWindow = () => shownWindow(run.display, "导出聊天记录");
const keys = dialogKeys(run);
const grab = (name) => grabDisplay(run.display, join(shots, `e2e-held-${name}.png`));
// The user's deliberate hold or slow press: the span itself is the input under test.
const holdFor = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// How many presses of a held key each dialog ignored, as the log tells on its release.
const ignoredPresses = () =>
  [...log().matchAll(/a dialog ignored (\d+) presses of a key held/g)].map((m) => Number(m[1]));
// How many times the log says a dialog ignored a key held from before it showed.
const ignoredHeld = () =>
  log()
    .split("\n")
    .filter((l) => l.includes("a dialog ignores a key held")).length;

try {
  const driver = run.driver;
  await seen(driver, "[data-testid=firstrun]");
  const { centre } = pointerSteps(driver, run.display);
  // A button of the page that the user's keys and clicks reach; its click asks for an address.
  await driver.exec(`window.__clicks = 0;
    const b = document.createElement("button");
    b.textContent = "打开"; b.dataset.testid = "e2e-held";
    b.style.cssText = "position:fixed;left:200px;top:200px;z-index:99999;font-size:24px;padding:20px";
    b.onclick = () => {
      const n = ++window.__clicks;
      window.__SHELL_INTERNALS__.invoke("plugin:opener|open_url", { url: "https://example.com/clicked?n=" + n });
    };
    document.body.appendChild(b);`);
  const focusButton = () => driver.exec("document.querySelector('[data-testid=e2e-held]').focus()");
  const [bx, by] = await centre("[data-testid=e2e-held]");
  xdo("mousemove", "--sync", String(bx), String(by));

  // A script that hears each keydown, asks the desktop for an address and then runs `then`
  // (a focus move of its own); what it asked and was answered, in order.
  const listen = (then) =>
    driver.exec(`window.__probe = []; window.__sent = 0;
      const sh = window.__SHELL_INTERNALS__;
      window.__listen = (e) => {
        if (e.key !== "Enter") return;
        const what = e.repeat ? "repeat" : "press";
        const n = ++window.__sent;
        sh.invoke("plugin:opener|open_url", { url: "https://example.com/held?n=" + n + "&what=" + what })
          .then(() => window.__probe.push([what, "ok"]), (err) => window.__probe.push([what, String(err)]));
        ${then}
      };
      document.addEventListener("keydown", window.__listen, true);`);
  const unlisten = () => driver.exec(`document.removeEventListener("keydown", window.__listen, true);`);
  const probe = () => driver.exec("return window.__probe");
  const allAnswered = () =>
    within(
      20000,
      "every listener's answer",
      async () => (await probe()).length === (await driver.exec("return window.__sent")),
    );
  const held = () => opened().filter((url) => url.startsWith("https://example.com/held?"));

  for (const [name, move] of [
    [
      "minimize and unminimize",
      `sh.invoke("plugin:window|minimize", {}).then(() => sh.invoke("plugin:window|unminimize", {}))
        .then(() => sh.invoke("plugin:window|set_focus", {}));`,
    ],
    [
      "a window of its own and back",
      `if (!window.__other) window.__other = sh.invoke("plugin:webview|create_webview_window",
          { options: { label: "e2e-other", url: "/", title: "e2e-other", width: 300, height: 200 } });
        window.__other.then(() => sh.invoke("plugin:window|set_focus", { label: "e2e-other" }))
          .then(() => sh.invoke("plugin:window|set_focus", {}));`,
    ],
  ]) {
    await check(`a held Enter counts once though the page moves the focus on each keydown (${name})`, async () => {
      const before = held().length;
      await focusButton();
      await listen(move);
      xdo("keydown", "Return");
      try {
        // The X server's repeats, reaching the view again after each focus move.
        await within(30000, "Enter's repeats after the focus came back", async () => {
          const answers = await probe();
          return (
            answers.filter(([what]) => what === "repeat").length >= 5 ||
            answers.filter(([, a]) => a === "ok").length > 1
          );
        });
      } finally {
        xdo("keyup", "Return");
      }
      await allAnswered();
      const answers = await probe();
      await unlisten();
      const opening = answers.filter(([, answer]) => answer === "ok");
      assert.ok(opening.length <= 1, JSON.stringify(answers));
      await within(15000, "the press's address", () => held().length >= before + opening.length);
      assert.equal(held().length, before + opening.length);
    });
  }

  await check("a held Enter that opens a message box neither answers it nor counts again after it", async () => {
    const before = held().length;
    const ignoredBefore = ignoredHeld();
    const takingBefore = keys.taking();
    await focusButton();
    await listen(`alert("按住的键");`);
    xdo("keydown", "Return");
    try {
      // Either the box ignores the held key, or (the fault) its repeats answer box after box.
      await within(
        30000,
        "the box's answer to the held Enter",
        async () => ignoredHeld() > ignoredBefore || held().length > before + 1,
      );
    } finally {
      xdo("keyup", "Return");
    }
    assert.equal(held().length <= before + 1, true, JSON.stringify(held()));
    // The user answers the box (it has the keyboard) with a press of their own, once it takes
    // keys: a second after the held Enter's last repeat.
    await keys.taken(takingBefore);
    xdo("key", "Return");
    await allAnswered();
    const answers = await probe();
    await unlisten();
    assert.ok(answers.filter(([, answer]) => answer === "ok").length <= 1, JSON.stringify(answers));
    assert.ok(held().length <= before + 1, JSON.stringify(held()));
  });

  // A page that asks for a save dialog on each keydown and writes its content wherever the
  // dialog answers: the held Enter opens one dialog, and its repeats press no button of it.
  // The page is not asked anything while the dialog is up: a WebDriver script then can wait
  // until the dialog closes (it does once the window was minimized and restored).
  await check("a held Enter opens at most one save dialog and accepts none; a fresh Enter then does", async () => {
    const desktop = join(home, "Desktop");
    const target = join(desktop, "held.txt");
    const ignoredBefore = ignoredHeld();
    const toldBefore = ignoredPresses().length;
    const takingBefore = keys.taking();
    await focusButton();
    await driver.exec(`window.__dialogs = [];
        const sh = window.__SHELL_INTERNALS__;
        window.__listen = (e) => {
          if (e.key !== "Enter") return;
          sh.invoke("plugin:dialog|save", { options: { purpose: "chat_export", suggestedName: "held.txt" } })
            .then((path) => path === null ? null : sh.invoke("write_file", { path, content: "页面的内容" }).then(() => path))
            .then((path) => window.__dialogs.push(["answered", path]), (err) => window.__dialogs.push(["refused", String(err)]));
        };
        document.addEventListener("keydown", window.__listen, true);`);
    xdo("keydown", "Return");
    let win = null;
    try {
      win = await within(30000, "the save dialog", chooserWindow, 100);
      // The server's repeats of the held Enter reach the dialog, which has the keyboard:
      // ignored, or (the fault) its default button answers and it closes.
      await within(
        30000,
        "the dialog's answer to the held Enter",
        () => ignoredHeld() > ignoredBefore || chooserWindow() === null,
      );
      assert.equal(chooserWindow(), win, "the held Enter answered the dialog");
      assert.equal(focusedWindow(run.display), win, "the dialog has the keyboard");
      // The user holds on a while: many repeats, none of them an answer.
      await holdFor(1000);
    } finally {
      xdo("keyup", "Return");
    }
    const told = await within(
      20000,
      "the dialog's word on the held Enter",
      () => ignoredPresses()[toldBefore] ?? (chooserWindow() === null && -1),
    );
    assert.equal(chooserWindow(), win, "the held Enter answered the dialog");
    assert.ok(told >= 2, `the dialog saw ${told} presses of the held Enter`);
    assert.ok(!existsSync(target), "a file was written while Enter was held");
    grab("held-dialog");
    // After the release, once the dialog takes keys, the user's own Enter takes the suggested name.
    await keys.taken(takingBefore);
    assert.equal(chooserWindow(), win);
    xdo("key", "Return");
    await within(20000, "the dialog's answer to a fresh Enter", () => chooserWindow() === null);
    await within(10000, "the page's answers", async () =>
      (await driver.exec("return window.__dialogs")).some(([how]) => how === "answered"),
    );
    await unlisten();
    const answers = await driver.exec("return window.__dialogs");
    assert.deepEqual(
      answers.filter(([how]) => how === "answered"),
      [["answered", target]],
      JSON.stringify(answers),
    );
    for (const [, why] of answers.filter(([how]) => how === "refused"))
      assert.match(why, /^已经有一个文件对话框开着|^文件对话框只在你点击或按键之后打开/);
    assert.equal(readFileSync(target, "utf8"), "页面的内容");
    assert.deepEqual(readdirSync(desktop), ["held.txt"]);
  });

  // The user's deliberate slow press: the hold itself is the input under test.
  await check("a click or a Space held 1.5 s on a button still opens its address", async () => {
    const clicked = () => opened().filter((url) => url.startsWith("https://example.com/clicked?"));
    const before = clicked().length;
    // No --sync: the pointer may already be there, and xdotool would wait for a move that never comes.
    xdo("mousemove", String(bx), String(by));
    xdo("mousedown", "1");
    await holdFor(1500);
    xdo("mouseup", "1");
    await within(15000, "the slow click's address", () => clicked().length === before + 1);
    await focusButton();
    xdo("keydown", "space");
    await holdFor(1500);
    xdo("keyup", "space");
    await within(15000, "the slow Space's address", () => clicked().length === before + 2);
  });
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  rmSync(prepared, { recursive: true, force: true });
}
