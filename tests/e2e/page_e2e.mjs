// End to end: the page's first run, sign-in and landing in the real program under Xvfb,
// driven through WebKitWebDriver like a user, against the companion stand-in (PINDLE_API)
// and a fake model provider on loopback. Screenshots of each screen go under the build.
//   node page_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary> <ostrel-cred-mcp binary>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, existsSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within, startCompanion, startModel } from "./harness.mjs";
import { byText, checkTally, click, gone, runFailed, screenshot, seen, textOf, type } from "./page_steps.mjs";
import { DEMO_USER, deepseekAt, demoSeed, firstRun, rememberedPassword, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary, credMcp] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });
const keyring = Boolean(process.env.OSTREL_TEST_SESSION && process.env.DBUS_SESSION_BUS_ADDRESS);

// The model provider's /models answers: the first-run probe takes the key.
// The model stand-in lists the one model first run picks.
const provider = await startModel(buildDir, ["fake-chat"]);
const providerBase = provider.base;

const seedFor = (machineHash) =>
  demoSeed(machineHash, {
    users: [
      DEMO_USER,
      {
        id: "100002",
        username: "newdev",
        password: "newdev-pass",
        phone: "13800000002",
        device_check: true,
        known_devices: ["elsewhere"],
      },
    ],
    invites: ["GOOD01"],
    communities: [
      {
        id: "10000001",
        name: "演示社区",
        owner_id: "100001",
        members: ["100002"],
        categories: [
          {
            id: "20000001",
            name: "文字频道",
            channels: [
              { id: "100000000001", name: "大厅" },
              { id: "100000000002", name: "闲聊" },
            ],
          },
        ],
      },
    ],
    providers: [deepseekAt(providerBase, { docsUrl: "https://platform.deepseek.com/api_keys" })],
  });

const {
  state,
  url: companion,
  control,
  process: standin,
} = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-e2e-pindle-");

const shot = (driver, name) => screenshot(driver, join(shots, `${name}.png`));

// The whole X screen, for what the webview's own screenshot cannot show: the window frame.
function grabScreen(display, name) {
  const args = [
    "-loglevel",
    "error",
    "-f",
    "x11grab",
    "-video_size",
    "1600x1000",
    "-i",
    `${display}+0,0`,
    "-frames:v",
    "1",
  ];
  execFileSync("ffmpeg", [...args, "-y", join(shots, `${name}.png`)]);
  return execFileSync("ffmpeg", [...args, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], { maxBuffer: 1 << 26 });
}

// No band above the page's own title bar: its colour starts at the window's top edge
// (past the resize border), not 40 px further down. The page's bar is #313338 where no
// level colours it.
async function assertNoBand(driver, display, name) {
  await driver.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const rect = await driver.send("GET", driver.s("/window/rect"));
  const screen = grabScreen(display, name);
  const x = Math.round(rect.x + 100);
  const isBar = (y) => {
    const i = (y * 1600 + x) * 3;
    return (
      Math.abs(screen[i] - 0x31) <= 3 && Math.abs(screen[i + 1] - 0x33) <= 3 && Math.abs(screen[i + 2] - 0x38) <= 3
    );
  };
  let top = -1;
  // The first row of a run as tall as most of the 32 px bar: a border line does not count.
  const run = (y) => [...Array(24).keys()].every((k) => isBar(y + k));
  for (let y = Math.max(0, Math.round(rect.y)); y < Math.min(970, rect.y + 120); y++)
    if (run(y)) {
      top = y;
      break;
    }
  assert.ok(top >= 0, `no title bar colour below ${JSON.stringify(rect)}`);
  assert.ok(
    top - rect.y <= 16,
    `the title bar starts ${top - rect.y} px below the window's top (${JSON.stringify(rect)})`,
  );
}

const { check } = checkTally();

