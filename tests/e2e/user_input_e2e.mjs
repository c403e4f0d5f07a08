// End to end: the file dialogs and the clipboard answer only the user's own input, in the
// real program under Xvfb against the companion stand-in. A dialog or a clipboard read the
// page asks for by itself fails; the chat export's 选择… opens GTK's save dialog from a
// click, whose answer in a hidden folder of home or as a desktop launcher is refused; text
// and a picture on the X clipboard (put there with xclip) paste into the composer.
//   node user_input_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startProgram, within, startCompanion, startModel } from "./harness.mjs";
import {
  click,
  seen,
  textOf,
  screenshot,
  checkTally,
  rightClick,
  runFailed,
  takeInChooser,
  type,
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
    users: [DEMO_USER, { id: "100002", username: "lin", password: "lin-pass-1", phone: "13800000002" }],
    friends: [["100001", "100002"]],
    dms: [{ members: ["100001", "100002"] }],
    messages: [{ channel_id: DM, sender_id: "100002", content: "周末见？", id: "e2e-dm-1" }],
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

const run = await startProgram({ binary, buildDir, extraEnv: { PINDLE_API: companionStandin.url } });
const home = join(run.home, "home");
const env = { ...process.env, DISPLAY: run.display };
const xdo = (...args) => execFileSync("xdotool", args, { env }).toString();
// xclip stays behind as the clipboard's owner until something else takes it.
const owners = [];
const toClipboard = (args, input) =>
  new Promise((resolve, reject) => {
    const child = spawn("xclip", ["-selection", "clipboard", ...args], { env, stdio: ["pipe", "ignore", "inherit"] });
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
// The save dialog's window id while it is shown (xdotool ends with 1 when none matches).
const chooserWindow = () => {
  try {
    return xdo("search", "--onlyvisible", "--name", "导出聊天记录").trim().split("\n")[0] || null;
  } catch {
    return null;
  }
};
const grab = (name) =>
  execFileSync("ffmpeg", [
    "-hide_banner",
    "-loglevel",
    "error",
    "-y",
    "-f",
    "x11grab",
    "-video_size",
    "1600x1000",
    "-i",
    run.display,
    "-frames:v",
    "1",
    join(shots, `e2e-input-${name}.png`),
  ]);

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
    for (const [cmd, options] of [
      ["plugin:dialog|save", { title: "保存", defaultPath: "~/.config/autostart/chat.desktop" }],
      ["plugin:dialog|open", { title: "选文件", defaultPath: "~/.ssh/id_ed25519" }],
    ]) {
      const r = await fromScript(cmd, { options });
      assert.equal(r.ok, false, cmd);
      assert.match(String(r.error), /^文件对话框只在你点击或按键之后打开/, cmd);
    }
    assert.equal(chooserWindow(), null);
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

  await check("text and a picture on the clipboard paste into the composer: Ctrl+V, and the menu's 粘贴", async () => {
    const editorText = () => driver.exec("return document.querySelector('[data-testid=editor]').innerText");
    const chips = () => driver.exec("return document.querySelectorAll('[data-testid=file-chip]').length");
    await toClipboard([], "从剪贴板来的一句话");
    await clipboardHas("UTF8_STRING");
    await click(driver, "[data-testid=editor]");
    await type(driver, "[data-testid=editor]", "\uE009v\uE000");
    await within(10000, "the pasted text", async () => (await editorText()).includes("从剪贴板来的一句话"));
    await wipe(driver, "[data-testid=editor]");
    // The menu's 粘贴 asks the window for the clipboard, in answer to the click on it.
    await toClipboard([], "菜单粘贴的文字");
    await clipboardHas("UTF8_STRING");
    const pasteFromMenu = async () => {
      await rightClick(driver, "[data-testid=editor]");
      await seen(driver, "[data-testid=context-menu]");
      await click(driver, "[data-testid=context-menu] .menu-item");
    };
    await pasteFromMenu();
    await within(10000, "the text pasted from the menu", async () => (await editorText()).includes("菜单粘贴的文字"));
    await wipe(driver, "[data-testid=editor]");
    await toClipboard(["-t", "image/png", "-i", picture]);
    await clipboardHas("image/png");
    const before = await chips();
    await pasteFromMenu();
    await within(15000, "the pasted picture's chip", async () => (await chips()) === before + 1);
    await shot(driver, "pasted-picture");
  });

  await check(
    "the export's 选择… opens GTK's save dialog; a hidden folder or a launcher is refused, Desktop taken",
    async () => {
      mkdirSync(join(home, ".ssh"), { recursive: true });
      mkdirSync(join(home, "Desktop"), { recursive: true });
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
        const choose = click(driver, "[data-testid=export-choose]");
        const win = await within(30000, "GTK's save dialog", chooserWindow, 200);
        await choose;
        xdo("mousemove", "--window", win, "200", "20");
        xdo("windowfocus", "--sync", win);
        await takeInChooser(xdo, path, { isOpen: () => chooserWindow() !== null, shot: () => grab(name) });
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
  companionStandin.process.kill("SIGTERM");
  provider.stop();
}
