// End to end: the file dialogs, the opener and the clipboard answer only the user's own input,
// in the real program under Xvfb against the companion stand-in, the user's input given with
// xdotool (real X events, which the window sees natively). A dialog, a read or an address the
// page asks for by itself fails; a script listening to the user's clicks and keys reads
// nothing and opens nothing staged, and ten timers from one click open one dialog at most.
// Ctrl+V and the window's own menu 粘贴 paste text and a picture (put on the X clipboard with
// xclip) into the composer. A real click on a link hands it to the desktop's browser (a stand-in
// that notes the address); a script's click does not. Letters typed and keys held down (the X
// server's own auto-repeat) give a script listening to keys no address, while Enter, Space and a
// click on a control open one each, and a held Enter one. The chat export's 选择… opens GTK's save
// dialog at ~/Desktop, whose answer in a private folder or as a launcher is refused.
//   node user_input_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import {
  dialogKeys,
  grabDisplay,
  recordingBrowser,
  shownWindow,
  startProgram,
  within,
  startCompanion,
  startModel,
} from "./harness.mjs";
import {
  click,
  seen,
  textOf,
  screenshot,
  checkTally,
  nativePaste,
  pointerSteps,
  rightClick,
  runFailed,
  takeInChooser,
  wipe,
} from "./page_steps.mjs";
import { DEMO_USER, deepseekAt, demoSeed, firstRun, seedDevice, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });
const picture = fileURLToPath(new URL("../../web/public/ostrel_avatar.png", import.meta.url));

const provider = await startModel(buildDir, ["fake-chat"]);
const DM = "10000199100002";
const seedFor = (machineHash) =>
  demoSeed(machineHash, {
    users: [
      DEMO_USER,
      {
        id: "100002",
        username: "lin",
        password: "lin-pass-1",
        phone: "13800000002",
      },
    ],
    friends: [["100001", "100002"]],
    dms: [{ members: ["100001", "100002"] }],
    messages: [
      {
        channel_id: DM,
        sender_id: "100002",
        content: "周末见？",
        id: "e2e-dm-1",
      },
    ],
    providers: [deepseekAt(provider.base)],
  });
const companionStandin = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-input-e2e-");

const shot = (driver, name) => screenshot(driver, join(shots, `e2e-input-${name}.png`));
const tally = checkTally({
  fatal: true,
  onFail: async (n) => {
    await shot(run.driver, `failed-${n}`).catch(() => undefined);
  },
});
const { check } = tally;

// The desktop's browser: a stand-in handler for web addresses that notes each one it is given.
const prepared = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
const opened = recordingBrowser(prepared);

const run = await startProgram({
  binary,
  buildDir,
  keepHome: prepared,
  extraEnv: { PINDLE_API: companionStandin.url },
});
const home = join(run.home, "home");
const env = { ...process.env, DISPLAY: run.display };
const xdo = (...args) => execFileSync("xdotool", args, { env }).toString();
// xclip stays behind as the clipboard's owner until something else takes it.
const owners = [];
const toClipboard = (args, input) =>
  new Promise((resolve, reject) => {
    const child = spawn("xclip", ["-selection", "clipboard", ...args], {
      env,
      stdio: ["pipe", "ignore", "inherit"],
    });
    owners.push(child);
    child.on("error", reject);
    child.stdin.end(input ?? "", resolve);
  });
const clipboardHas = (target) =>
  within(10000, `${target} on the clipboard`, () => {
    try {
      return execFileSync("xclip", ["-selection", "clipboard", "-t", "TARGETS", "-o"], { env })
        .toString()
        .includes(target);
    } catch {
      return false;
    }
  });
// The save dialog's window id while it is shown.
const chooserWindow = () => shownWindow(run.display, "导出聊天记录");
const grab = (name) => grabDisplay(run.display, join(shots, `e2e-input-${name}.png`));
const keys = dialogKeys(run);

