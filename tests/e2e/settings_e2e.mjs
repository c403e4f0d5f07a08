// End to end: the settings dialog in the real program under Xvfb, driven through
// WebKitWebDriver like a new user, against the companion stand-in, the stand-in daemon and
// a fake model provider on loopback. The dialog opens from the sign-in screen's
// "去配置模型" (its opener before sign-in; signed in, the operation bar's menu has 用户设置).
// Screenshots go under <build>/page-screens/.
//   node settings_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createServer as createNetServer } from "node:net";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { filesUnder, startCompanion, startModel, startProgram, within } from "./harness.mjs";
import {
  byText,
  checkTally,
  clickUncovered,
  nativePaste,
  runFailed,
  screenshot,
  seen,
  textOf,
  toastSeen,
  toastsShown,
  type,
  watchToasts,
  wipe,
} from "./page_steps.mjs";
import { submitSignIn } from "./signin.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

// Typed secrets: none of them may be found afterwards outside the places that keep them.
const KEYS = {
  first: "sk-first-run-4e1f9a",
  added: "sk-settings-added-7c2d5",
  second: "sk-second-model-9b3e1",
  custom: "sk-custom-local-5a8f2",
  edited: "sk-edited-key-3d6c7",
  moved: "sk-moved-host-1f8e4",
  capability: "tvly-cap-key-8e4b1a",
  mail: "mailcode-6f2b9d41",
  sudo: "sudo-pass-3a7c91",
};

// The model stand-in: it lists one model and answers every chat "OK".
const provider = await startModel(buildDir, ["fake-chat"]);
await provider.rules([{ answer: { content: "OK" } }]);
const providerBase = provider.base;
const providerHits = async () =>
  (await provider.requests()).map((r) => ({ path: r.path, auth: r.authorization ?? "" }));

// The mail connection test only connects: two loopback listeners stand for IMAP and SMTP.
const mailPorts = [];
for (let i = 0; i < 2; i++) {
  const server = createNetServer((sock) => sock.end());
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  mailPorts.push({ server, port: server.address().port });
}

