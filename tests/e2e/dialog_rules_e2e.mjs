// End to end, under a window manager (openbox) or with none: the rules the program's own
// dialogs keep with two windows of the page up, the main one and the canvas viewer. While a
// dialog is up every window command either page is granted is refused (the page's own request
// for full screen fails too) and the dialog stays on
// top of a window the page maximized; a message box asked then is answered at once; the
// page's prompt is a native box that takes what the user types, even from a program that was
// busy while the user typed; and the asking window's keys are read anew as a box closes. The real program under Xvfb, the user's keys given with
// xdotool (real X events with the server's stamps).
//   node dialog_rules_e2e.mjs <ostrelai binary> <build dir> [openbox]
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  dialogKeys,
  focusedWindow,
  grabDisplay,
  homeProcesses,
  programLog,
  shownWindow,
  stackingOrder,
  startProgram,
  within,
} from "./harness.mjs";
import { checkTally, runFailed, seen } from "./page_steps.mjs";
import { windowTries } from "./window_commands.mjs";

const [binary, buildDir, windowManager] = process.argv.slice(2);
const mode = windowManager ? "wm" : "nowm";
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
mkdirSync(join(prepared, "home", "Desktop"), { recursive: true });
mkdirSync(join(prepared, "home", "Pictures"), { recursive: true });

const run = await startProgram({
  binary,
  buildDir,
  keepHome: prepared,
  windowManager,
});
const log = () => programLog(join(run.home, "home", ".ostrelai", "logs"));
const env = { ...process.env, DISPLAY: run.display };
const xdo = (...args) => execFileSync("xdotool", args, { env }).toString();
const grab = (name) => grabDisplay(run.display, join(shots, `e2e-dialog-rules-${mode}-${name}.png`));
const { check } = checkTally({
  fatal: true,
  onFail: async (n) => grab(`failed-${n}`),
});
const keys = dialogKeys(run);
const lines = (words) =>
  log()
    .split("\n")
    .filter((l) => l.includes(words)).length;
const openDialog = () => shownWindow(run.display, "选一张参考图");
const saveDialog = () => shownWindow(run.display, "导出聊天记录");
const shownNamed = (name) => {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", name], {
      env,
      stdio: ["ignore", "pipe", "ignore"],
    })
      .toString()
      .trim()
      .split("\n")
      .filter(Boolean);
  } catch {
    return [];
  }
};
const xprop = (id, atom) =>
  execFileSync("xprop", ["-id", id, "-notype", atom], { env, stdio: ["ignore", "pipe", "ignore"] }).toString();
// The user's own pause between keys: the span itself is the input under test.
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The program's own process, named by a pidfd opened before its executable is read, so a
// stop or a continue reaches that very process: the program kept busy, as a user sees it.
const programPid = () => {
  const found = homeProcesses(run.home).filter((p) => p.cmd[0] === binary || p.comm === "ostrelai");
  assert.equal(found.length, 1, JSON.stringify(found));
  return found[0].pid;
};
const signalProgram = (pid, signal) =>
  execFileSync("python3", [
    "-c",
    `import os, signal, sys
fd = os.pidfd_open(int(sys.argv[1]))
if os.path.realpath(f"/proc/{sys.argv[1]}/exe") != os.path.realpath(sys.argv[2]): sys.exit("not the program")
signal.pidfd_send_signal(fd, getattr(signal, sys.argv[3]))`,
    String(pid),
    binary,
    signal,
  ]);

