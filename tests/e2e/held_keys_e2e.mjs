// End to end, under a window manager (openbox): a key the user holds down counts once however
// the focus moves while it is held, and the program's own dialogs take no press of a key that
// was already down when they appeared; a press held long still opens what its control opens.
// The real program under Xvfb, the user's keys and clicks given with xdotool (real X events, the
// X server's own auto-repeat), a page script that listens to keydown and hands the desktop an
// address for each press (a stand-in browser notes them), then moves the focus itself.
//   node held_keys_e2e.mjs <ostrelai binary> <build dir>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { programLog, startProgram, within } from "./harness.mjs";
import {
  checkTally,
  pointerSteps,
  runFailed,
  screenshot,
  seen,
} from "./page_steps.mjs";

const [binary, buildDir] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

// The desktop's browser: a stand-in handler for web addresses that notes each one it is given.
const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const openedLog = join(prepared, "opened.txt");
{
  const apps = join(prepared, "home", ".local", "share", "applications");
  mkdirSync(apps, { recursive: true });
  mkdirSync(join(prepared, "home", ".config"), { recursive: true });
  mkdirSync(join(prepared, "home", "Desktop"), { recursive: true });
  const browser = join(prepared, "browser.sh");
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`);
  chmodSync(browser, 0o755);
  writeFileSync(
    join(apps, "e2e-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=e2e browser\nExec=${browser} %u\nNoDisplay=true\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
  );
  writeFileSync(
    join(prepared, "home", ".config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n",
  );
}
const opened = () =>
  existsSync(openedLog)
    ? readFileSync(openedLog, "utf8").split("\n").filter(Boolean)
    : [];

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
    await screenshot(run.driver, join(shots, `e2e-held-failed-${n}.png`)).catch(
      () => undefined,
    );
  },
});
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
  const focusButton = () =>
    driver.exec("document.querySelector('[data-testid=e2e-held]').focus()");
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
  const unlisten = () =>
    driver.exec(
      `document.removeEventListener("keydown", window.__listen, true);`,
    );
  const probe = () => driver.exec("return window.__probe");
  const allAnswered = () =>
    within(
      20000,
      "every listener's answer",
      async () =>
        (await probe()).length === (await driver.exec("return window.__sent")),
    );
  const held = () =>
    opened().filter((url) => url.startsWith("https://example.com/held?"));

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
    await check(
      `a held Enter counts once though the page moves the focus on each keydown (${name})`,
      async () => {
        const before = held().length;
        await focusButton();
        await listen(move);
        xdo("keydown", "Return");
        try {
          // The X server's repeats, reaching the view again after each focus move.
          await within(
            30000,
            "Enter's repeats after the focus came back",
            async () => {
              const answers = await probe();
              return (
                answers.filter(([what]) => what === "repeat").length >= 5 ||
                answers.filter(([, a]) => a === "ok").length > 1
              );
            },
          );
        } finally {
          xdo("keyup", "Return");
        }
        await allAnswered();
        const answers = await probe();
        await unlisten();
        const opening = answers.filter(([, answer]) => answer === "ok");
        assert.ok(opening.length <= 1, JSON.stringify(answers));
        await within(
          15000,
          "the press's address",
          () => held().length >= before + opening.length,
        );
        assert.equal(held().length, before + opening.length);
      },
    );
  }

  await check(
    "a held Enter that opens a message box neither answers it nor counts again after it",
    async () => {
      const before = held().length;
      const ignoredBefore = ignoredHeld();
      await focusButton();
      await listen(`alert("按住的键");`);
      xdo("keydown", "Return");
      try {
        // Either the box ignores the held key, or (the fault) its repeats answer box after box.
        await within(
          30000,
          "the box's answer to the held Enter",
          async () =>
            ignoredHeld() > ignoredBefore || held().length > before + 1,
        );
      } finally {
        xdo("keyup", "Return");
      }
      assert.equal(held().length <= before + 1, true, JSON.stringify(held()));
      // The user answers the box (it has the keyboard) with a press of their own.
      xdo("key", "Return");
      await allAnswered();
      const answers = await probe();
      await unlisten();
      assert.ok(
        answers.filter(([, answer]) => answer === "ok").length <= 1,
        JSON.stringify(answers),
      );
      assert.ok(held().length <= before + 1, JSON.stringify(held()));
    },
  );

  // The user's deliberate slow press: the hold itself is the input under test.
  const holdFor = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  await check(
    "a click or a Space held 1.5 s on a button still opens its address",
    async () => {
      const clicked = () =>
        opened().filter((url) =>
          url.startsWith("https://example.com/clicked?"),
        );
      const before = clicked().length;
      xdo("mousemove", "--sync", String(bx), String(by));
      xdo("mousedown", "1");
      await holdFor(1500);
      xdo("mouseup", "1");
      await within(
        15000,
        "the slow click's address",
        () => clicked().length === before + 1,
      );
      await focusButton();
      xdo("keydown", "space");
      await holdFor(1500);
      xdo("keyup", "space");
      await within(
        15000,
        "the slow Space's address",
        () => clicked().length === before + 2,
      );
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  rmSync(prepared, { recursive: true, force: true });
}
