// End to end, under a window manager (openbox) or with none: one of the program's dialogs
// shows greyed and takes no key and no click until it has shown for half a second, the
// keyboard has been still for a second and no button was pressed for half a second; then it
// is drawn as usual and takes what the user gives it. A user who clicks a button and types a
// name 0.7 s later saves it; typing 0.2 s after it showed is ignored, and the dialog is seen
// to wait; the second click of a double-click the page aimed where the dialog's Save button
// appears saves nothing, nor does a triple-click on an open dialog's first row as it shows;
// a click after the wait saves or chooses as usual. (Typing that runs on into a dialog and a
// second Enter are dialogs_e2e's.) The real program under Xvfb, the user's keys and clicks
// given with xdotool (real X events), a page script that asks a dialog on the user's input.
//   node dialog_wait_e2e.mjs <ostrelai binary> <build dir> [openbox]
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { dialogKeys, grabDisplay, programLog, shownWindow, startProgram, within } from "./harness.mjs";
import { checkTally, runFailed, screenshot, seen, SAVE_NOTES } from "./page_steps.mjs";

const [binary, buildDir, windowManager] = process.argv.slice(2);
const mode = windowManager ? "wm" : "nowm";
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const desktop = join(prepared, "home", "Desktop");
const pictures = join(prepared, "home", "Pictures");
mkdirSync(desktop, { recursive: true });
mkdirSync(pictures, { recursive: true });
const picture = join(pictures, "ref.png");
execFileSync("ffmpeg", [
  ...["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0xcc3344:s=64x64", "-frames:v", "1"],
  picture,
]);

const run = await startProgram({
  binary,
  buildDir,
  keepHome: prepared,
  windowManager,
});
const home = join(run.home, "home");
const log = () => programLog(join(home, ".ostrelai", "logs"));
const said = (words) => log().split(words).length - 1;
const env = { ...process.env, DISPLAY: run.display };
const xdo = (...args) => execFileSync("xdotool", args, { env }).toString();
const shot = (name) => join(shots, `e2e-dialog-wait-${mode}-${name}.png`);
const { check } = checkTally({
  fatal: true,
  onFail: async (n) => {
    grabDisplay(run.display, shot(`failed-${n}`));
    await screenshot(run.driver, shot(`failed-${n}-page`)).catch(() => undefined);
  },
});
const keys = dialogKeys(run);
const takingClicks = () => said("a dialog takes clicks now");
const ignoringKeys = () => said("a dialog ignores keys until");
const ignoringClicks = () => said("a dialog ignores clicks until");
const saveDialog = () => shownWindow(run.display, "导出聊天记录");
const openDialog = () => shownWindow(run.display, "选一张参考图");
// Seen as soon as the server maps it: the checks that press "as it shows" start from here.
const shows = (what, isOpen) => within(30000, what, isOpen, 10);
// The user's own pauses, and the spacing of their clicks: the spans are the input under test.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A window's place on the screen and its size, as the server has it (inside its frame).
function geometry(win) {
  const info = execFileSync("xwininfo", ["-id", win], { env }).toString();
  const field = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return {
    x: field("Absolute upper-left X"),
    y: field("Absolute upper-left Y"),
    w: field("Width"),
    h: field("Height"),
  };
}
// One window's area as drawn (the pointer left out), kept as a PNG and answered as its bytes:
// the same encoder gives the same bytes for the same pixels.
function grabWindow(win, name) {
  const { x, y, w, h } = geometry(win);
  const file = shot(name);
  execFileSync("ffmpeg", [
    ...["-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0"],
    ...["-video_size", `${w}x${h}`, "-i", `${run.display}+${x},${y}`, "-frames:v", "1", file],
  ]);
  return readFileSync(file);
}