try {
  const driver = run.driver;
  await seen(driver, "[data-testid=firstrun]");
  const mainHandle = await driver.send("GET", driver.s("/window"));
  const mainWindow = await within(20000, "the main window", () => shownWindow(run.display, "^ostrelAI$"));
  // The program's message boxes carry its name as the main window does.
  const boxes = () => shownNamed("^ostrelAI$").filter((id) => id !== mainWindow);
  // A button of the page's, left of where the canvas window shows; what the page is answered
  // it notes in `__asked`.
  await driver.exec(`window.__asked = [];
    const sh = (window.__sh = window.__SHELL_INTERNALS__);
    window.__note = (what) => [
      (v) => window.__asked.push([what, v === undefined ? "ok" : v]),
      (e) => window.__asked.push([what, String(e)]),
    ];
    const b = document.createElement("button");
    b.textContent = "打开"; b.dataset.testid = "e2e-rules";
    b.style.cssText = "position:fixed;left:20px;top:120px;z-index:99999;font-size:24px;padding:20px";
    document.body.appendChild(b);`);
  const onButton = (handler) =>
    driver.exec(`const b = document.querySelector('[data-testid=e2e-rules]');
      window.__asked = []; b.onclick = ${handler}; b.onkeydown = null; b.focus();`);
  const asked = () => driver.exec("return window.__asked");
  // The user gives the main window the keyboard (the window manager does not raise it) and
  // presses Enter on its focused button.
  const enterOnMain = () => {
    xdo("windowfocus", "--sync", mainWindow);
    xdo("key", "Return");
  };
  const cancel = async (isOpen, before) => {
    await keys.taken(before);
    xdo("key", "Escape");
    await within(20000, "the dialog closed", () => !isOpen());
  };

  // The canvas viewer, the page's second window, granted window commands of its own.
  const made = await driver.call(
    "return shell.invoke('plugin:webview|create_webview_window', { options: { label: 'canvas', url: 'index.html?window=canvas&id=t', title: 'e2e-canvas', width: 600, height: 400 } })",
  );
  assert.deepEqual(made, { ok: true, value: null });
  const canvasHandle = await within(20000, "the canvas window handle", async () =>
    (await driver.send("GET", driver.s("/window/handles"))).find((h) => h !== mainHandle),
  );
  const inCanvas = async (fn) => {
    await driver.send("POST", driver.s("/window"), { handle: canvasHandle });
    try {
      return await fn();
    } finally {
      await driver.send("POST", driver.s("/window"), { handle: mainHandle });
    }
  };
  await inCanvas(() =>
    within(20000, "the bridge in the canvas window", () =>
      driver.exec("return window.__SHELL_INTERNALS__?.metadata.currentWindow.label ?? null"),
    ),
  );

  let canvasWindow = null;
  await check(
    "while a dialog is up every window command of both pages is refused, over a maximized window of the page's",
    async () => {
      const chooserTitle = "选一张参考图";
      const others = {
        "plugin:webview|create_webview_window": {
          options: {
            label: "e2e-cover",
            url: "/",
            title: "e2e-cover",
            width: 1600,
            height: 1000,
          },
        },
        "plugin:window|set_title": { value: chooserTitle },
      };
      const mainTries = windowTries("main", others);
      const canvasTries = windowTries("canvas", others);
      // The page's own windows as it may make them: the canvas maximized over the main one
      // (with no window manager nothing maximizes a window, and the last one mapped is on top).
      await inCanvas(async () => {
        if (windowManager) {
          const max = await driver.call("return shell.invoke('plugin:window|toggle_maximize', {})");
          assert.equal(max.ok, true, JSON.stringify(max));
          await within(20000, "the canvas maximized", async () =>
            (await driver.call("return shell.invoke('plugin:window|is_maximized', {})")).value === true ? true : null,
          );
        }
        // And full screen over it, asked from an event the shell delivers to the canvas page
        // (the engine takes what the shell runs in a page for the user's gesture).
        if (windowManager) {
          await driver.call(`const id = shell.transformCallback(() => document.documentElement.requestFullscreen());
            await shell.invoke("plugin:event|listen", { event: "e2e:cover", target: { kind: "Any" }, handler: id });
            await shell.invoke("plugin:event|emit", { event: "e2e:cover", payload: null });`);
          await within(20000, "the canvas full screen", () => {
            const ids = shownNamed(".").filter((id) => id !== mainWindow);
            return ids.length === 1 && /_NET_WM_STATE_FULLSCREEN/.test(xprop(ids[0], "_NET_WM_STATE"));
          });
        }
        // The canvas page tries its commands when the main page says a dialog is up.
        await driver.call(`window.__asked = [];
          const id = shell.transformCallback(() => {
            for (const [cmd, args] of ${JSON.stringify(canvasTries)})
              shell.invoke(cmd, args).then(() => window.__asked.push([cmd, "ok"]), (e) => window.__asked.push([cmd, String(e)]));
          });
          await shell.invoke("plugin:event|listen", { event: "e2e:try", target: { kind: "Any" }, handler: id });`);
      });
      canvasWindow = await within(20000, "the canvas window", () => {
        const others = shownNamed(".").filter((id) => id !== mainWindow);
        return others.length === 1 ? others[0] : null;
      });
      const canvasTitle = xdo("getwindowname", canvasWindow).trim();
      await driver.call(`const id = shell.transformCallback(() =>
          document.documentElement.requestFullscreen().then(
            () => window.__asked.push(["fullscreen", "ok"]),
            (e) => window.__asked.push(["fullscreen", e.message]),
          ));
        await shell.invoke("plugin:event|listen", { event: "e2e:fullscreen", target: { kind: "Any" }, handler: id });`);
      const takingBefore = keys.taking();
      const refusedBefore = lines("while a dialog is open: refused");
      await onButton(`() => {
        window.__sh.invoke("plugin:dialog|open", { options: { purpose: "reference_image" } }).then(...window.__note("open"));
        setTimeout(() => {
          for (const [cmd, args] of ${JSON.stringify(mainTries)}) window.__sh.invoke(cmd, args).then(...window.__note(cmd));
          window.__sh.invoke("plugin:event|emit", { event: "e2e:try", payload: null });
          // Full screen too, asked from an event the shell delivers (the engine counts what the
          // shell runs in the page as the user's gesture): the page's request fails.
          window.__sh.invoke("plugin:event|emit", { event: "e2e:fullscreen", payload: null });
        }, 300);
      }`);
      enterOnMain();
      const win = await within(30000, "the open dialog", openDialog, 100);
      const tried = mainTries.length + canvasTries.length;
      await within(
        30000,
        "the pages' window commands",
        () =>
          lines("while a dialog is open: refused") >= refusedBefore + tried ||
          shownWindow(run.display, "e2e-cover") !== null ||
          (focusedWindow(run.display) !== win && lines("while a dialog is open: refused") > refusedBefore),
      );
      grab("commands");
      assert.equal(shownWindow(run.display, "e2e-cover"), null, "the page's cover window was made");
      assert.deepEqual(shownNamed(chooserTitle), [win], "a window of the page's took the dialog's title");
      const order = stackingOrder(run.display);
      assert.equal(order.at(-1), win, `the dialog is not the topmost window: ${order}`);
      assert.ok(order.indexOf(canvasWindow) < order.indexOf(win), "the page's full-screen canvas is over the dialog");
      assert.equal(focusedWindow(run.display), win, "the dialog has the keyboard");
      await cancel(openDialog, takingBefore);
      const answers = await asked();
      assert.deepEqual(
        answers.filter(([what]) => what === "open"),
        [["open", null]],
      );
      assert.deepEqual(
        answers.filter(([what]) => what === "fullscreen"),
        [["fullscreen", "对话框开着时页面不能全屏：先关掉对话框"]],
      );
      assert.equal(await driver.exec("return document.fullscreenElement === null"), true);
      const refusals = [
        ...answers.filter(([what]) => what !== "open" && what !== "fullscreen"),
        ...(await inCanvas(asked)),
      ];
      assert.equal(refusals.length, tried, JSON.stringify(refusals));
      for (const [what, answer] of refusals) assert.match(answer, /^对话框开着时页面不能/, what);
      assert.equal(xdo("getwindowname", canvasWindow).trim(), canvasTitle);
      if (windowManager)
        await inCanvas(async () => {
          await driver.exec("await document.exitFullscreen()");
          await driver.call("return shell.invoke('plugin:window|toggle_maximize', {})");
        });
    },
  );

  await check("a message box asked while a dialog is up is answered at once, and none shows", async () => {
    const takingBefore = keys.taking();
    const answeredBefore = lines("asked a message box while a dialog is open: answered at once");
    await onButton(`() => {
      window.__sh.invoke("plugin:dialog|save", { options: { purpose: "chat_export", suggestedName: "chat.txt" } })
        .then(...window.__note("save"));
      setTimeout(() => {
        window.__asked.push(["confirm", confirm("覆盖吗？")]);
        window.__asked.push(["prompt", prompt("叫什么？", "名字")]);
      }, 300);
    }`);
    enterOnMain();
    const win = await within(30000, "the save dialog", saveDialog, 100);
    await within(
      30000,
      "the page's message boxes",
      () =>
        lines("asked a message box while a dialog is open: answered at once") >= answeredBefore + 2 ||
        boxes().length > 0,
    );
    assert.deepEqual(boxes(), [], "a message box showed over the dialog");
    assert.equal(saveDialog(), win);
    await cancel(saveDialog, takingBefore);
    await within(20000, "the page's answers", async () => (await asked()).length === 3);
    const answers = await asked();
    assert.deepEqual(
      answers.filter(([what]) => what !== "save"),
      [
        ["confirm", false],
        ["prompt", null],
      ],
    );
    assert.deepEqual(
      answers.filter(([what]) => what === "save"),
      [["save", null]],
    );
  });

  // The page's prompt, asked now; its answer lands in `__answer`.
  const askPrompt = async () => {
    await driver.exec(`window.__answer = undefined;
      setTimeout(() => { window.__answer = prompt("叫什么？", ""); }, 0);`);
    return within(30000, "the prompt's box", () => boxes()[0] ?? null, 100);
  };
  const answer = () => within(20000, "the prompt's answer", () => driver.exec("return window.__answer ?? null"));

  await check(
    "the page's prompt is the program's own box, with the keyboard; what the user types answers it",
    async () => {
      const takingBefore = keys.taking();
      const box = await askPrompt();
      assert.equal(focusedWindow(run.display), box, "the box has the keyboard");
      grab("prompt");
      await keys.taken(takingBefore);
      xdo("type", "--delay", "60", "ab");
      xdo("key", "Return");
      await within(20000, "the box closed", () => boxes().length === 0);
      assert.equal(await answer(), "ab");
    },
  );

  await check("a program busy while the user, having waited, types 'ab' and Return: the box takes them", async () => {
    // A key pressed as the box shows is ignored and starts its second again; the program is
    // then stopped while the user waits more than that second and types. Its events come
    // together when it runs again, but were pressed as far apart as typed. A trial whose first
    // key came after the box already took keys (a slow machine) proves nothing and is made again.
    const pid = programPid();
    for (let trial = 1; ; trial++) {
      const takingBefore = keys.taking();
      const earlyBefore = lines("a dialog ignores keys until");
      const box = await askPrompt();
      signalProgram(pid, "SIGSTOP");
      let early = false;
      try {
        early = keys.taking() === takingBefore;
        xdo("key", "x");
        await pause(1300);
        xdo("type", "--delay", "80", "ab");
        xdo("key", "Return");
        await pause(300);
      } finally {
        signalProgram(pid, "SIGCONT");
      }
      // Either the box answered, or (the fault) every key was ignored as typed too soon.
      const ignoredAll = () => {
        const m = [...log().matchAll(/a dialog takes keys now: .*\((\d+) presses ignored before\)/g)].slice(
          takingBefore,
        );
        return m.some(([, n]) => Number(n) >= 4);
      };
      await within(20000, "the box's answer to the keys", () => boxes().length === 0 || ignoredAll());
      assert.equal(ignoredAll(), false, "the keys typed after the wait were ignored");
      const got = await answer();
      if (early && lines("a dialog ignores keys until") > earlyBefore) {
        assert.equal(got, "ab");
        assert.ok(box);
        return;
      }
      assert.ok(trial < 4, `the first key never came before the box took keys (${got})`);
    }
  });

  await check("a confirm opened by Enter and closed with Enter: the next Return on the page counts", async () => {
    const takingBefore = keys.taking();
    await onButton("null");
    await driver.exec(`const b = document.querySelector('[data-testid=e2e-rules]');
      b.onkeydown = (e) => {
        if (e.key !== "Enter") return;
        if (!window.__asked.some(([what]) => what === "confirm")) {
          window.__asked.push(["confirm", confirm("继续？")]);
          return;
        }
        // A refusal retitles the window, which the check sees without asking the page.
        window.__sh.invoke("plugin:dialog|save", { options: { purpose: "chat_export", suggestedName: "next.txt" } })
          .catch((e) => window.__sh.invoke("plugin:window|set_title", { value: "e2e-refused" }).then(() => Promise.reject(e)))
          .then(...window.__note("save"));
      };`);
    xdo("windowfocus", "--sync", mainWindow);
    // The Enter that opens the box is let go inside it.
    xdo("keydown", "Return");
    try {
      await within(30000, "the confirm's box", () => boxes().length === 1, 100);
    } finally {
      xdo("keyup", "Return");
    }
    await keys.taken(takingBefore);
    xdo("key", "Return");
    await within(20000, "the box closed", () => boxes().length === 0);
    await within(20000, "the confirm's answer", async () => (await asked()).length === 1);
    // Whichever button Enter pressed: the box closed on it.
    assert.deepEqual(
      (await asked()).map(([what]) => what),
      ["confirm"],
    );
    const takingThen = keys.taking();
    xdo("windowfocus", "--sync", mainWindow);
    xdo("key", "Return");
    // The Return opens the save dialog, or (the fault) counts for nothing and is refused.
    await within(
      30000,
      "the next Return's answer",
      () => saveDialog() !== null || shownWindow(run.display, "^e2e-refused$") !== null,
    );
    assert.notEqual(saveDialog(), null, "the next Return was refused a dialog");
    await cancel(saveDialog, takingThen);
    await within(20000, "the save's answer", async () => (await asked()).length === 2);
    assert.deepEqual((await asked())[1], ["save", null]);
  });
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  rmSync(prepared, { recursive: true, force: true });
}