const env = { PINDLE_API: companion };
const home = mkdtempSync(join(tmpdir(), "ostrel-e2e-"));
let run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env });
const config = join(home, "home", ".ostrelai");
try {
  const driver = run.driver;
  await check("an empty data root opens on the first-run screen; the card provisions", async () => {
    await seen(driver, "[data-testid=firstrun]");
    const identity = await driver.call("return await shell.invoke('get_device_identity')");
    assert.equal(identity.ok, true, JSON.stringify(identity));
    run.deviceId = identity.value.id;
    await control("POST", "/__control/reset", { seed: seedFor(run.deviceId) });
    await seen(driver, "[data-testid=model-card]");
    await seen(driver, "[data-testid=firstrun-provider] option");
    await shot(driver, "first-run");
    await assertNoBand(driver, run.display, "window-first-run");
    await firstRun(driver);
    await within(
      120000,
      "the sign-in screen",
      () => driver.exec("return !!document.querySelector('[data-testid=signin]')"),
      250,
    );
  });

  await check("registration and sign-in screens", async () => {
    await seen(driver, "[data-testid=signin-account]");
    await shot(driver, "sign-in");
    await click(driver, "[data-testid=to-register]");
    await seen(driver, "[data-testid=register]");
    await type(driver, "[data-testid=register-invite]", "good01");
    await within(
      10000,
      "the invite check",
      async () => (await textOf(driver, "[data-testid=invite-state]")) === "邀请码有效",
    );
    await shot(driver, "registration");
    await click(driver, await byText(driver, "立即登录", "[data-testid=register] button"));
    await seen(driver, "[data-testid=signin-account]");
  });

  await check("sign-in with remember lands on the workbench with the level in the title bar", async () => {
    assert.equal(await driver.exec("return document.querySelector('[data-testid=signin-remember]').checked"), true);
    await submitSignIn(driver);
    // The bound main bot's direct message is known: the workbench opens on it.
    await within(
      20000,
      "the workbench",
      async () => (await textOf(driver, "[data-testid=workbench-title]")) === "Ostrel",
    );
    await within(10000, "the level", async () =>
      /^Ostrel · LV\d+ · /.test((await textOf(driver, "[data-testid=titlebar-level]")) ?? ""),
    );
    await shot(driver, "landing");
    const peers = await within(10000, "the register frame", async () => {
      const p = (await control("GET", "/__control/peers")).peers.filter((x) => x.user_id === "100001");
      return p.length ? p : null;
    });
    assert.deepEqual(
      peers.map((p) => p.machine_hash),
      [run.deviceId],
    );
  });

  await check("the remembered sign-in: the record without the password, the password in the keyring only", async () => {
    if (!keyring) return console.log("     (no private keyring: run through scripts/run-tests for this check)");
    const record = await within(
      10000,
      "credentials.json",
      () =>
        existsSync(join(config, "credentials.json")) &&
        JSON.parse(readFileSync(join(config, "credentials.json"), "utf8")),
    );
    assert.deepEqual(record, { username: "100001", remember: true });
    assert.equal(statSync(join(config, "credentials.json")).mode & 0o777, 0o600);
    await rememberedPassword("100001", DEMO_USER.password);
    const out = execFileSync(credMcp, [], {
      input:
        JSON.stringify({
          id: 1,
          jsonrpc: "2.0",
          method: "tools/call",
          params: { name: "credential_list", arguments: {} },
        }) + "\n",
      env: { ...process.env, HOME: join(home, "home") },
      encoding: "utf8",
    });
    assert.ok(out.includes('"result"'), out);
    assert.ok(!out.includes("100001") && !out.includes(DEMO_USER.password), out);
  });

  await check("the bound bot's entry in bot-identity.json, 0600", async () => {
    const file = join(config, "bot-identity.json");
    // Sign-in also links the main bot's DM into the same entry.
    const identity = await within(
      15000,
      "bot-identity.json",
      () =>
        existsSync(file) &&
        JSON.parse(readFileSync(file, "utf8")).ostrel?.dm_linked &&
        JSON.parse(readFileSync(file, "utf8")).ostrel,
    );
    assert.deepEqual(identity, {
      bot_id: "300000001",
      token: "bt-e2e-ostrel",
      api_url: companion,
      dm_id: "30000000199100001",
      dm_linked: true,
    });
    assert.equal(statSync(file).mode & 0o777, 0o600);
  });

  await run.cleanup({ keep: true });
  // The second start runs under a window manager: the frame must look the same there.
  run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env, windowManager: "openbox" });
  const again = run.driver;
  await check("after a restart the form is prefilled; a new device is asked for a code", async () => {
    await seen(again, "[data-testid=signin-account]");
    await assertNoBand(again, run.display, "window-sign-in-with-wm");
    await within(
      10000,
      "the prefilled account",
      async () =>
        (await again.exec("return document.querySelector('[data-testid=signin-account]').value")) === "100001",
    );
    if (keyring) {
      // The form shows that a password is kept; neither it nor a script in the page holds it.
      await seen(again, "[data-testid=signin-kept]");
      assert.equal(await again.exec("return document.querySelector('[data-testid=signin-password]').value"), "");
      const { value: probe } = await again.call(
        "const out = [];" +
          "for (const [cmd, args] of [['signin_secret_get', { account: '100001' }], ['signin_secret_kept', { account: '100001' }]])" +
          "  out.push(await shell.invoke(cmd, args).then((v) => JSON.stringify(v), (e) => 'refused ' + JSON.stringify(e)));" +
          "return out;",
      );
      assert.ok(!JSON.stringify(probe).includes(DEMO_USER.password), JSON.stringify(probe));
      assert.ok(probe[0].startsWith("refused"), probe[0]);
      assert.equal(probe[1], "true");
    }
    // Select all and delete, as a user would (Ctrl+A, release, Backspace).
    await type(again, "[data-testid=signin-account]", "\uE009a\uE000\uE003");
    await type(again, "[data-testid=signin-password]", "\uE009a\uE000\uE003");
    await type(again, "[data-testid=signin-account]", "100002");
    await type(again, "[data-testid=signin-password]", "newdev-pass");
    await click(again, "[data-testid=signin-submit]");
    await seen(again, "[data-testid=device-verify]");
    await shot(again, "verification");
  });

  await check("after a restart the kept password signs in; the page never held it", async () => {
    if (!keyring) return console.log("     (no private keyring: run through scripts/run-tests for this check)");
    await click(again, await byText(again, "返回登录", "[data-testid=device-verify] button"));
    await gone(again, "[data-testid=device-verify]");
    await type(again, "[data-testid=signin-account]", "\uE009a\uE000\uE003");
    await type(again, "[data-testid=signin-password]", "\uE009a\uE000\uE003");
    await type(again, "[data-testid=signin-account]", "100001");
    await seen(again, "[data-testid=signin-kept]");
    await shot(again, "sign-in-kept");
    await click(again, "[data-testid=signin-submit]");
    await within(
      30000,
      "the workbench",
      async () => (await textOf(again, "[data-testid=workbench-title]")) === "Ostrel",
    );
    // Still kept, for the next start.
    await rememberedPassword("100001", DEMO_USER.password);
  });
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  standin.kill("SIGTERM");
  provider.stop();
  rmSync(state, { recursive: true, force: true });
}
