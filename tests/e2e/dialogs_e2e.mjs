// End to end, under a window manager (openbox) or with none: while one of the program's
// dialogs is up it stays the topmost of its windows with the keyboard, and the page can raise,
// focus, minimize, maximize, move or make a window of its own for none of that time; the
// dialog takes no key until it has waited (shown for half a second, the keyboard still for a
// second, no button pressed for half a second), so typing that runs on into it, or a second
// Enter, answers nothing, while a user who pauses before typing a name still saves (its
// clicks and the greyed look while it waits are dialog_wait_e2e's). The real program under
// Xvfb, the user's keys and clicks given with xdotool (real X events), a page script that asks
// a dialog on the user's input.
//   node dialogs_e2e.mjs <ostrelai binary> <build dir> [openbox]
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
  shownWindow,
  stackingOrder,
  startProgram,
  within,
} from "./harness.mjs";
import { checkTally, pointerSteps, runFailed, screenshot, seen, SAVE_NOTES } from "./page_steps.mjs";
import { windowTries } from "./window_commands.mjs";

const [binary, buildDir, windowManager] = process.argv.slice(2);
const mode = windowManager ? "wm" : "nowm";
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const desktop = join(prepared, "home", "Desktop");
mkdirSync(desktop, { recursive: true });
mkdirSync(join(prepared, "home", "Pictures"), { recursive: true });

const run = await startProgram({
  binary,
  buildDir,
  keepHome: prepared,
  windowManager,
});
const home = join(run.home, "home");
const log = () => programLog(join(home, ".ostrelai", "logs"));
const env = { ...process.env, DISPLAY: run.display };
const xdo = (...args) => execFileSync("xdotool", args, { env }).toString();
const { check } = checkTally({
  fatal: true,
  onFail: async (n) => {
    grab(`failed-${n}`);
    await screenshot(run.driver, join(shots, `e2e-dialogs-${mode}-failed-${n}.png`)).catch(() => undefined);
  },
});
const grab = (name) => grabDisplay(run.display, join(shots, `e2e-dialogs-${mode}-${name}.png`));
const focused = () => focusedWindow(run.display);
const keys = dialogKeys(run);
const refusedWhileUp = () =>
  log()
    .split("\n")
    .filter((l) => l.includes("while a dialog is open: refused")).length;
const saveDialog = () => shownWindow(run.display, "导出聊天记录");
const openDialog = () => shownWindow(run.display, "选一张参考图");
// The user's own timing between keys: the span itself is the input under test.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