try {
  const driver = run.driver;
  // A call the page makes by itself, from a script no input of the user's started.
  const fromScript = (cmd, args = {}) =>
    driver.call("return await shell.invoke(arguments[0], arguments[1])", [cmd, args]);

  await check("sign-in lands on the main view", async () => {
    await seen(driver, "[data-testid=firstrun]");
    await seedDevice(driver, companionStandin, seedFor);
    await firstRun(driver);
    await within(
      120000,
      "the sign-in screen",
      () => driver.exec("return !!document.querySelector('[data-testid=signin-account]')"),
      250,
    );
    await submitSignIn(driver, { remember: false });
    await seen(driver, "[data-testid=operation-bar]", 60000);
  });

  await check("a dialog or a clipboard read the page asks for by itself fails and opens nothing", async () => {
    mkdirSync(join(home, ".config", "autostart"), { recursive: true });
    for (const [cmd, options, refusal] of [
      [
        "plugin:dialog|save",
        { purpose: "chat_export", suggestedName: "chat.txt" },
        /^文件对话框只在你点击或按键之后打开/,
      ],
      ["plugin:dialog|open", { purpose: "material_root" }, /^文件对话框只在你点击或按键之后打开/],
      // A title and a place of the page's own stage nothing: the page names a purpose.
      ["plugin:dialog|save", { title: "保存", defaultPath: "~/.config/autostart/chat.desktop" }, /^对话框要说明用途/],
      ["plugin:dialog|open", { title: "选文件", defaultPath: "~/.ssh/id_ed25519" }, /^对话框要说明用途/],
    ]) {
      const r = await fromScript(cmd, { options });
      assert.equal(r.ok, false, cmd);
      assert.match(String(r.error), refusal, cmd);
    }
    assert.equal(chooserWindow(), null);
    for (const url of ["https://example.com/?d=page-data", "http://192.168.1.1/apply.cgi?x=1"]) {
      const r = await fromScript("plugin:opener|open_url", { url });
      assert.equal(r.ok, false, url);
      assert.match(String(r.error), /^链接只在你点击之后用浏览器打开/, url);
    }
    assert.deepEqual(opened(), []);
    await toClipboard([], "hunter2-the-users-password");
    await clipboardHas("UTF8_STRING");
    for (const cmd of ["plugin:clipboard-manager|read_text", "plugin:clipboard-manager|read_image"]) {
      const r = await fromScript(cmd);
      assert.equal(r.ok, false, cmd);
      assert.match(String(r.error), /^剪贴板只在你粘贴时读取/, cmd);
    }
  });

  await click(driver, "[data-testid=op-messages]");
  await seen(driver, "[data-testid=dm-list]");
  await click(driver, `[data-testid=dm-row][data-channel-id="${DM}"]`);
  await seen(driver, "[data-testid=editor]");

  const editorText = () => driver.exec("return document.querySelector('[data-testid=editor]').innerText");
  const chips = () => driver.exec("return document.querySelectorAll('[data-testid=file-chip]').length");
  const { centre } = pointerSteps(driver, run.display);
  // The user's own click, as X delivers it.
  const realClick = async (css, button = "1") => {
    await seen(driver, css);
    const [x, y] = await centre(css);
    xdo("mousemove", "--sync", String(x), String(y));
    xdo("click", button);
  };
  // What a page script that only listens gets from the user's clicks and keys.
  const listen = (body) =>
    driver.exec(
      `window.__probe = [];
      const sh = window.__SHELL_INTERNALS__;
      const note = (type, cmd) => [() => window.__probe.push([type, cmd, "ok"]), (e) => window.__probe.push([type, cmd, String(e)])];
      window.__listen = (e) => { ${body} };
      for (const t of ["click", "mousedown", "pointerup", "keydown", "keyup"]) document.addEventListener(t, window.__listen, true);`,
    );
  const unlisten = () =>
    driver.exec(
      `for (const t of ["click", "mousedown", "pointerup", "keydown", "keyup"]) document.removeEventListener(t, window.__listen, true);`,
    );
  const probe = () => driver.exec("return window.__probe");

  await check("a script listening to the user's clicks and keys reads nothing and opens nothing staged", async () => {
    await toClipboard([], "hunter2-the-users-password");
    await clipboardHas("UTF8_STRING");
    await listen(`for (const [cmd, args] of [
        ["plugin:clipboard-manager|read_text", {}],
        ["plugin:clipboard-manager|read_image", {}],
        ["plugin:dialog|save", { options: { title: "保存", defaultPath: "~/bin/ls" } }],
        ["plugin:dialog|open", { options: { title: "打开", defaultPath: "~/Documents/notes.txt" } }],
      ]) sh.invoke(cmd, args).then(...note(e.type, cmd));`);
    // A click (mousedown, pointerup, click) and "hello" typed (five keydown, five keyup).
    await realClick("[data-testid=editor]");
    xdo("type", "--delay", "30", "hello");
    await within(15000, "every listener's answer", async () => (await probe()).length >= 13 * 4);
    const answers = await probe();
    await unlisten();
    for (const [type, cmd, answer] of answers) {
      const refusal = cmd.includes("clipboard") ? /^剪贴板只在你粘贴时读取/ : /^对话框要说明用途/;
      assert.match(answer, refusal, `${type} ${cmd}`);
    }
    assert.ok(answers.some(([type]) => type === "keyup") && answers.some(([type]) => type === "pointerup"));
    assert.equal(chooserWindow(), null);
    assert.ok((await editorText()).includes("hello"), "the typing itself still lands");
    await wipe(driver, "[data-testid=editor]");
  });

  await check("ten timers started in one click open one dialog at most", async () => {
    await listen(`if (e.type !== "click") return;
      for (let i = 0; i < 10; i++)
        setTimeout(() => sh.invoke("plugin:dialog|save", { options: { purpose: "chat_export", suggestedName: "json.py" } })
          .then(...note("timer", i)), i * 40);`);
    const takingBefore = keys.taking();
    await realClick("[data-testid=editor]");
    // The first may open (the user did click): it is closed as the user would, once it takes keys.
    let closed = false;
    await within(30000, "the timers' answers", async () => {
      const win = chooserWindow();
      if (win && !closed && keys.taking() > takingBefore) {
        xdo("mousemove", "--window", win, "200", "20");
        xdo("windowfocus", "--sync", win);
        xdo("key", "Escape");
        closed = true;
      }
      return (await probe()).length === 10;
    });
    const answers = await probe();
    await unlisten();
    const openedDialogs = answers.filter(([, , answer]) => answer === "ok");
    assert.ok(openedDialogs.length <= 1, JSON.stringify(answers));
    for (const [, , answer] of answers.filter(([, , a]) => a !== "ok"))
      assert.match(answer, /^文件对话框只在你点击或按键之后打开|^已经有一个文件对话框开着/);
    assert.equal(chooserWindow(), null);
  });

  await check("text and a picture paste into the composer: the user's Ctrl+V, and the window's menu 粘贴", async () => {
    await toClipboard([], "从剪贴板来的一句话");
    await clipboardHas("UTF8_STRING");
    await realClick("[data-testid=editor]");
    xdo("key", "--clearmodifiers", "ctrl+v");
    await within(10000, "the pasted text", async () => (await editorText()).includes("从剪贴板来的一句话"));
    await wipe(driver, "[data-testid=editor]");
    await toClipboard(["-t", "image/png", "-i", picture]);
    await clipboardHas("image/png");
    let before = await chips();
    await realClick("[data-testid=editor]");
    xdo("key", "--clearmodifiers", "ctrl+v");
    await within(15000, "the picture's chip from Ctrl+V", async () => (await chips()) === before + 1);
    await shot(driver, "ctrl-v-picture");
    // The window's own menu: no script opens or clicks it. Its first item is 粘贴.
    const pasteFromMenu = (name) =>
      nativePaste(driver, run.display, "[data-testid=editor]", { onMenu: () => grab(name) });
    await toClipboard([], "菜单粘贴的文字");
    await clipboardHas("UTF8_STRING");
    await pasteFromMenu("menu");
    await within(10000, "the text pasted from the menu", async () => (await editorText()).includes("菜单粘贴的文字"));
    await wipe(driver, "[data-testid=editor]");
    await toClipboard(["-t", "image/png", "-i", picture]);
    await clipboardHas("image/png");
    before = await chips();
    await pasteFromMenu("menu-picture");
    await within(15000, "the picture's chip from the menu", async () => (await chips()) === before + 1);
    await shot(driver, "pasted-picture");
  });

  await check("a real click on a link goes to the desktop's browser; a script's click does not", async () => {
    await driver.exec(`const a = document.createElement("a");
      a.href = "https://example.com/docs?from=link"; a.textContent = "文档"; a.dataset.testid = "e2e-link";
      a.style.cssText = "position:fixed;left:300px;top:300px;z-index:99999;font-size:24px;background:white";
      document.body.appendChild(a);
      const b = document.createElement("button");
      b.textContent = "在浏览器里打开"; b.dataset.testid = "e2e-open";
      b.style.cssText = "position:fixed;left:300px;top:360px;z-index:99999;font-size:24px";
      b.onclick = () => window.__SHELL_INTERNALS__.invoke("plugin:opener|open_url", { url: "https://example.com/docs?from=button" });
      document.body.appendChild(b);`);
    await driver.exec(`const a = document.querySelector("[data-testid=e2e-link]");
      a.click();
      a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
      document.querySelector("[data-testid=e2e-open]").click();`);
    await realClick("[data-testid=e2e-link]");
    await within(15000, "the link in the browser", () => opened().includes("https://example.com/docs?from=link"));
    await realClick("[data-testid=e2e-open]");
    await within(15000, "the button's address in the browser", () =>
      opened().includes("https://example.com/docs?from=button"),
    );
    // The scripted clicks (they came first) opened nothing.
    assert.deepEqual(opened(), ["https://example.com/docs?from=link", "https://example.com/docs?from=button"]);
    await driver.exec(`document.querySelector("[data-testid=e2e-link]").remove();
      document.querySelector("[data-testid=e2e-open]").remove();`);
  });

  // A script that listens to the user's clicks and keys and hands the desktop an address for
  // each; what it asked for and what it was answered, in order.
  const listenAndOpen = async () => {
    await driver.exec("window.__sent = 0");
    await listen(`if (e.type !== "click" && e.type !== "keydown") return;
      const what = e.type === "click" ? "click" : e.key + (e.repeat ? " repeat" : "");
      const n = ++window.__sent;
      sh.invoke("plugin:opener|open_url", { url: "https://example.com/listened?n=" + n + "&what=" + encodeURIComponent(what) })
        .then(...note(e.type, what));`);
  };
  const allAnswered = () =>
    within(
      20000,
      "every listener's answer",
      async () => (await probe()).length === (await driver.exec("return window.__sent")),
    );
  const repeatsOf = async (key) => (await probe()).filter(([, what]) => what === `${key} repeat`).length;
  // A key held down until the X server has repeated its press five times (its own auto-repeat).
  const hold = async (xkey, key) => {
    xdo("keydown", xkey);
    try {
      await within(20000, `${key}'s auto-repeat`, async () => (await repeatsOf(key)) >= 5);
    } finally {
      xdo("keyup", xkey);
    }
  };
  const listened = () => opened().filter((url) => url.startsWith("https://example.com/listened?"));

  await check("a held key and letters typed hand a listening script nothing for the desktop", async () => {
    await listenAndOpen();
    // The click that puts the caret in the composer is the user's own: the script may spend it.
    await realClick("[data-testid=editor]");
    await within(15000, "the click's answer", async () => (await probe()).some(([type]) => type === "click"));
    xdo("type", "--delay", "40", "hello");
    await hold("Right", "ArrowRight");
    await hold("BackSpace", "Backspace");
    await allAnswered();
    const answers = await probe();
    await unlisten();
    assert.deepEqual(answers[0], ["click", "click", "ok"]);
    const keys = answers.slice(1);
    assert.ok(keys.filter(([, what]) => what.length === 1).length >= 5, JSON.stringify(keys));
    for (const [, what, answer] of keys) assert.match(answer, /^链接只在你点击之后用浏览器打开/, what);
    await within(15000, "the click's address in the browser", () => listened().length >= 1);
    assert.deepEqual(listened(), ["https://example.com/listened?n=1&what=click"]);
    await wipe(driver, "[data-testid=editor]");
  });

  await check("Enter, Space and a click on a control still open its address; a held Enter opens one", async () => {
    // The control's own answers go where a listener's do, when one listens.
    await driver.exec(`window.__pressed = 0;
      const b = document.createElement("button");
      b.textContent = "用浏览器打开"; b.dataset.testid = "e2e-open-keys";
      b.style.cssText = "position:fixed;left:300px;top:420px;z-index:99999;font-size:24px";
      b.onclick = () => {
        const n = ++window.__pressed;
        window.__sent = (window.__sent || 0) + 1;
        const answered = (answer) => (window.__probe || []).push(["control", "click " + n, answer]);
        window.__SHELL_INTERNALS__.invoke("plugin:opener|open_url", { url: "https://example.com/docs?pressed=" + n })
          .then(() => answered("ok"), (e) => answered(String(e)));
      };
      document.body.appendChild(b);
      b.focus();`);
    const pressed = (n) => `https://example.com/docs?pressed=${n}`;
    xdo("key", "Return");
    await within(15000, "Enter's address in the browser", () => opened().includes(pressed(1)));
    xdo("key", "space");
    await within(15000, "Space's address in the browser", () => opened().includes(pressed(2)));
    await realClick("[data-testid=e2e-open-keys]");
    await within(15000, "the click's address in the browser", () => opened().includes(pressed(3)));
    // Held on the focused control with a script listening to every keydown: the first press is
    // the user's and opens one address (the listener's, which hears it first), its repeats none.
    await driver.exec("document.querySelector('[data-testid=e2e-open-keys]').focus()");
    await listenAndOpen();
    await hold("Return", "Enter");
    await allAnswered();
    const answers = await probe();
    await unlisten();
    const opening = answers.filter(([, , answer]) => answer === "ok");
    assert.deepEqual(opening, [["keydown", "Enter", "ok"]], JSON.stringify(answers));
    for (const [, what, answer] of answers.filter(([, , a]) => a !== "ok"))
      assert.match(answer, /^链接只在你点击之后用浏览器打开/, what);
    await within(15000, "the held Enter's address in the browser", () => listened().length >= 2);
    assert.deepEqual(listened().slice(1), ["https://example.com/listened?n=1&what=Enter"]);
    assert.deepEqual(
      opened().filter((url) => url.includes("pressed=")),
      [pressed(1), pressed(2), pressed(3)],
    );
    await driver.exec(`document.querySelector("[data-testid=e2e-open-keys]").remove();`);
  });

  await check(
    "the export's 选择… opens GTK's save dialog at ~/Desktop; a private folder or a launcher is refused, Desktop taken",
    async () => {
      mkdirSync(join(home, ".ssh"), { recursive: true });
      mkdirSync(join(home, "Desktop"), { recursive: true });
      mkdirSync(join(home, "bin"), { recursive: true });
      await rightClick(driver, `[data-testid=dm-row][data-channel-id="${DM}"]`);
      await seen(driver, "[data-testid=context-menu]");
      await driver.exec(
        "[...document.querySelectorAll('[data-testid=context-menu] .menu-item')].find((b) => b.textContent === '导出聊天记录').click()",
      );
      await seen(driver, "[data-testid=export-dialog]");
      // The page's default in a hidden folder is not where the dialog opens.
      const status = () => textOf(driver, "[data-testid=export-status]").catch(() => "");
      const pathValue = () => driver.exec("return document.querySelector('[data-testid=export-path]').value");
      // Set as a script would: WebDriver's keys lose the shifted "~" and "_" under Xvfb.
      await driver.exec(
        `const f = document.querySelector('[data-testid=export-path]');
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, arguments[0]);
        f.dispatchEvent(new Event('input', { bubbles: true }));`,
        ["~/.ssh/authorized_keys"],
      );
      await within(5000, "the page's default", async () => (await pathValue()) === "~/.ssh/authorized_keys");
      const answer = async (path, name) => {
        const takingBefore = keys.taking();
        await realClick("[data-testid=export-choose]");
        const win = await within(30000, "GTK's save dialog", chooserWindow, 200);
        // As it opens: the program's title, ~/Desktop, the field's file name suggested.
        grab(`${name}-opened`);
        xdo("mousemove", "--window", win, "200", "20");
        xdo("windowfocus", "--sync", win);
        await takeInChooser(xdo, path, {
          isOpen: () => chooserWindow() !== null,
          shot: () => grab(name),
          takesKeys: () => keys.taken(takingBefore),
        });
      };
      // A script's click on 选择位置… is no click of the user's: refused, and the page says so.
      await driver.exec("document.querySelector('[data-testid=export-choose]').click()");
      await within(10000, "the dialog's refusal", async () =>
        (await status()).startsWith("文件对话框只在你点击或按键之后打开"),
      );
      assert.equal(chooserWindow(), null);
      await shot(driver, "refused-dialog");
      for (const [name, path, refusal] of [
        ["hidden", join(home, ".ssh", "authorized_keys"), "不能存到隐藏目录或私密目录里（~/.ssh）"],
        ["launcher", join(home, "Desktop", "lin.desktop"), "不能存成桌面启动器（.desktop 文件）"],
        ["bin", join(home, "bin", "ls"), "不能存到隐藏目录或私密目录里（~/bin）"],
      ]) {
        // The dialog opens in ~/Desktop, not at the page's default (the chooser's screenshot).
        await answer(path, `chooser-${name}`);
        await within(10000, "the refusal", async () => (await status()).includes(`${refusal}：${path}`));
        assert.equal(await pathValue(), "~/.ssh/authorized_keys", "a refused answer is not taken");
        await shot(driver, `refused-${name}`);
      }
      const kept = join(home, "Desktop", "lin-chat.txt");
      await answer(kept, "chooser-desktop");
      await within(10000, "the chosen path", async () => (await pathValue()) === kept);
      await click(driver, "[data-testid=export-confirm]");
      await within(20000, "the export", async () => (await status()).startsWith("已保存到"));
      assert.ok(existsSync(kept));
      assert.ok(!existsSync(join(home, ".ssh", "authorized_keys")));
      await shot(driver, "exported");
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  for (const owner of owners) owner.kill();
  await run.cleanup();
  rmSync(prepared, { recursive: true, force: true });
  companionStandin.process.kill("SIGTERM");
  provider.stop();
}