// The published package (an ar archive as far as the installer looks), a dpkg that makes
// this copy a deb install, and a sudo that keeps what it got on stdin, outside HOME.
const tools = mkdtempSync(join(tmpdir(), "ostrel-e2e-settings-tools-"));
const packageBytes = Buffer.concat([Buffer.from("!<arch>\ndebian-binary   "), Buffer.alloc(2048, 0x20)]);
const packageSha = createHash("sha256").update(packageBytes).digest("hex");
writeFileSync(join(tools, "dpkg"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
const sudoRecord = join(tools, "sudo-stdin");
writeFileSync(join(tools, "sudo"), `#!/bin/sh\ncat > '${sudoRecord}'\nexit 0\n`, { mode: 0o755 });

// The system permission's privileged runner and system root, moved into the test's folder
// by the program's own settings: a pkexec that runs the script with /bin/sh, visudo (the
// real one when installed), systemctl and logger that record, a loginctl that names a
// graphical session and a journal without entries.
const sysroot = join(tools, "sysroot");
for (const dir of ["etc/sudoers.d", "etc/systemd/system", "var/log"])
  mkdirSync(join(sysroot, dir), { recursive: true });
const fake = (name, body) => writeFileSync(join(tools, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
fake(
  "pkexec",
  `[ "$1" = /bin/sh ] && [ "$2" = -c ] || exit 99\nprintf '%s\\n' "$3" >> '${tools}/pkexec-scripts'\nexec /bin/sh -c "$3"`,
);
fake("visudo", `[ -x /usr/sbin/visudo ] && exec /usr/sbin/visudo "$@"\nexit 0`);
fake("systemctl", `echo "$*" >> '${tools}/systemctl.log'\nexit 0`);
fake("logger", `echo "$*" >> '${tools}/logger.log'`);
fake("loginctl", `printf 'Type=x11\\nRemote=no\\nClass=user\\n'`);
fake("journalctl", "exit 0");

const fixture = readFileSync(join(here, "..", "..", "stand-ins", "pindle", "fixtures", "settings.json"), "utf8");
const seedFor = (machine, companion) => {
  const seed = JSON.parse(
    fixture.replaceAll("PROVIDER", providerBase).replaceAll("MACHINE", machine).replaceAll("COMPANION", companion),
  );
  seed.version.deb_sha256 = packageSha;
  return seed;
};
// The speech downloads come from the stand-in's copy of the real hosts' layout.
const companionStandin = await startCompanion(
  standinBinary,
  seedFor("unknown", "http://127.0.0.1"),
  "ostrel-e2e-settings-",
  { args: ["--speech-dist", join(buildDir, "speech-dist")] },
);
const { state, url: companion, control, process: standin } = companionStandin;
const catalogue = join(state, "s", "speech-catalogue.json");
mkdirSync(join(state, "s", "packages"), { recursive: true });
writeFileSync(join(state, "s", "packages", "ostrelai_9.9.9_amd64.deb"), packageBytes);

// A toast over the element would take the click, as it would a user's: wait for it to go.
const click = (d, css) => clickUncovered(d, css);
// Select all and delete, as a user would: the field's own change handling sees it.
const clear = wipe;
const texts = (d, css) =>
  d.exec("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", [css]);
const select = async (d, css, value) => {
  await seen(d, css);
  return d.exec(
    "const s = document.querySelector(arguments[0]); const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set; set.call(s, arguments[1]); s.dispatchEvent(new Event('change', { bubbles: true })); return s.value",
    [css, value],
  );
};
// The driver types shifted characters wrongly on this display (":" as ";"): such values
// go in as one input event.
const setValue = async (d, css, value) => {
  await seen(d, css);
  return d.exec(
    "const f = document.querySelector(arguments[0]); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, arguments[1]); f.dispatchEvent(new Event('input', { bubbles: true })); return f.value",
    [css, value],
  );
};
async function clickText(d, css, label) {
  const ok = await d.exec(
    "const b = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.trim() === arguments[1]); if (b) b.click(); return !!b",
    [css, label],
  );
  assert.ok(ok, `no ${css} reading ${label}`);
}
async function confirmYes(d) {
  await seen(d, "[data-testid=confirm]");
  await click(d, "[data-testid=confirm] .confirm-buttons button:last-child");
  await within(
    10000,
    "the confirmation to close",
    async () => !(await d.exec("return !!document.querySelector('[data-testid=confirm]')")),
  );
}
const shot = (d, name) => screenshot(d, join(shots, `${name}.png`));
const compactOn = (d) => d.exec("return document.querySelector('[role=switch][aria-label=紧凑模式]')?.checked ?? null");
function setClipboard(display, text) {
  execFileSync("xclip", ["-selection", "clipboard", "-i"], {
    input: text,
    env: { ...process.env, DISPLAY: display },
    stdio: ["pipe", "ignore", "ignore"],
  });
}
// The files a secret could be in: large ones (models, runtimes) are not read.
const smallFilesUnder = (dir) => filesUnder(dir, 8 << 20);
// SQLite's -shm and -journal files come and go while the program runs.
function readIfPresent(f) {
  try {
    return readFileSync(f);
  } catch (e) {
    if (e.code === "ENOENT") return Buffer.alloc(0);
    throw e;
  }
}
const findFile = (root, name) => smallFilesUnder(root).find((p) => p.endsWith("/" + name));

const tally = checkTally({
  onFail: async (n) => {
    if (run?.driver) await shot(run.driver, `settings-FAILED-${n}`).catch(() => undefined);
    // A dialog left open by a failed step must not block the next ones.
    await run?.driver
      ?.exec(
        "for (const b of document.querySelectorAll('.modal button[aria-label=关闭], [data-testid=confirm] .confirm-buttons button:first-child')) b.click(); return true",
      )
      .catch(() => undefined);
  },
});
const { check } = tally;

const env = {
  PINDLE_API: companion,
  OSTRELAI_UPDATE_DPKG: join(tools, "dpkg"),
  OSTRELAI_SUDO: join(tools, "sudo"),
  OSTRELAI_PKEXEC: join(tools, "pkexec"),
  OSTRELAI_SPEECH_CATALOGUE: catalogue,
  OSTRELAI_SYSTEM_ROOT: sysroot,
  PATH: `${tools}:${process.env.PATH}`,
};
const home = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
let run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env });
// A time-out of the test runner still takes the window, the display and the stand-ins down.
const data = join(home, "home");
let machine = "unknown";
try {
  await check("first run provisions a model; the data root is then stripped of its model", async () => {
    const d = run.driver;
    await seen(d, "[data-testid=firstrun]");
    const identity = await d.call("return await shell.invoke('get_device_identity')");
    machine = identity.value.id;
    await control("POST", "/__control/reset", { seed: seedFor(machine, companion) });
    await seen(d, "[data-testid=firstrun-provider] option");
    await type(d, "[data-testid=firstrun-key]", KEYS.first);
    await click(d, "[data-testid=firstrun-save]");
    await within(
      120000,
      "the sign-in screen",
      () => d.exec("return !!document.querySelector('[data-testid=signin]')"),
      250,
    );
  });
  const d = run.driver;
  const toml = findFile(join(data, ".ostrelai"), "config.toml");
  assert.ok(toml, "config.toml after the first run");

  await check("the start-up update check opens the dialog after 3 s", async () => {
    await seen(d, "[data-testid=update-modal]", 30000);
    assert.equal(await textOf(d, "[data-testid=update-latest]"), "9.9.9");
    await shot(d, "settings-startup-update");
    await clickText(d, "[data-testid=update-modal] button", "以后再说");
    await within(
      10000,
      "the dialog gone",
      async () => !(await d.exec("return !!document.querySelector('[data-testid=update-modal]')")),
    );
  });

  // The native side refuses to start on a data root without a usable model, so the
  // no-model card is reached while the program runs: the provider loses its model line,
  // the sign-in card is shown again (through the registration screen and back), and the
  // line comes back once the card has asked.
  await check("no model: the sign-in card offers 去配置模型, which opens the model configuration", async () => {
    const kept = readFileSync(toml, "utf8");
    writeFileSync(toml, kept.replace(/^model\s*=.*$/gm, ""));
    await click(d, "[data-testid=to-register]");
    await seen(d, "[data-testid=register]");
    await click(d, await byText(d, "立即登录", "[data-testid=register] button"));
    await seen(d, "[data-testid=no-model]", 30000).catch(async (e) => {
      writeFileSync(toml, kept);
      throw new Error(`${e.message}; the page shows: ${await d.exec("return document.body.innerText.slice(0, 300)")}`);
    });
    writeFileSync(toml, kept);
    assert.equal(await textOf(d, "[data-testid=no-model] .auth-title"), "还没有可用的模型");
    await shot(d, "settings-no-model-card");
    await watchToasts(d);
    await clickText(d, "[data-testid=no-model] button", "去配置模型");
    await seen(d, "[data-testid=section-modelconfig]");
    await seen(d, "[data-testid=model-row]");
    await shot(d, "settings-modelconfig-first");
  });

  await check("添加模型 with a pasted key: test, add, the masked row, adopted by ostrel", async () => {
    await click(d, "[data-testid=model-add]");
    await seen(d, "[data-testid=add-model-provider] option");
    await select(d, "[data-testid=add-model-provider]", "deepseek");
    await select(d, "[data-testid=add-model-model]", "deepseek-reasoner");
    setClipboard(run.display, KEYS.added);
    await nativePaste(d, run.display, "[data-testid=add-model-key]");
    await within(
      10000,
      "the pasted key",
      async () => (await d.exec("return document.querySelector('[data-testid=add-model-key]').value")) === KEYS.added,
    );
    const before = (await providerHits()).length;
    await click(d, "[data-testid=add-model-test]");
    await within(
      30000,
      "the test result",
      async () => (await textOf(d, "[data-testid=model-test-result]")) === "连接测试通过",
    );
    assert.ok((await providerHits()).length > before, "the test reached the model stand-in");
    await shot(d, "settings-add-model");
    await click(d, "[data-testid=add-model-submit]");
    await within(
      120000,
      "the new row",
      async () =>
        (await texts(d, "[data-testid=model-row-key]")).some(
          (t) => /^API Key：••••••••.{5}$/.test(t) && t.endsWith(KEYS.added.slice(-5)),
        ),
      250,
    );
    assert.match(readFileSync(toml, "utf8"), /deepseek_reasoner/);
    await shot(d, "settings-modelconfig");
  });

  await check("设为默认 on a second model switches ostrel, proven by the config", async () => {
    await click(d, "[data-testid=model-add]");
    await select(d, "[data-testid=add-model-provider]", "moonshot");
    await type(d, "[data-testid=add-model-key]", KEYS.second);
    await click(d, "[data-testid=add-model-submit]");
    await within(
      120000,
      "the moonshot row",
      () => d.exec("return !!document.querySelector('[data-reference=\"moonshot.moonshot_v1_8k\"]')"),
      250,
    );
    await click(d, '[data-reference="moonshot.moonshot_v1_8k"] [data-testid=model-set-default]');
    await within(
      120000,
      "the started banner",
      async () => (await textOf(d, "[data-testid=model-runtime-status]")) === "已接管为默认模型，运行时已启动",
      250,
    );
    assert.match(readFileSync(toml, "utf8"), /model_provider\s*=\s*"moonshot\.moonshot_v1_8k"/);
    await shot(d, "settings-default-switched");
  });

  await check("修改 with only a key; deleting a used model names its users; a custom endpoint", async () => {
    await click(d, '[data-reference="deepseek.deepseek_reasoner"] [data-testid=model-edit]');
    await type(d, "[data-testid=edit-model-key]", KEYS.edited);
    await shot(d, "settings-edit-model");
    await click(d, "[data-testid=edit-model-save]");
    await within(
      60000,
      "the edit dialog to close",
      async () => !(await d.exec("return !!document.querySelector('[data-testid=edit-model-save]')")),
    );
    await within(20000, "the new key's hint", async () =>
      (await textOf(d, '[data-reference="deepseek.deepseek_reasoner"] [data-testid=model-row-key]'))?.endsWith(
        KEYS.edited.slice(-5),
      ),
    );
    await click(d, '[data-reference="moonshot.moonshot_v1_8k"] [data-testid=model-delete]');
    await confirmYes(d);
    // The native refusal names who uses it (here: the main bot, whose default it is).
    await toastSeen(d, "删除失败：「moonshot.moonshot_v1_8k」是默认模型（主机器人正在用）");
    assert.ok(await d.exec("return !!document.querySelector('[data-reference=\"moonshot.moonshot_v1_8k\"]')"));
    // The empty catalogue: only the custom entry is offered.
    await control("POST", "/__control/reset", { seed: { ...seedFor(machine, companion), providers: [] } });
    await click(d, "[data-testid=settings-nav-advanced]");
    await click(d, "[data-testid=settings-nav-modelconfig]");
    await seen(d, "[data-testid=model-row]");
    await click(d, "[data-testid=model-add]");
    await within(
      10000,
      "the custom entry alone",
      async () => JSON.stringify(await texts(d, "[data-testid=add-model-provider] option")) === '["自定义"]',
    );
    // The driver types ":" as ";" on this display; the address is pasted, as a user would.
    setClipboard(run.display, providerBase);
    await nativePaste(d, run.display, "[data-testid=add-model-base]");
    await within(
      10000,
      "the pasted address",
      async () =>
        (await d.exec("return document.querySelector('[data-testid=add-model-base]').value")) === providerBase,
    );
    await type(d, "[data-testid=add-model-custom-id]", "Local-Chat");
    await type(d, "[data-testid=add-model-key]", KEYS.custom);
    await click(d, "[data-testid=add-model-submit]");
    await within(
      120000,
      "the custom row",
      () => d.exec("return !!document.querySelector('[data-reference=\"custom.local_chat\"]')"),
      250,
    ).catch(async (e) => {
      throw new Error(
        `${e.message}; the dialog says: ${await textOf(d, "[data-testid=add-model-error]")}; rows: ${JSON.stringify(await d.exec("return [...document.querySelectorAll('[data-testid=model-row]')].map((r) => r.dataset.reference)"))}`,
      );
    });
  });

  await check("修改 to another host asks for the key again; the old key stays behind", async () => {
    const row = '[data-reference="deepseek.deepseek_reasoner"]';
    const other = "https://other.example/v1";
    const keyNote = () => textOf(d, "[data-testid=edit-model-key-note]");
    const keyAsks = () => d.exec("return document.querySelector('[data-testid=edit-model-key]').placeholder");
    const pasteBase = async (address) => {
      await clear(d, "[data-testid=edit-model-base]");
      setClipboard(run.display, address);
      await nativePaste(d, run.display, "[data-testid=edit-model-base]");
      await within(
        10000,
        `the address ${address}`,
        async () => (await d.exec("return document.querySelector('[data-testid=edit-model-base]').value")) === address,
      );
    };
    await click(d, `${row} [data-testid=model-edit]`);
    await seen(d, "[data-testid=edit-model-base]");
    assert.equal(await keyAsks(), "留空 = 不改");
    const saved = readFileSync(toml, "utf8");
    // Another path on the same host keeps the key: nothing is asked.
    await pasteBase(`${providerBase}/chat`);
    assert.equal(await keyNote(), "已保存的 Key 不会回显；留空 = 不改");
    await pasteBase(other);
    await within(
      10000,
      "the key asked for",
      async () => (await keyNote()) === "地址的协议、主机或端口变了，已保存的 Key 不会带过去：请填写这个地址的 API Key",
    );
    assert.equal(await keyAsks(), "输入你的 API Key");
    await shot(d, "settings-edit-model-moved");
    await click(d, "[data-testid=edit-model-save]");
    await within(
      10000,
      "the refusal",
      async () => (await textOf(d, "[data-testid=edit-model-error]")) === "请输入 API Key",
    );
    assert.equal(readFileSync(toml, "utf8"), saved);
    // Script in the page gets the same answer from the native side.
    const scripted = await d.call(
      "return await shell.invoke('provider_update', { reference: arguments[0], input: { baseUrl: arguments[1] } })",
      ["deepseek.deepseek_reasoner", other],
    );
    assert.equal(scripted.ok, false);
    assert.match(JSON.stringify(scripted.error), /已保存的 API Key 不会带过去/);
    assert.equal(readFileSync(toml, "utf8"), saved);
    await type(d, "[data-testid=edit-model-key]", KEYS.moved);
    await click(d, "[data-testid=edit-model-save]");
    await within(
      60000,
      "the edit dialog to close",
      async () => !(await d.exec("return !!document.querySelector('[data-testid=edit-model-save]')")),
    );
    await within(20000, "the new key's hint", async () =>
      (await textOf(d, `${row} [data-testid=model-row-key]`))?.endsWith(KEYS.moved.slice(-5)),
    );
    assert.ok(readFileSync(toml, "utf8").includes(other), "the new address saved");
    await shot(d, "settings-edit-model-moved-saved");
  });

  await check("a capability key: pasted, saved 0600, cleared", async () => {
    await seen(d, "[data-testid=key-row]", 60000);
    const key = await d.exec(
      "const r = [...document.querySelectorAll('[data-testid=key-row]')].find((x) => x.querySelector('[data-testid=key-fill]')); return r?.dataset.key ?? null",
    );
    assert.ok(key, "a row that takes a key");
    const row = `[data-testid=key-row][data-key="${key}"]`;
    await click(d, `${row} [data-testid=key-fill]`);
    setClipboard(run.display, KEYS.capability);
    await nativePaste(d, run.display, `${row} [data-testid=key-input]`);
    await click(d, `${row} [data-testid=key-save]`);
    await toastSeen(d, "已保存到本机（0600）");
    const file = await within(10000, "keys.toml", () => findFile(data, "keys.toml"));
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.ok(readFileSync(file, "utf8").includes(KEYS.capability));
    await within(10000, "configured", async () => (await textOf(d, `${row} [data-testid=key-state]`)) === "已配置");
    await shot(d, "settings-capability-keys");
    await click(d, `${row} [data-testid=key-clear]`);
    await confirmYes(d);
    await within(10000, "cleared", async () => (await textOf(d, `${row} [data-testid=key-state]`)) === "未配置");
    assert.ok(!readFileSync(file, "utf8").includes(KEYS.capability));
  });

  await check("advanced: limits, threshold and the companion address", async () => {
    await click(d, "[data-testid=settings-nav-advanced]");
    await seen(d, "[data-testid=section-advanced]");
    await within(
      10000,
      "the limits read",
      async () => (await d.exec("return document.querySelector('[data-testid=limits-iterations]').value")) !== "",
    );
    for (const bad of ["0", "200.5"]) {
      await clear(d, "[data-testid=limits-iterations]");
      await type(d, "[data-testid=limits-iterations]", bad);
      await click(d, "[data-testid=limits-save]");
      await toastSeen(d, "工具迭代次数必须是 1~200 的整数");
      assert.equal(
        await d.exec("return !!document.querySelector('[data-testid=confirm]')"),
        false,
        "no confirmation for a refused value",
      );
    }
    await clear(d, "[data-testid=limits-iterations]");
    await type(d, "[data-testid=limits-iterations]", "150");
    await clear(d, "[data-testid=limits-minutes]");
    await type(d, "[data-testid=limits-minutes]", "60");
    await click(d, "[data-testid=limits-save]");
    await confirmYes(d);
    await toastSeen(d, "已保存：150 次工具 / 60 分钟", 120000);
    const config = readFileSync(toml, "utf8");
    assert.match(config, /150/);
    assert.match(config, /3600/);
    await clear(d, "[data-testid=distill-threshold]");
    await type(d, "[data-testid=distill-threshold]", "100001");
    await click(d, "[data-testid=distill-save]");
    await toastSeen(d, "工单自蒸馏阈值必须是 1~100000 的整数");
    await clear(d, "[data-testid=distill-threshold]");
    await type(d, "[data-testid=distill-threshold]", "80");
    await click(d, "[data-testid=distill-save]");
    await toastSeen(d, "已保存：每完成 80 单提醒一次蒸馏");
    await clear(d, "[data-testid=gateway-url]");
    await type(d, "[data-testid=gateway-url]", "http://example.com");
    await click(d, "[data-testid=gateway-save]");
    await toastSeen(d, "API 地址必须以 https:// 开头（本机地址可用 http://）");
    await clear(d, "[data-testid=gateway-url]");
    // The driver types ":" as ";" on this display: the address goes in as one input event.
    await d.exec(
      "const f = document.querySelector('[data-testid=gateway-url]'); Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, arguments[0]); f.dispatchEvent(new Event('input', { bubbles: true }));",
      [companion],
    );
    assert.equal(await d.exec("return document.querySelector('[data-testid=gateway-url]').value"), companion);
    await click(d, "[data-testid=gateway-save]");
    await toastSeen(d, "网关设置已保存");
    const gateway = await within(10000, "gateway.json", () => findFile(data, "gateway.json"));
    assert.deepEqual(JSON.parse(readFileSync(gateway, "utf8")), { apiUrl: companion });
    const stored = await d.exec("return JSON.parse(localStorage.getItem('pindle-gateway'))");
    assert.equal(stored.apiUrl, companion);
    await shot(d, "settings-advanced");
  });

  await check("version: the check finds the published release and opens the update dialog", async () => {
    await click(d, "[data-testid=settings-nav-version]");
    await seen(d, "[data-testid=section-version]");
    await shot(d, "settings-version");
    await click(d, "[data-testid=version-action]");
    await within(30000, "the upgrade button", async () =>
      /^升级到 v9\.9\.9$/.test((await textOf(d, "[data-testid=version-action]")) ?? ""),
    );
    await click(d, "[data-testid=version-action]");
    await seen(d, "[data-testid=update-modal]");
    await shot(d, "settings-update-dialog");
    await clickText(d, "[data-testid=update-modal] button", "以后再说");
    // The same version published: nothing to install.
    const seed = seedFor(machine, companion);
    await control("POST", "/__control/reset", { seed: { ...seed, version: { ...seed.version, version: "2.0.3" } } });
    await click(d, "[data-testid=settings-nav-advanced]");
    await click(d, "[data-testid=settings-nav-version]");
    await click(d, "[data-testid=version-action]");
    await within(
      30000,
      "the latest state",
      async () => (await textOf(d, "[data-testid=version-action]")) === "已是最新版本",
    );
    assert.equal(await d.exec("return document.querySelector('[data-testid=version-action]').disabled"), true);
    await control("POST", "/__control/reset", { seed: seedFor(machine, companion) });
  });

  for (const [id, name] of [
    ["sysperm", "system-permission"],
    ["voice", "voice"],
    ["chromebridge", "browser-control"],
    ["velmorahub", "hub"],
    ["identity", "identity"],
    ["appearance", "appearance"],
    ["profile", "pending"],
  ]) {
    await check(`the ${name} section draws`, async () => {
      await click(d, `[data-testid=settings-nav-${id}]`);
      await seen(d, `[data-testid=settings-section-${id}]`);
      await within(
        15000,
        `the ${id} section's content`,
        async () => !(await textOf(d, `[data-testid=settings-section-${id}]`))?.includes("正在读取"),
      );
      if (id === "chromebridge") {
        // A new home: nothing was ever registered, whatever the main agent's grants say.
        const tool = await within(15000, "the bot's browser tools read", async () => {
          const t = await textOf(d, "[data-testid=chrome-tool-view]");
          return t && !t.startsWith("状态未读到") ? t : null;
        });
        assert.ok(tool.startsWith("未注册"), tool);
        assert.ok(!tool.includes("服务已被移除"), tool);
        await seen(d, "[data-testid=chrome-register]");
        assert.equal(await d.exec("return !!document.querySelector('[data-testid=chrome-revoke]')"), false);
      }
      // Toasts of earlier steps would cover the section on the picture.
      await d.exec(
        "for (const b of document.querySelectorAll('[data-testid=toast] button[aria-label=关闭]')) b.click(); return true",
      );
      await shot(d, `settings-${name}`);
    });
  }

  await check("system permission with the fakes: grant for a day, the expiry, the audit row, revoke", async () => {
    await click(d, "[data-testid=settings-nav-sysperm]");
    await seen(d, "[data-testid=sysperm-grant]");
    await within(
      15000,
      "the grant button on",
      async () => !(await d.exec("return document.querySelector('[data-testid=sysperm-grant]').disabled")),
    );
    for (const id of ["apt", "systemctl", "nmcli", "fs", "all"]) {
      const on = await d.exec("return document.querySelector(arguments[0]).classList.contains('active')", [
        `[data-testid=sysperm-scope-${id}]`,
      ]);
      if (on !== (id === "apt")) await click(d, `[data-testid=sysperm-scope-${id}]`);
    }
    await click(d, "[data-testid=sysperm-duration-day1]");
    await watchToasts(d);
    await click(d, "[data-testid=sysperm-grant]");
    await toastSeen(d, "系统权限已开启", 60000);
    const dropin = join(sysroot, "etc", "sudoers.d", "ostrel");
    assert.ok(existsSync(dropin), "the drop-in under the fake root");
    assert.match(readFileSync(dropin, "utf8"), /\/usr\/bin\/apt/);
    await within(15000, "the expiry", async () =>
      /^到期时间：.+（.+）$/.test(((await textOf(d, "[data-testid=sysperm-expiry]")) ?? "").trim()),
    );
    assert.ok(!(await textOf(d, "[data-testid=sysperm-expiry]")).includes("不过期"));
    await click(d, "[data-testid=sysperm-audit-toggle]");
    await within(15000, "the grant in the audit", async () =>
      (await texts(d, "[data-testid=sysperm-audit-row]")).some((t) => t.includes("授权")),
    );
    await shot(d, "settings-sysperm-granted");
    await click(d, "[data-testid=sysperm-revoke]");
    await confirmYes(d);
    await toastSeen(d, "已撤销系统权限", 60000);
    assert.equal(existsSync(dropin), false, "the drop-in removed");
    await within(
      15000,
      "未授权",
      async () => (await textOf(d, "[data-testid=sysperm-status] .block-title")) === "未授权",
    );
  });

  await check(
    "voice: 下载并安装 the runtime to 本机识别运行库已安装完成; a voice whose digest is wrong fails its check",
    async () => {
      await click(d, "[data-testid=settings-nav-voice]");
      await seen(d, "[data-testid=runtime-download]", 30000);
      await watchToasts(d);
      await click(d, "[data-testid=runtime-download]");
      await toastSeen(d, "本机识别运行库已安装完成", 240000);
      await within(20000, "the delete button of an installed runtime", () =>
        d.exec("return !!document.querySelector('[data-testid=runtime-delete]')"),
      );
      await shot(d, "settings-voice-runtime");
      const kept = readFileSync(catalogue, "utf8");
      const wrong = JSON.parse(kept);
      const spoil = (v) => {
        if (Array.isArray(v)) v.forEach(spoil);
        else if (v && typeof v === "object")
          for (const [k, x] of Object.entries(v))
            if (k === "sha256" && typeof x === "string") v[k] = "0".repeat(64);
            else spoil(x);
      };
      const voiceEntry = Object.entries(wrong.models).find(([id]) => id.startsWith("ostrel-child"));
      assert.ok(voiceEntry, Object.keys(wrong.models).join(", "));
      spoil(voiceEntry[1]);
      writeFileSync(catalogue, JSON.stringify(wrong));
      try {
        await seen(d, "[data-testid=tts-download]");
        await click(d, "[data-testid=tts-download]");
        await within(
          120000,
          "the checksum failure",
          async () => ((await textOf(d, "[data-testid=tts-failure]")) ?? "").includes("校验失败（sha256 不符）"),
          250,
        );
        await shot(d, "settings-voice-checksum");
      } finally {
        writeFileSync(catalogue, kept);
      }
    },
  );

  await check("browser control: register with read-back, revoke, uninstall", async () => {
    await click(d, "[data-testid=settings-nav-chromebridge]");
    await within(30000, "the running bridge", async () =>
      /^桥运行中（v/.test((await textOf(d, "[data-testid=bridge-title]")) ?? ""),
    );
    await seen(d, "[data-testid=chrome-register]");
    await click(d, "[data-testid=chrome-register]");
    await confirmYes(d);
    await within(
      180000,
      "the read-back",
      async () => /个浏览器工具可见|配置里已授权/.test((await textOf(d, "[data-testid=chrome-readback]")) ?? ""),
      500,
    );
    await shot(d, "settings-browser-control-registered");
    await seen(d, "[data-testid=chrome-revoke]");
    await click(d, "[data-testid=chrome-revoke]");
    await confirmYes(d);
    await toastSeen(d, "的浏览器工具", 60000);
    await click(d, "[data-testid=chrome-uninstall]");
    await confirmYes(d);
    await toastSeen(d, "已卸载并回读", 120000);
  });

  await check(
    "e-mail: a custom account saved with its code, tested, edited without a code, cleared, deleted",
    async () => {
      await click(d, "[data-testid=settings-nav-velmorahub]");
      await seen(d, "[data-testid=email-block]");
      await click(d, "[data-testid=email-add]");
      await setValue(d, "[data-testid=email-address]", "bot@example.com");
      await type(d, "[data-testid=email-alias]", "work");
      await select(d, "[data-testid=email-provider]", "custom");
      await click(d, "[data-testid=email-advanced]");
      await type(d, "[data-testid=email-imap-host]", "127.0.0.1");
      await clear(d, "[data-testid=email-imap-port]");
      await type(d, "[data-testid=email-imap-port]", String(mailPorts[0].port));
      await type(d, "[data-testid=email-smtp-host]", "127.0.0.1");
      await clear(d, "[data-testid=email-smtp-port]");
      await type(d, "[data-testid=email-smtp-port]", String(mailPorts[1].port));
      await type(d, "[data-testid=email-secret]", KEYS.mail);
      await shot(d, "settings-email-form");
      await click(d, "[data-testid=email-save]");
      await toastSeen(d, "已保存，正在连接邮箱…", 120000);
      await within(60000, "the row with the mask chip", () =>
        d.exec("return !!document.querySelector('[data-testid=email-row][data-alias=work] [data-testid=email-mask]')"),
      );
      await shot(d, "settings-email-row");
      await click(d, "[data-testid=email-row][data-alias=work] [data-testid=email-test]");
      await toastSeen(d, "连接成功", 60000);
      await click(d, "[data-testid=email-row][data-alias=work] [data-testid=email-edit]");
      await seen(d, "[data-testid=email-secret-locked]");
      await click(d, "[data-testid=email-save]");
      await within(
        120000,
        "the second save",
        async () => (await toastsShown(d)).filter((t) => t.includes("已保存，正在连接邮箱…")).length === 2,
      );
      await within(60000, "the mask kept", () =>
        d.exec("return !!document.querySelector('[data-testid=email-row][data-alias=work] [data-testid=email-mask]')"),
      );
      await click(d, "[data-testid=email-row][data-alias=work] [data-testid=email-edit]");
      await click(d, "[data-testid=email-clear]");
      await toastSeen(d, "已清除钥匙串里的授权码", 60000);
      await within(
        30000,
        "the mask gone",
        async () =>
          !(await d.exec(
            "return !!document.querySelector('[data-testid=email-row][data-alias=work] [data-testid=email-mask]')",
          )),
      );
      await clickText(d, "[data-testid=email-form] button", "取消");
      await click(d, "[data-testid=email-row][data-alias=work] [data-testid=email-delete]");
      await toastSeen(d, "已删除", 120000);
      await within(
        30000,
        "the row gone",
        async () => !(await d.exec("return !!document.querySelector('[data-testid=email-row][data-alias=work]')")),
      );
    },
  );

  await check("appearance: 金 does nothing below 大宗师", async () => {
    await click(d, "[data-testid=settings-nav-appearance]");
    await click(d, "[data-testid='swatch-金']");
    assert.equal(
      await d.exec("return document.querySelector('[data-testid=titlebar]').style.background.includes('45')"),
      false,
    );
    assert.equal(await d.exec("return !!document.querySelector('[data-testid=color-reset]')"), false);
  });

  // Found again on the second start below.
  await check("appearance: 紧凑模式 switched on", async () => {
    await click(d, "[role=switch][aria-label=紧凑模式]");
    assert.equal(await compactOn(d), true);
    await shot(d, "settings-appearance-compact");
  });

  await check("closing the dialog: the card turns to sign-in, and the user signs in", async () => {
    await click(d, "[data-testid=settings-close]");
    await within(30000, "the sign-in form", () =>
      d.exec("return !!document.querySelector('[data-testid=signin-account]')"),
    );
    await shot(d, "settings-closed-sign-in");
    await submitSignIn(d);
    await within(
      30000,
      "signed in",
      async () => !(await d.exec("return !!document.querySelector('[data-testid=signin]')")),
    ).catch(async (e) => {
      throw new Error(`${e.message}; the page shows: ${await d.exec("return document.body.innerText.slice(0, 300)")}`);
    });
  });

  await check("no typed key outside the keyring, keys.toml and video.json; none in the page", async () => {
    const html = await d.exec("return document.documentElement.outerHTML");
    for (const k of Object.values(KEYS)) assert.ok(!html.includes(k), `the page holds ${k.slice(0, 6)}…`);
    const allowed = /\/(keys\.toml|video\.json)$|\/keyrings\//;
    const leaks = [];
    for (const f of smallFilesUnder(data)) {
      if (allowed.test(f)) continue;
      const body = readIfPresent(f);
      for (const k of Object.values(KEYS)) if (body.includes(k)) leaks.push(`${f}: ${k.slice(0, 6)}…`);
    }
    assert.deepEqual(leaks, []);
  });
  // Last, on a second start: a finished install ends the program (it starts its successor).
  await run.cleanup({ keep: true });
  run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env });
  await check("升级到 v9.9.9 → password → 安装更新: the password reaches sudo on stdin and nowhere else", async () => {
    const d = run.driver;
    await seen(d, "[data-testid=update-modal]", 30000);
    await clickText(d, "[data-testid=update-modal] button", "以后再说");
    const kept = readFileSync(toml, "utf8");
    writeFileSync(toml, kept.replace(/^model\s*=.*$/gm, ""));
    await click(d, "[data-testid=to-register]");
    await click(d, await byText(d, "立即登录", "[data-testid=register] button"));
    await seen(d, "[data-testid=no-model]", 30000).finally(() => writeFileSync(toml, kept));
    await clickText(d, "[data-testid=no-model] button", "去配置模型");
    await click(d, "[data-testid=settings-nav-appearance]");
    assert.equal(await compactOn(d), true, "紧凑模式 was not kept across the restart");
    await click(d, "[data-testid=settings-nav-version]");
    await click(d, "[data-testid=version-action]");
    await within(
      30000,
      "the upgrade button",
      async () => (await textOf(d, "[data-testid=version-action]")) === "升级到 v9.9.9",
    );
    await click(d, "[data-testid=version-action]");
    await seen(d, "[data-testid=update-password]");
    await type(d, "[data-testid=update-password]", KEYS.sudo);
    await shot(d, "settings-update-password");
    await click(d, "[data-testid=update-install]");
    await within(
      60000,
      "the fake sudo's stdin",
      () => existsSync(sudoRecord) && readFileSync(sudoRecord, "utf8").includes(KEYS.sudo),
    );
    const leaks = smallFilesUnder(data).filter((f) => readIfPresent(f).includes(KEYS.sudo));
    assert.deepEqual(leaks, []);
  });
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  standin.kill("SIGTERM");
  provider.stop();
  for (const m of mailPorts) m.server.close();
  rmSync(state, { recursive: true, force: true });
  rmSync(tools, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}