try {
  const driver = run.driver;
  await seen(driver, "[data-testid=firstrun]");
  const { centre } = pointerSteps(driver, run.display);
  // A button and a field of the page's that the user's clicks and keys reach. What the page
  // asks while a dialog is up it notes in `__asked`, read once the dialog closed.
  await driver.exec(`${SAVE_NOTES}
    const sh = window.__sh;
    const b = document.createElement("button");
    b.textContent = "打开"; b.dataset.testid = "e2e-dialog";
    b.style.cssText = "position:fixed;left:200px;top:200px;z-index:99999;font-size:24px;padding:20px";
    document.body.appendChild(b);
    const f = document.createElement("input");
    f.dataset.testid = "e2e-field";
    f.style.cssText = "position:fixed;left:200px;top:320px;z-index:99999;font-size:24px;width:500px";
    document.body.appendChild(f);`);
  const [bx, by] = await centre("[data-testid=e2e-dialog]");
  const onButton = (handler) =>
    driver.exec(`const b = document.querySelector('[data-testid=e2e-dialog]');
      window.__asked = []; b.onclick = ${handler}; b.focus();`);
  const asked = () => driver.exec("return window.__asked");
  // Escape once the dialog takes keys: the user cancels it.
  const cancel = async (isOpen, before) => {
    await keys.taken(before);
    xdo("key", "Escape");
    await within(20000, "the dialog closed", () => !isOpen());
  };
  // The user cancels the one save dialog the keys asked for: it answered nothing, none other
  // opened beside it, and nothing was written.
  const cancelledUnsaved = async (takingBefore) => {
    await cancel(saveDialog, takingBefore);
    await driver.exec(`document.removeEventListener("keydown", window.__listen, true);`);
    const answers = await asked();
    assert.deepEqual(
      answers.filter(([, answer]) => !String(answer).startsWith("已经有一个文件对话框开着")),
      [["save", null]],
      JSON.stringify(answers),
    );
    assert.deepEqual(readdirSync(desktop), []);
  };

  await check(
    "a click opens a dialog; the page's window commands 300 ms later are refused, the dialog stays on top with the keys",
    async () => {
      // Every window command the main page is granted that the shell refuses while a dialog
      // is up, from the shell's own table.
      const tries = windowTries("main", {
        "plugin:webview|create_webview_window": {
          options: { label: "e2e-cover", url: "/", title: "e2e-cover", width: 1600, height: 1000, decorations: false },
        },
        "plugin:window|set_title": { value: "选一张参考图" },
      });
      const takingBefore = keys.taking();
      const refusedBefore = refusedWhileUp();
      await onButton(`() => {
      window.__sh.invoke("plugin:dialog|open", { options: { purpose: "reference_image" } }).then(...window.__note("open"));
      setTimeout(() => {
        for (const [cmd, args] of ${JSON.stringify(tries)}) window.__sh.invoke(cmd, args).then(...window.__note(cmd));
      }, 300);
    }`);
      xdo("mousemove", "--sync", String(bx), String(by));
      xdo("click", "1");
      const win = await within(30000, "the open dialog", openDialog, 100);
      // Every command refused, or (the fault) the page's cover shown or the keyboard taken.
      await within(
        30000,
        "the page's window commands",
        () =>
          refusedWhileUp() >= refusedBefore + tries.length ||
          shownWindow(run.display, "e2e-cover") !== null ||
          (focused() !== win && refusedWhileUp() > refusedBefore),
      );
      grab("raised");
      assert.equal(shownWindow(run.display, "e2e-cover"), null, "the page's cover window was made");
      assert.equal(openDialog(), win);
      assert.equal(stackingOrder(run.display).at(-1), win, "the dialog is the topmost window");
      assert.equal(focused(), win, "the dialog has the keyboard");
      await cancel(openDialog, takingBefore);
      const answers = await asked();
      assert.deepEqual(
        answers.filter(([what]) => what === "open"),
        [["open", null]],
      );
      const refusals = answers.filter(([what]) => what !== "open");
      assert.equal(refusals.length, tries.length, JSON.stringify(answers));
      for (const [what, answer] of refusals) assert.match(answer, /^对话框开着时页面不能/, what);
      // Nothing was queued for later: no cover window, and the page moves its windows again.
      assert.deepEqual(await driver.call("return await shell.invoke('plugin:window|get_all_windows')"), {
        ok: true,
        value: ["main"],
      });
      const focus = await driver.call("return await shell.invoke('plugin:window|set_focus', {})");
      assert.equal(focus.ok, true, JSON.stringify(focus));
    },
  );

  await check(
    "'hello world again' and Return typed with a save dialog asked on each Space: nothing saved, the dialog open",
    async () => {
      const takingBefore = keys.taking();
      await driver.exec(`window.__asked = [];
      const f = document.querySelector('[data-testid=e2e-field]');
      f.value = ""; f.focus();
      window.__listen = (e) => { if (e.key === " ") window.__save(); };
      document.addEventListener("keydown", window.__listen, true);`);
      const [fx, fy] = await centre("[data-testid=e2e-field]");
      xdo("mousemove", "--sync", String(fx), String(fy));
      xdo("type", "--delay", "120", "hello world again");
      xdo("key", "Return");
      const win = await within(30000, "the save dialog", saveDialog, 100);
      // The dialog comes to take keys once the typing stopped, or (the fault) was answered.
      await within(
        20000,
        "the dialog's answer to the typing",
        () => keys.taking() > takingBefore || saveDialog() === null,
      );
      grab("typed-into");
      assert.equal(saveDialog(), win, "the typing answered the dialog");
      assert.deepEqual(readdirSync(desktop), []);
      assert.match(log(), /a dialog takes keys now: the keyboard was still for a second \(\d*[1-9]\d* presses ignored/);
      await cancelledUnsaved(takingBefore);
    },
  );

  await check("two Enters 0.5 s apart with a save dialog asked on each keydown: none answered", async () => {
    const takingBefore = keys.taking();
    await onButton("null");
    await driver.exec(`window.__listen = (e) => { if (e.key === "Enter") window.__save(); };
      document.addEventListener("keydown", window.__listen, true);`);
    xdo("mousemove", "--sync", String(bx), String(by));
    xdo("key", "Return");
    await pause(500);
    xdo("key", "Return");
    const win = await within(30000, "the save dialog", saveDialog, 100);
    await within(
      20000,
      "the dialog's answer to the second Enter",
      () => keys.taking() > takingBefore || saveDialog() === null,
    );
    assert.equal(saveDialog(), win, "the second Enter answered the dialog");
    assert.deepEqual(readdirSync(desktop), []);
    await cancelledUnsaved(takingBefore);
  });

  await check("Enter on a button, a 1.5 s look at the dialog, a typed name and Enter: that file is saved", async () => {
    await onButton("() => window.__save()");
    xdo("mousemove", "--sync", String(bx), String(by));
    xdo("key", "Return");
    await within(30000, "the save dialog", saveDialog, 100);
    await pause(1500);
    xdo("key", "ctrl+a");
    xdo("type", "--delay", "60", "mine.txt");
    grab("named");
    xdo("key", "Return");
    await within(20000, "the dialog's answer", () => saveDialog() === null);
    const target = join(desktop, "mine.txt");
    await within(20000, "the page's answer", async () => (await asked()).length > 0);
    assert.deepEqual(await asked(), [["save", target]]);
    assert.equal(readFileSync(target, "utf8"), "页面的内容");
    assert.deepEqual(readdirSync(desktop), ["mine.txt"]);
    assert.ok(!existsSync(join(desktop, "chat.txt")));
  });
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  rmSync(prepared, { recursive: true, force: true });
}