try {
  const driver = run.driver;
  await seen(driver, "[data-testid=firstrun]");
  // The window as large as the screen, as a user may keep it: the chooser, centred on it,
  // then lies within the page, which can put a button under any of its controls.
  const main = shownWindow(run.display, "^OstrelAI$");
  xdo("windowmove", "--sync", main, "0", "0");
  xdo("windowsize", "--sync", main, "1600", "960");
  await within(
    20000,
    "the window's new size",
    async () => (await driver.send("GET", driver.s("/window/rect"))).width >= 1500,
  );
  // Page pixels to the screen's and back: the window stays where it is from here on.
  const rect = await driver.send("GET", driver.s("/window/rect"));
  const chrome = await driver.exec("return window.outerHeight - window.innerHeight");
  const onScreen = ([px, py]) => [Math.round(rect.x + px), Math.round(rect.y + chrome + py)];
  const onPage = ([sx, sy]) => [sx - rect.x, sy - rect.y - chrome];
  // A button of the page's that the user's clicks reach; what the page's dialogs answered it
  // notes in `__asked`.
  await driver.exec(`${SAVE_NOTES}
    const sh = window.__sh;
    window.__open = () => sh.invoke("plugin:dialog|open", { options: { purpose: "reference_image" } })
      .then(...window.__note("open"));
    const b = document.createElement("button");
    b.textContent = "导出"; b.dataset.testid = "e2e-dialog";
    b.style.cssText = "position:fixed;left:200px;top:200px;z-index:99999;font-size:24px;padding:20px";
    document.body.appendChild(b);`);
  // The page's button at `at` (page pixels, its centre), asking on `event`.
  let buttonAt = [240, 240];
  const button = (event, handler, at = [240, 240]) => {
    buttonAt = at;
    return driver.exec(`const b = document.querySelector('[data-testid=e2e-dialog]');
      window.__asked = []; b.onclick = null; b.onmousedown = null; b.on${event} = ${handler};
      b.style.left = (${at[0]} - b.offsetWidth / 2) + "px"; b.style.top = (${at[1]} - b.offsetHeight / 2) + "px";`);
  };
  // xdotool's --sync waits for the pointer to move, and a pointer already there never does.
  let pointer = null;
  const pointAt = (x, y) => {
    if (pointer?.[0] !== x || pointer?.[1] !== y) xdo("mousemove", "--sync", String(x), String(y));
    pointer = [x, y];
  };
  const asked = () => driver.exec("return window.__asked");
  // The pointer on the page's button, where `button` put its centre.
  const pressButton = () => pointAt(...onScreen(buttonAt));
  // Escape once the dialog takes keys: the user cancels it.
  const cancel = async (isOpen, before) => {
    await keys.taken(before);
    xdo("key", "Escape");
    await within(20000, "the dialog closed", () => !isOpen());
  };
  const saved = async (name) => {
    const target = join(desktop, name);
    await within(20000, "the page's answer", async () => (await asked()).length > 0);
    assert.deepEqual(await asked(), [["save", target]]);
    assert.equal(readFileSync(target, "utf8"), "页面的内容");
    assert.deepEqual(readdirSync(desktop), [name]);
    rmSync(target);
  };
  // Where the save dialog shows and where its Save button lies in it (the chooser's action
  // area, at the bottom right corner): measured on the first one, the same for each.
  let saveAt = null;
  const saveButton = ({ x, y, w, h }) => [x + w - 50, y + h - 24];

  await check("a click opens the save dialog; 'mine' and Return typed 0.7 s after it shows save mine.txt", async () => {
    const ignoredBefore = ignoringKeys();
    await button("click", "() => window.__save()");
    await pressButton();
    xdo("click", "1");
    await shows("the save dialog", saveDialog);
    await pause(700);
    xdo("type", "--delay", "60", "mine");
    xdo("key", "Return");
    // Saved, or (the fault) the keys ignored.
    await within(20000, "the dialog's answer", () => saveDialog() === null || ignoringKeys() > ignoredBefore);
    assert.equal(ignoringKeys(), ignoredBefore, "the dialog ignored the keys typed 0.7 s after it showed");
    await saved("mine.txt");
  });

  await check("'mine' typed 0.2 s after it shows is ignored, the dialog greyed; after its wait it saves", async () => {
    const takingBefore = keys.taking();
    const ignoredBefore = ignoringKeys();
    await button("click", "() => window.__save()");
    await pressButton();
    xdo("click", "1");
    const win = await shows("the save dialog", saveDialog);
    await pause(200);
    xdo("type", "--delay", "60", "mine");
    xdo("key", "Return");
    assert.ok(ignoringKeys() > ignoredBefore || saveDialog() === null, "the dialog took the keys");
    const waiting = grabWindow(win, "waiting");
    assert.equal(keys.taking(), takingBefore, "the dialog took keys within a second of the typing");
    await keys.taken(takingBefore);
    // Drawn as usual once it takes input; the frame after the log's word at the latest.
    const taking = await within(10000, "the dialog drawn as taking input", () => {
      const now = grabWindow(win, "taking");
      return now.equals(waiting) ? null : now;
    });
    assert.ok(!taking.equals(waiting));
    assert.equal(saveDialog(), win, "the ignored Return answered the dialog");
    assert.deepEqual(readdirSync(desktop), []);
    assert.match(log(), /a dialog takes keys now: the keyboard was still for a second \([5-9]\d* presses ignored/);
    xdo("type", "--delay", "60", "mine");
    xdo("key", "Return");
    await within(20000, "the dialog's answer", () => saveDialog() === null);
    await saved("mine.txt");
  });

  await check("a click on the save dialog's Save button after it takes clicks saves the suggested name", async () => {
    const clicksBefore = takingClicks();
    await button("click", "() => window.__save()");
    await pressButton();
    xdo("click", "1");
    const win = await shows("the save dialog", saveDialog);
    await within(20000, "the dialog to take clicks", () => takingClicks() > clicksBefore);
    saveAt = geometry(win);
    await pointAt(...saveButton(saveAt));
    xdo("click", "1");
    await within(20000, "the dialog's answer", () => saveDialog() === null);
    await saved("chat.txt");
  });

  await check(
    "a 120 ms double-click on a page button under the Save button to come: no file, the dialog open",
    async () => {
      assert.ok(saveAt, "the save dialog's place was measured");
      const takingBefore = keys.taking();
      const ignoredBefore = ignoringClicks();
      await button("mousedown", "() => window.__save()", onPage(saveButton(saveAt)));
      await pressButton();
      const pressed = Date.now();
      xdo("click", "1");
      // The second click comes 120 ms after the first, or as the dialog shows when it is slower
      // than that: it always lands on the dialog, where its Save button appears.
      const dialog = await shows("the save dialog", saveDialog);
      await pause(Math.max(0, 120 - (Date.now() - pressed)));
      assert.equal(takingClicks(), takingBefore, "the dialog took clicks before the second click");
      xdo("click", "1");
      // Ignored, or (the fault) saved.
      await within(
        20000,
        "the dialog's answer to the click",
        () => saveDialog() === null || ignoringClicks() > ignoredBefore,
      );
      assert.equal(saveDialog(), dialog, "the second click answered the dialog");
      await keys.taken(takingBefore);
      assert.equal(saveDialog(), dialog);
      assert.deepEqual(geometry(dialog), saveAt, "the dialog showed where the first one did");
      assert.deepEqual(readdirSync(desktop), []);
      await cancel(saveDialog, takingBefore);
      assert.deepEqual(await asked(), [["save", null]]);
      assert.deepEqual(readdirSync(desktop), []);
    },
  );

  await check(
    "a triple-click on the open dialog's first row as it shows chooses nothing; a double-click after its wait does",
    async () => {
      const takingBefore = keys.taking();
      const ignoredBefore = ignoringClicks();
      await button("click", "() => window.__open()");
      await pressButton();
      xdo("click", "1");
      const win = await shows("the open dialog", openDialog);
      const { x, y } = geometry(win);
      // The first row of the file list, the picture in ~/Pictures, as the chooser lays it out.
      const row = [x + 211, y + 83];
      await pointAt(...row);
      assert.equal(takingClicks(), takingBefore, "the dialog took clicks before the triple-click");
      xdo("click", "--repeat", "3", "--delay", "80", "1");
      await within(
        20000,
        "the dialog's answer to the clicks",
        () => openDialog() === null || ignoringClicks() > ignoredBefore,
      );
      assert.equal(openDialog(), win, "the triple-click answered the dialog");
      await keys.taken(takingBefore);
      assert.equal(openDialog(), win);
      assert.deepEqual(await asked(), []);
      assert.match(log(), /a dialog takes keys now: the keyboard was still for a second \([3-9]\d* presses ignored/);
      grabWindow(win, "open-taking");
      xdo("click", "--repeat", "2", "--delay", "120", "1");
      await within(20000, "the dialog's answer", () => openDialog() === null);
      await within(20000, "the page's answer", async () => (await asked()).length > 0);
      const [[what, answer]] = await asked();
      assert.equal(what, "open");
      assert.equal(JSON.stringify(answer).includes("ref.png"), true, JSON.stringify(answer));
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  rmSync(prepared, { recursive: true, force: true });
}
