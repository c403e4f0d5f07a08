// End to end: the account and bot sections of the settings dialog in the real program under
// Xvfb, driven through WebKitWebDriver like a user who has signed in with "remember",
// against the companion stand-in, the stand-in daemon and a fake model provider on
// loopback. Screenshots go under <build>/page-screens/account-e2e-*.png.
//   node account_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { filesUnder, startCompanion, startProgram, within, startModel } from "./harness.mjs";
import {
  type,
  seen,
  gone,
  textOf,
  checkTally,
  clickUncovered,
  find,
  mark,
  onFirstChannel,
  openSettingsSection,
  runFailed,
  toastSeen,
  toastsShown,
  watchToasts,
  wipe,
} from "./page_steps.mjs";
import { deepseekAt, rememberedPassword } from "./signin.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });
const keyring = Boolean(process.env.OSTREL_TEST_SESSION && process.env.DBUS_SESSION_BUS_ADDRESS);

// The model stand-in: it lists one model and answers every chat "OK".
const provider = await startModel(buildDir, ["fake-chat"]);
await provider.rules([{ answer: { content: "OK" } }]);
const providerBase = provider.base;

// The bots fixture on this machine: the account signs in without a phone (the security
// reminder shows), the community's members sit in its identity groups, and the main bot
// is bound to this device's `ostrel`.
const PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const fixture = JSON.parse(
  readFileSync(join(here, "..", "..", "stand-ins", "pindle", "fixtures", "bots.json"), "utf8"),
);
function seedFor(machine) {
  const seed = JSON.parse(JSON.stringify(fixture).replaceAll("m1_ostrelai", machine));
  const alice = seed.users.find((u) => u.id === "200001");
  delete alice.phone;
  // Past the last level: the title-bar colours are unlocked.
  alice.exp = 9999999;
  const community = seed.communities[0];
  community.identity_groups = [
    { id: "g-ops", name: "运维", color: "#3ba55d", sort_order: 1 },
    { id: "g-dev", name: "开发", color: "#5865f2", sort_order: 2 },
    { id: "g-ads", name: "市场", color: "#faa61a", sort_order: 3 },
  ];
  community.members = [
    { id: "200003", identity_group_id: "g-dev" },
    { id: "295002", identity_group_id: "g-ops" },
    { id: "200004", identity_group_id: "g-ops" },
    "300000001",
  ];
  // A template avatar the window can draw (the stand-in serves no avatar files).
  seed.bot_templates[0].avatar_path = PNG;
  // The ops package under one of the category ids the supervisor table knows.
  seed.supervisor_packages.yunyingzongguan = seed.supervisor_packages.ops;
  delete seed.supervisor_packages.ops;
  // The logistics staff answers as the service account of the same name.
  seed.staff[0].bot_id = "000031";
  seed.providers = [deepseekAt(providerBase)];
  return seed;
}
const {
  state,
  url: companion,
  control,
  process: standin,
} = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-account-pindle-");

// A toast over the element would take the click, as it would a user's: wait for it to go.
const click = (d, css) => clickUncovered(d, css);
const clear = wipe;
const texts = (d, css) =>
  d.exec("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())", [css]);
const clickText = async (d, scope, label, css = "button", options = {}) =>
  click(d, await mark(d, scope, css, label, options));
// The dialog whose head reads `title`.
let modals = 0;
const modal = async (d, title) => {
  const css = await mark(d, "body", ".modal-title", title, { enabled: false });
  const id = `modal${++modals}`;
  await d.exec(
    "document.querySelector(arguments[0]).closest('.modal').setAttribute('data-e2e', arguments[1]); return true",
    [css, id],
  );
  return `[data-e2e="${id}"]`;
};
async function confirmYes(d) {
  await seen(d, "[data-testid=confirm]");
  await click(d, "[data-testid=confirm] .confirm-buttons button:last-child");
  await gone(d, "[data-testid=confirm]", 10000);
}
// WebKitGTK's automation reports the release of a right-button press as a left-button
// release, so a pointer right click also clicks the element (a bot card then opens its detail
// dialog under the menu). The right button is pressed and released here as the engine reports
// a real one: mousedown, contextmenu, mouseup, no click.
async function rightClick(d, css) {
  await find(d, css);
  await d.exec(
    `const e = document.querySelector(arguments[0]);
    e.scrollIntoView({ block: "center" });
    const r = e.getBoundingClientRect();
    const at = { bubbles: true, cancelable: true, composed: true, view: window, button: 2, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 };
    e.dispatchEvent(new MouseEvent("mousedown", { ...at, buttons: 2 }));
    e.dispatchEvent(new MouseEvent("contextmenu", { ...at, buttons: 2 }));
    e.dispatchEvent(new MouseEvent("mouseup", { ...at, buttons: 0 }));
    return true;`,
    [css],
  );
}
async function shot(d, name) {
  await d
    .exec(
      "for (const b of document.querySelectorAll('[data-testid=toast] button[aria-label=关闭]')) b.click(); return true",
    )
    .catch(() => undefined);
  await d.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const png = await d.send("GET", d.s("/screenshot"));
  writeFileSync(join(shots, `account-e2e-${name}.png`), Buffer.from(png, "base64"));
}
const rows = async (table) => (await control("GET", `/__control/rows/${table}`)).rows;
const requests = async (method, prefix) =>
  (await control("GET", "/__control/log")).requests.filter((r) => r.method === method && r.path.startsWith(prefix));
const codeFor = async (target) =>
  within(
    10000,
    `a code for ${target}`,
    async () => (await control("GET", "/__control/codes")).codes.filter((c) => c.target === target).at(-1)?.code,
  );
// Signs in at the stand-in as a program on another machine would, so the account has a
// second login device.
async function signInElsewhere(account, password) {
  const r = await fetch(companion + "/api/auth/login", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      login_type: "id",
      account,
      password,
      machine_hash: "elsewhere-pc",
      device_name: "Other PC",
      device_os: "Windows 11",
    }),
  });
  return { status: r.status, body: await r.json().catch(() => null) };
}
const clipboard = (display) =>
  execFileSync("xclip", ["-selection", "clipboard", "-o"], {
    env: { ...process.env, DISPLAY: display },
    encoding: "utf8",
  });
let run;
const tally = checkTally({
  onFail: async (n) => {
    const page = await run?.driver?.exec("return document.body.innerText.slice(0, 400)").catch(() => "");
    console.log(`     the page shows: ${JSON.stringify(page)}`);
    if (run?.driver) await shot(run.driver, `FAILED-${n}`).catch(() => undefined);
    // A dialog left open by a failed step must not block the next ones.
    await run?.driver
      ?.exec(
        "for (const b of document.querySelectorAll('.modal button[aria-label=关闭], [data-testid=confirm] .confirm-buttons button:first-child')) b.click(); return true",
      )
      .catch(() => undefined);
  },
});
const { check } = tally;

const home = mkdtempSync(join(tmpdir(), "ostrel-account-e2e-"));
const data = join(home, "home", ".ostrelai");
run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: { PINDLE_API: companion } });
const d = run.driver;
let machine = "unknown";
const openSettings = (section) => openSettingsSection(d, section);
const card = async (scope, name) => mark(d, scope, "[data-testid=bot-card]", name, { enabled: false, contains: true });
const localGroup = () =>
  mark(d, "[data-testid=bots-section]", "[data-testid=device-group]", "本机", { enabled: false, contains: true });

try {
  await check("first run, then sign-in with 记住 as alice: the main bot is this device's", async () => {
    await seen(d, "[data-testid=firstrun]");
    machine = (await d.call("return await shell.invoke('get_device_identity')")).value.id;
    await control("POST", "/__control/reset", { seed: seedFor(machine) });
    await seen(d, "[data-testid=firstrun-provider] option");
    await type(d, "[data-testid=firstrun-key]", "sk-account-e2e-key");
    await click(d, "[data-testid=firstrun-save]");
    await within(
      120000,
      "the sign-in screen",
      () => d.exec("return !!document.querySelector('[data-testid=signin-account]')"),
      250,
    );
    await type(d, "[data-testid=signin-account]", "200001");
    await type(d, "[data-testid=signin-password]", "alice-pass");
    const remember = await d.exec("return document.querySelector('[data-testid=signin-remember]').checked");
    if (remember !== keyring) await click(d, "[data-testid=signin-remember]");
    await click(d, "[data-testid=signin-submit]");
    await gone(d, "[data-testid=signin]", 60000);
    await seen(d, "[data-testid=operation-bar]");
    await within(60000, "the main bot in bot-identity.json", () => {
      const f = join(data, "bot-identity.json");
      return existsSync(f) && JSON.parse(readFileSync(f, "utf8"))?.ostrel?.bot_id === "300000001";
    });
  });

  await check(
    "the member column: owner first, groups in order, 未分组 last, presence dots, search, a click mentions",
    async () => {
      await onFirstChannel(d);
      await seen(d, "[data-testid=member-list] [data-testid=member-row]", 60000);
      await within(
        20000,
        "every member",
        async () =>
          (await d.exec(
            "return document.querySelectorAll('[data-testid=member-list] [data-testid=member-row]').length",
          )) === 5,
      );
      const names = await texts(d, "[data-testid=member-list] [data-testid=member-row] .member-name");
      assert.equal(names[0], "alice", names.join(" | "));
      const groups = await texts(d, "[data-testid=member-list] .member-group-title");
      assert.deepEqual(groups, ["运维", "开发", "— 未分组 —"], groups.join(" | "));
      // The signed-in owner is online: a green dot; the others grey.
      const dots = await d.exec(
        "return [...document.querySelectorAll('[data-testid=member-list] [data-testid=member-row]')].map((r) => { const dot = r.querySelector('[data-testid=presence-dot]'); const s = dot && getComputedStyle(dot); return dot ? [dot.dataset.status, s.backgroundColor, s.position, s.width] : null; })",
      );
      assert.deepEqual(dots[0], ["online", "rgb(35, 165, 90)", "absolute", "10px"], JSON.stringify(dots));
      for (const dot of dots.slice(1))
        assert.ok(dot && (dot[1] !== "rgb(35, 165, 90)") === (dot[0] !== "online"), JSON.stringify(dots));
      await shot(d, "members");
      await type(d, "[data-testid=member-list] .member-search input", "erin");
      await within(
        10000,
        "the search",
        async () =>
          JSON.stringify(await texts(d, "[data-testid=member-list] [data-testid=member-row] .member-name")) ===
          '["erin"]',
      );
      await click(d, "[data-testid=member-list] [data-testid=member-row]");
      await within(10000, "the mention in the composer", async () =>
        (await textOf(d, "[data-testid=editor]"))?.includes("@erin"),
      );
      await clear(d, "[data-testid=member-list] .member-search input");
    },
  );

  await check("a bot DM shows 资料卡 with 所在电脑", async () => {
    await click(d, "[data-testid=op-messages]");
    await seen(d, "[data-testid=dm-row]");
    // The main bot's DM opens on the workbench; a second local bot's in the messages place.
    const dm = await mark(d, "[data-testid=dm-list]", "[data-testid=dm-row]", "Helper", {
      enabled: false,
      contains: true,
    });
    await click(d, dm);
    await seen(d, "[data-testid=profile-card]");
    await within(20000, "所在电脑", async () => (await textOf(d, "[data-testid=profile-card]"))?.includes("所在电脑"));
    await shot(d, "bot-profile-card");
  });

  await check("个人资料: name, 忙碌, a template avatar, 保存更改 → 保存成功 ✓, the status dot red", async () => {
    await openSettings("profile");
    const name = "[data-testid=profile-section] .field-group:first-child input";
    await clear(d, name);
    await type(d, name, "alice2");
    await clickText(d, "[data-testid=profile-section]", "忙碌");
    await clickText(d, "[data-testid=profile-section]", "更换头像");
    const picker = await modal(d, "更换头像");
    await seen(d, `${picker} .avatar-grid-item`);
    await click(d, `${picker} .avatar-grid-item`);
    await clickText(d, picker, "确定");
    await clickText(d, "[data-testid=profile-section]", "保存更改");
    await within(
      20000,
      "保存成功 ✓",
      async () => (await textOf(d, "[data-testid=profile-section] .msg-ok")) === "保存成功 ✓",
    );
    const me = (await rows("users")).find((u) => u.id === "200001");
    assert.equal(me.username, "alice2");
    assert.equal(me.status, "busy");
    assert.ok(me.avatar, "an avatar at the stand-in");
    const dot = await d.exec(
      "const e = document.querySelector('[data-testid=user-settings] .status-dot'); return e && getComputedStyle(e).backgroundColor",
    );
    assert.equal(dot, "rgb(242, 63, 66)");
    await shot(d, "profile");
  });

  await check("账号设备: the reminder, 绑定手机 with the control's code", async () => {
    await openSettings("account");
    await seen(d, "[data-testid=security-reminder]");
    await clickText(d, "[data-testid=security-reminder]", "立即设置");
    await gone(d, "[data-testid=security-reminder]", 10000);
    const phoneRow = await mark(d, "[data-testid=account-section]", ".sec-row", "绑定手机", {
      enabled: false,
      contains: true,
    });
    await click(d, `${phoneRow} button`);
    const bind = await modal(d, "绑定手机");
    await type(d, `${bind} input[type=tel]`, "1390000009");
    const send = await mark(d, bind, "button", "获取验证码", { enabled: false });
    assert.equal(
      await d.exec("return document.querySelector(arguments[0]).disabled", [send]),
      true,
      "ten digits keep 获取验证码 off",
    );
    await type(d, `${bind} input[type=tel]`, "9");
    await within(
      5000,
      "获取验证码 on",
      async () => !(await d.exec("return document.querySelector(arguments[0]).disabled", [send])),
    );
    await click(d, send);
    await within(10000, "the countdown", async () => /^\d+s$/.test((await textOf(d, send))?.trim() ?? ""));
    assert.equal((await textOf(d, send)).trim(), "60s");
    const code = await codeFor("13900000099");
    await type(d, `${bind} input[placeholder="6位验证码"]`, code);
    await clickText(d, bind, "绑定");
    await within(20000, "已绑定", async () => (await textOf(d, `${phoneRow} .sec-row-desc`)) === "已绑定: 13900000099");
    await shot(d, "account-phone");
  });

  await check("修改密码: a run of digits is refused with no request; a valid one changes it", async () => {
    const before = (await requests("PUT", "/api/users/200001/password")).length;
    await clickText(d, "[data-testid=account-section]", "修改密码");
    const dlg = await modal(d, "修改密码");
    await clickText(d, dlg, "原密码修改");
    const pw = `${dlg} input[type=password]`;
    const fields = async () => d.exec("return [...document.querySelectorAll(arguments[0])].map((_, i) => i)", [pw]);
    assert.equal((await fields()).length, 3);
    await d.exec(
      "document.querySelectorAll(arguments[0]).forEach((f, i) => f.setAttribute('data-pw', String(i))); return true",
      [pw],
    );
    await type(d, `${dlg} [data-pw="0"]`, "alice-pass");
    await type(d, `${dlg} [data-pw="1"]`, "123456");
    await type(d, `${dlg} [data-pw="2"]`, "123456");
    await clickText(d, dlg, "确认修改");
    await within(10000, "the rule", async () => (await textOf(d, `${dlg} .msg-err`))?.includes("密码不能为连续的数字"));
    const after = (await requests("PUT", "/api/users/200001/password")).length;
    assert.equal(after, before, "no request for a refused password");
    for (const i of ["1", "2"]) await clear(d, `${dlg} [data-pw="${i}"]`);
    await type(d, `${dlg} [data-pw="1"]`, "newpass-2468");
    await type(d, `${dlg} [data-pw="2"]`, "newpass-2468");
    await clickText(d, dlg, "确认修改");
    await within(
      20000,
      "修改成功",
      async () => (await textOf(d, "[data-testid=account-section] .msg-ok")) === "修改成功",
    );
    assert.equal(
      (await signInElsewhere("200001", "alice-pass")).status >= 400,
      true,
      "the old password no longer signs in",
    );
    const now = await signInElsewhere("200001", "newpass-2468");
    assert.ok(now.status < 400, JSON.stringify(now));
    if (keyring) {
      await rememberedPassword("200001", "newpass-2468");
    }
  });

  await check("login devices: this one 当前 and not deletable; the other signed out", async () => {
    // Another start of the section reads the devices again, with the one signed in above.
    await openSettings("profile");
    await openSettings("account");
    await within(
      20000,
      "two devices",
      async () => (await d.exec("return document.querySelectorAll('[data-testid=session-card]').length")) >= 2,
    );
    const current = await mark(d, "[data-testid=account-section]", "[data-testid=session-card]", "当前", {
      enabled: false,
      contains: true,
    });
    const deleteOf =
      "return [...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent.trim() === '删除')";
    assert.equal(await d.exec(`${deleteOf}.disabled`, [current]), true);
    await shot(d, "account-devices");
    const other = await mark(d, "[data-testid=account-section]", "[data-testid=session-card]", "Other PC", {
      enabled: false,
      contains: true,
    });
    await clickText(d, other, "删除");
    const dlg = await modal(d, "确认退出设备");
    await clickText(d, dlg, "退出设备");
    await within(
      20000,
      "the other device gone",
      async () => !(await texts(d, "[data-testid=session-card]")).some((t) => t.includes("Other PC")),
    );
  });

  await check("我的机器人: 本机 first, Ostrel without delete, the far device after", async () => {
    await openSettings("bots");
    await within(
      20000,
      "device groups",
      async () => (await d.exec("return document.querySelectorAll('[data-testid=device-group]').length")) >= 2,
    );
    const heads = await texts(d, ".device-head > span:first-child");
    assert.match(heads[0], /^本机 · /, heads.join(" | "));
    assert.ok(heads.includes("Other PC"), heads.join(" | "));
    await shot(d, "bots");
    await click(d, await card(await localGroup(), "Ostrel"));
    await seen(d, "[data-testid=bot-detail]");
    assert.equal(
      await d.exec(
        "return [...document.querySelectorAll('[data-testid=bot-detail] button')].some((b) => b.textContent.trim() === '删除机器人')",
      ),
      false,
    );
    await click(d, ".modal button[aria-label=关闭]");
    await gone(d, "[data-testid=bot-detail]");
  });

  let created = null;
  await check(
    "模板创建机器人: a Chinese-named template as 工人 → 创建并绑定 → listed, bound, IDENTITY.md, bot-identity.json 0600",
    async () => {
      await openSettings("bots");
      await clickText(d, "[data-testid=bots-section]", "模板创建机器人");
      const dlg = await modal(d, "点击头像选择模板");
      await seen(d, `${dlg} [data-testid=template]`);
      await click(d, `${dlg} [data-testid=template]`);
      // The pointer rests on the template: its introduction opens over the form; close it.
      if (await d.exec("return !!document.querySelector('[role=tooltip] button[aria-label=关闭介绍]')"))
        await click(d, "[role=tooltip] button[aria-label=关闭介绍]");
      await gone(d, "[role=tooltip]", 10000).catch(() => undefined);
      const alias = await within(
        10000,
        "the pinyin id",
        async () =>
          (await d.exec("return document.querySelector(arguments[0] + ' input[placeholder^=\"如：\"]').value", [
            dlg,
          ])) || null,
      );
      assert.match(alias, /^[a-z0-9_]+$/, alias);
      await clickText(d, dlg, "工人", "button", { contains: true });
      await shot(d, "bots-template");
      await clickText(d, dlg, "创建并绑定");
      await toastSeen(d, "知识库暂未安装", 180000).catch(() => undefined);
      await within(
        180000,
        "the dialog to close",
        async () =>
          !(await d.exec(
            "return [...document.querySelectorAll('.modal-title')].some((t) => t.textContent === '点击头像选择模板')",
          )),
        500,
      );
      const name = "客服小助手";
      await within(30000, "the new bot in the list", async () =>
        (await texts(d, "[data-testid=bot-card] .card-name")).some((t) => t.startsWith(name)),
      );
      const bot = (await rows("bots")).filter((b) => b.name === name).at(-1);
      assert.ok(bot, "the stand-in holds the bot");
      const binding = (await rows("bindings")).find((b) => b.bot_id === bot.id);
      assert.equal(binding?.agent_id, `harrowen/${alias}`);
      const identity = join(data, "config", "agents", alias, "workspace", "IDENTITY.md");
      const found = filesUnder(data).find((f) => f.endsWith(`/agents/${alias}/workspace/IDENTITY.md`)) ?? identity;
      assert.ok(readFileSync(found, "utf8").includes(name), "IDENTITY.md names it");
      const ids = join(data, "bot-identity.json");
      assert.equal(statSync(ids).mode & 0o777, 0o600);
      assert.equal(JSON.parse(readFileSync(ids, "utf8"))[alias]?.bot_id, bot.id);
      created = { alias, id: bot.id, name };
      await shot(d, "bots-created");
    },
  );

  await check(
    "身份: edit ostrel's IDENTITY.md, refuse to switch away, save it; a key in the text is refused",
    async () => {
      await openSettings("identity");
      await seen(d, "[data-testid=scope-select] option[value=ostrel]", 30000);
      const choose = (alias) =>
        d.exec(
          "const s = document.querySelector('[data-testid=scope-select]'); setTimeout(() => { Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, arguments[0]); s.dispatchEvent(new Event('change', { bubbles: true })); }, 0); return true",
          [alias],
        );
      await choose("ostrel");
      await within(
        20000,
        "ostrel's files",
        async () =>
          (await textOf(d, "[data-testid=section-identity] .mono.muted")) === "ostrel" &&
          (await d.exec("return document.querySelector('[data-testid=identity-text]').value")).length > 0,
      );
      await click(d, "[data-testid=identity-tab-IDENTITY\\.md]").catch(() => undefined);
      const file = filesUnder(data).find((f) => f.endsWith("/agents/ostrel/workspace/IDENTITY.md"));
      assert.ok(file, "ostrel's IDENTITY.md");
      const original = readFileSync(file, "utf8");
      await click(d, "[data-testid=identity-text]");
      await type(d, "[data-testid=identity-text]", "\uE010 - Vibe 沉稳");
      await seen(d, "[data-testid=identity-dirty]");
      assert.ok(created, "a second agent from the template step");
      await choose(created.alias);
      // The confirm box is refused; a driver that already dismissed it has done the same.
      const prompt = await within(5000, "the confirm box", async () => {
        try {
          return await d.send("GET", d.s("/alert/text"));
        } catch {
          return null;
        }
      }).catch(() => null);
      if (prompt) {
        assert.ok(prompt.includes("未保存"), prompt);
        await d.send("POST", d.s("/alert/dismiss"), {});
      }
      await within(
        10000,
        "still ostrel with the edit",
        async () =>
          (await d.exec("return document.querySelector('[data-testid=scope-select]').value")) === "ostrel" &&
          (await d.exec("return document.querySelector('[data-testid=identity-text]').value")).includes("- Vibe 沉稳"),
      );
      await shot(d, "identity-dirty");
      await click(d, "[data-testid=identity-save]");
      await within(20000, "the file written", () => readFileSync(file, "utf8").includes("- Vibe 沉稳"));
      const saved = readFileSync(file, "utf8");
      await type(d, "[data-testid=identity-text]", "\uE010 key sk-" + "x1".repeat(20));
      await click(d, "[data-testid=identity-save]");
      await within(20000, "the secret note", async () =>
        (await textOf(d, "[data-testid=identity-message]"))?.includes("没有写入任何内容"),
      );
      assert.equal(readFileSync(file, "utf8"), saved, "the file unchanged");
      assert.notEqual(saved, original);
      await shot(d, "identity-secret");
    },
  );

  await check(
    "Velmora中枢: a WeCom save ends in 保存失败 and the not-available text; an official account's URL, token and key, 复制",
    async () => {
      await openSettings("velmorahub");
      await click(d, "[data-testid=wecom-add]");
      await type(d, "[data-testid=wecom-accountId]", "sales");
      await type(d, "[data-testid=wecom-name]", "销售客服");
      await type(d, "[data-testid=wecom-botId]", "wb-1");
      await type(d, "[data-testid=wecom-secret]", "wecom-secret-5c1e");
      await within(20000, "the bots to pick", () =>
        d.exec("return document.querySelectorAll('[data-testid=wecom-bot] option').length > 1"),
      );
      await d.exec(
        "const s = document.querySelector('[data-testid=wecom-bot]'); Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, '300000001'); s.dispatchEvent(new Event('change', { bubbles: true })); return true",
      );
      await click(d, "[data-testid=wecom-save]");
      await toastSeen(d, "保存失败：");
      const text = (await toastsShown(d)).find((t) => t.startsWith("保存失败："));
      assert.ok(!text.includes("wecom-secret-5c1e"), text);
      await shot(d, "hub-wecom");
      await clickText(d, "[data-testid=wecom-form]", "取消");
      await click(d, "[data-testid=mp-add]");
      await type(d, "[data-testid=mp-name]", "OstrelAI");
      await type(d, "[data-testid=mp-appid]", "wx0123456789abcdef");
      await type(d, "[data-testid=mp-appSecret]", "mp-secret-9d2f");
      await within(20000, "the bots to pick", () =>
        d.exec("return document.querySelectorAll('[data-testid=mp-bot] option').length > 1"),
      );
      await d.exec(
        "const s = document.querySelector('[data-testid=mp-bot]'); Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, '300000001'); s.dispatchEvent(new Event('change', { bubbles: true })); return true",
      );
      await click(d, "[data-testid=mp-save]");
      await seen(d, "[data-testid=mp-done]", 30000);
      const url = (await textOf(d, "[data-testid=mp-done-url]")).trim();
      assert.match(url, /^https?:\/\//, url);
      assert.ok((await textOf(d, "[data-testid=mp-done-token]")).trim().length > 0);
      assert.ok((await textOf(d, "[data-testid=mp-done-aes]")).trim().length > 0);
      await shot(d, "hub-official-account");
      await click(d, "[data-testid=copy-done-url]");
      await within(10000, "the URL on the clipboard", () => clipboard(run.display) === url);
      assert.equal(await d.exec("return document.documentElement.outerHTML.includes('mp-secret-9d2f')"), false);
      await clickText(d, "[data-testid=mp-done]", "完成");
    },
  );

  await check("外观 at 大宗师: 金 turns the title bar gold, 恢复默认 clears it", async () => {
    await within(20000, "the title", async () => (await textOf(d, "[data-testid=titlebar-level]"))?.includes("大宗师"));
    await openSettings("appearance");
    assert.equal((await textOf(d, "[data-testid=titlebar-colors] .chip")).trim(), "大宗师");
    await click(d, "[data-testid='swatch-金']");
    const gold = () =>
      d.exec(
        "const p = document.createElement('div'); p.style.color = 'hsl(45, 90%, 55%)'; document.body.append(p); const c = getComputedStyle(p).color; p.remove(); return getComputedStyle(document.querySelector('[data-testid=titlebar]')).backgroundImage.includes(c)",
      );
    await within(10000, "the gold bar", gold);
    await shot(d, "appearance-gold");
    await click(d, "[data-testid=color-reset]");
    await within(10000, "the bar's own colours", async () => !(await gold()));
    assert.equal(
      await d.exec("return localStorage.getItem('pindle-state')?.includes('titleBarColor\":{') ?? false"),
      false,
    );
  });

  await check(
    "自主创建机器人: Bad-Name breaks the alias rule; an alias the daemon has is refused and the bot goes",
    async () => {
      await openSettings("bots");
      await clickText(d, "[data-testid=bots-section]", "自主创建机器人");
      const dlg = await modal(d, "自主创建机器人").catch(() => modal(d, "创建机器人"));
      await type(d, `${dlg} input[placeholder="请输入机器人名称"]`, "手工");
      await type(d, `${dlg} input[placeholder="如：xiaozhushou"]`, "Bad-Name");
      const shown = await d.exec(
        "return document.querySelector(arguments[0] + ' input[placeholder=\"如：xiaozhushou\"]').value",
        [dlg],
      );
      if (shown === "Bad-Name") {
        await clickText(d, dlg, "创建并绑定");
        await seen(d, `${dlg} [data-testid=create-message]`);
      }
      // The field keeps only what the rule admits, or the creation names the rule.
      assert.ok(shown !== "Bad-Name" || (await textOf(d, `${dlg} [data-testid=create-message]`)).length > 0);
      const before = (await rows("bots")).length;
      await clear(d, `${dlg} input[placeholder="如：xiaozhushou"]`);
      await type(d, `${dlg} input[placeholder="如：xiaozhushou"]`, created?.alias ?? "ostrel");
      await clickText(d, dlg, "创建并绑定");
      await seen(d, `${dlg} [data-testid=create-message]`, 120000);
      await shot(d, "bots-manual-refused");
      await within(30000, "the service bot rolled back", async () => (await rows("bots")).length === before);
      await click(d, `${dlg} button[aria-label=关闭]`);
    },
  );

  await check(
    "a refused binding deletes the new bot once and its agent; a retry with that alias succeeds",
    async () => {
      await openSettings("bots");
      await control("POST", "/__control/faults", {
        method: "POST",
        path: "/api/harrowen-agents/bind",
        status: 500,
        body: { error: "bind down" },
        times: 1,
      });
      const deletesBefore = (await requests("DELETE", "/api/user/bots/")).length;
      await clickText(d, "[data-testid=bots-section]", "自主创建机器人");
      const dlg = await modal(d, "自主创建机器人");
      await type(d, `${dlg} input[placeholder="请输入机器人名称"]`, "绑定测试");
      await type(d, `${dlg} input[placeholder="如：xiaozhushou"]`, "bindtest");
      await clickText(d, dlg, "创建并绑定");
      await seen(d, `${dlg} [data-testid=create-message]`, 180000);
      await shot(d, "bots-bind-refused");
      await within(30000, "the bot deleted", async () => !(await rows("bots")).some((b) => b.name === "绑定测试"));
      assert.equal(
        (await requests("DELETE", "/api/user/bots/")).length - deletesBefore,
        1,
        "one DELETE of the new bot",
      );
      await within(60000, "the agent deleted too", async () => {
        const l = await d.call("return await shell.invoke('agents_list')");
        return l.ok && !l.value.some((a) => a.alias === "bindtest");
      });
      await clickText(d, dlg, "创建并绑定");
      await within(
        180000,
        "the retry to finish",
        async () =>
          !(await d.exec(
            "return [...document.querySelectorAll('.modal-title')].some((t) => t.textContent === '自主创建机器人')",
          )),
        500,
      );
      const bot = (await rows("bots")).find((b) => b.name === "绑定测试");
      assert.ok(bot, "the retried bot at the stand-in");
      assert.equal((await rows("bindings")).find((b) => b.bot_id === bot.id)?.agent_id, "harrowen/bindtest");
    },
  );

  await check(
    "总管 with the ops package: only the whitelisted files in the workspace, the slot, the badge",
    async () => {
      await openSettings("bots");
      await clickText(d, "[data-testid=bots-section]", "自主创建机器人");
      const dlg = await modal(d, "自主创建机器人");
      await watchToasts(d);
      await clickText(d, dlg, "拆解任务", "button", { contains: true });
      await seen(d, `${dlg} [data-testid=category-select] option[value=yunyingzongguan]`, 30000);
      await d.exec(
        "const s = document.querySelector(arguments[0]); Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, 'yunyingzongguan'); s.dispatchEvent(new Event('change', { bubbles: true })); return true",
        [`${dlg} [data-testid=category-select]`],
      );
      await type(d, `${dlg} input[placeholder="请输入机器人名称"]`, "运维头");
      await type(d, `${dlg} input[placeholder="如：xiaozhushou"]`, "opsboss");
      await clickText(d, dlg, "创建并绑定");
      await within(
        180000,
        "the creation to finish",
        async () =>
          !(await d.exec(
            "return [...document.querySelectorAll('.modal-title')].some((t) => t.textContent === '自主创建机器人')",
          )),
        500,
      );
      const workspace = dirname(
        filesUnder(data).find((f) => f.endsWith("/agents/opsboss/workspace/IDENTITY.md")) ?? "",
      );
      assert.ok(workspace.endsWith("/workspace"), "the new agent's workspace");
      assert.ok(existsSync(join(workspace, "AGENTS.md")), "AGENTS.md from the package");
      assert.equal(existsSync(join(workspace, "evil.sh")), false, "no script from the package");
      const tableFile = await within(20000, "supervisors.json", () =>
        filesUnder(data).find((f) => f.endsWith("/supervisors.json")),
      ).catch(async (e) => {
        throw new Error(`${e.message}; toasts: ${JSON.stringify(await toastsShown(d))}`);
      });
      const table = JSON.parse(readFileSync(tableFile, "utf8"));
      assert.ok(
        table.slots.some((slot) => slot.alias === "opsboss"),
        JSON.stringify(table),
      );
      await within(20000, "the badge", async () =>
        (await texts(d, "[data-testid=bot-card] .card-name")).some((t) => t.startsWith("运维头") && t.includes("总管")),
      );
      await shot(d, "bots-supervisor");
    },
  );

  await check("detail: rename with Enter, copy the whole token, 重置Token", async () => {
    await openSettings("bots");
    assert.ok(created, "a bot from the template step");
    await click(d, await card("[data-testid=bots-section]", created.name));
    await seen(d, "[data-testid=bot-detail]");
    const nameField = "[data-testid=bot-detail] input[aria-label=机器人名称]";
    await clear(d, nameField);
    await type(d, nameField, "小助手二号\uE007");
    await within(
      20000,
      "renamed at the stand-in",
      async () => (await rows("bots")).find((b) => b.id === created.id)?.name === "小助手二号",
    );
    created.name = "小助手二号";
    const masked = await textOf(d, "[data-testid=bot-token]");
    assert.match(masked, /^.{4}….{4}$|^\*\*\*\*$/, masked);
    const tokenOf = () => JSON.parse(readFileSync(join(data, "bot-identity.json"), "utf8"))[created.alias]?.token;
    const before = tokenOf();
    // The second 复制 of the table is the token's.
    await d.exec(
      "const all = [...document.querySelectorAll('[data-testid=bot-detail] .kv button')]; all.at(-1).setAttribute('data-e2e', 'token-copy'); return true",
    );
    await click(d, "[data-e2e=token-copy]");
    await within(10000, "the whole token on the clipboard", () => clipboard(run.display) === before);
    await clickText(d, "[data-testid=bot-detail]", "重置Token");
    const reset = await modal(d, "重置 Token");
    await clickText(d, reset, "确定重置");
    await within(20000, "a new token in bot-identity.json", () => tokenOf() && tokenOf() !== before);
    await within(10000, "the new mask", async () => (await textOf(d, "[data-testid=bot-token]")) !== masked);
    await shot(d, "bots-detail");
  });

  await check("AI 权限 → 需审批: supervised in the daemon's config; 立即重启并生效", async () => {
    await clickText(d, "[data-testid=bot-detail]", "AI 权限");
    await seen(d, "[data-testid=bot-risk-dialog] input[type=radio]", 30000);
    const level = await mark(d, "[data-testid=bot-risk-dialog]", "label.radio-card", "需审批", {
      enabled: false,
      contains: true,
    });
    await click(d, `${level} input`);
    const config = () =>
      readFileSync(
        filesUnder(data).find((f) => f.endsWith("/config.toml")),
        "utf8",
      );
    await within(30000, "supervised in config.toml", () => /level\s*=\s*"supervised"/.test(config()));
    await seen(d, "[data-testid=risk-pending]", 30000);
    await shot(d, "bots-risk");
    await clickText(d, "[data-testid=risk-pending]", "立即重启并生效");
    await toastSeen(d, "已保存并重启，已生效", 180000);
    await click(d, "[data-testid=bot-risk-dialog] button[aria-label=关闭]");
    await gone(d, "[data-testid=bot-risk-dialog]");
  });

  await check("the bot menu at the bottom-right corner stays inside; 切换模型 → 确定 → 立即重启", async () => {
    // A second model to switch to.
    const made = await d.call(
      "return await shell.invoke('provider_create', { kind: 'deepseek', alias: 'second', input: { model: 'deepseek-reasoner', baseUrl: arguments[0], apiKey: 'sk-account-second-key' } })",
      [providerBase],
    );
    assert.ok(made.ok, JSON.stringify(made));
    if (await d.exec("return !!document.querySelector('[data-testid=bot-detail]')"))
      await click(d, ".modal button[aria-label=关闭]");
    await gone(d, "[data-testid=bot-detail]");
    const target = await card(await localGroup(), created?.name ?? "Ostrel");
    // The menu asked for at the window's bottom-right corner (a card is rarely there).
    await d.exec(
      "const e = document.querySelector(arguments[0]); e.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: innerWidth - 2, clientY: innerHeight - 2 })); return true",
      [target],
    );
    await seen(d, "[data-testid=bot-menu]");
    const inside = await d.exec(
      "const r = document.querySelector('[data-testid=bot-menu]').getBoundingClientRect(); return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight",
    );
    assert.equal(inside, true);
    await shot(d, "bots-menu");
    await clickText(d, "[data-testid=bot-menu]", "切换模型");
    await seen(d, "[data-testid=switch-model]");
    await clickText(d, "[data-testid=switch-model]", "选择模型");
    const option = await mark(d, "[data-testid=switch-model]", "[role=option]", "deepseek-reasoner", {
      enabled: false,
      contains: true,
    });
    await click(d, option);
    await clickText(d, "[data-testid=switch-model]", "确定");
    await within(60000, "the new provider in config.toml", () => {
      const text = readFileSync(
        filesUnder(data).find((f) => f.endsWith("/config.toml")),
        "utf8",
      );
      const section = text.split(/^\[/m).find((s) => s.startsWith(`agents.${created?.alias ?? "ostrel"}]`)) ?? "";
      return /model_provider\s*=\s*"deepseek\.second"/.test(section);
    });
    await clickText(d, "[data-testid=switch-model]", "↻ 立即重启");
    await toastSeen(d, "已重启 AI 运行时", 180000);
    await click(d, ".modal button[aria-label=关闭]").catch(() => undefined);
  });

  await check("恢复初始化 shows its failure; 发送私信 selects the DM and closes settings", async () => {
    await openSettings("bots");
    await rightClick(d, await card(await localGroup(), "Ostrel"));
    await seen(d, "[data-testid=bot-menu]");
    // A right click opens the menu only, not the bot's detail behind it.
    assert.equal(await d.exec("return !!document.querySelector('[data-testid=bot-detail]')"), false);
    await clickText(d, "[data-testid=bot-menu]", "恢复初始化");
    await toastSeen(d, "恢复初始化失败：");
    // A click on an empty spot of the section (its top-left corner, inside the dialog)
    // closes the menu, as it would for a user.
    if (await d.exec("return !!document.querySelector('[data-testid=bot-menu]')")) {
      const spot = await d.exec(
        "const r = document.querySelector('[data-testid=bots-section]').getBoundingClientRect(); return { x: Math.round(r.left + 4), y: Math.round(r.top + 4) };",
      );
      await d.send("POST", d.s("/actions"), {
        actions: [
          {
            type: "pointer",
            id: "mouse",
            parameters: { pointerType: "mouse" },
            actions: [
              { type: "pointerMove", origin: "viewport", x: spot.x, y: spot.y },
              { type: "pointerDown", button: 0 },
              { type: "pointerUp", button: 0 },
            ],
          },
        ],
      });
      await d.send("DELETE", d.s("/actions")).catch(() => undefined);
    }
    await gone(d, "[data-testid=bot-menu]", 10000);
    await rightClick(d, await card(await localGroup(), "Ostrel"));
    await clickText(d, "[data-testid=bot-menu]", "发送私信");
    await gone(d, "[data-testid=user-settings]");
    await within(20000, "the bot's DM", async () =>
      (await textOf(d, "[data-testid=channel-header]"))?.includes("Ostrel"),
    );
  });

  await check("mode 1 delete: the template bot and its agent are gone at the stand-in and the daemon", async () => {
    assert.ok(created, "a bot from the template step");
    await openSettings("bots");
    await click(d, await card("[data-testid=bots-section]", created.name));
    await clickText(d, "[data-testid=bot-detail]", "删除机器人");
    await seen(d, "[data-testid=delete-bot]");
    await shot(d, "bots-delete");
    const mode1 = await mark(d, "[data-testid=delete-bot]", "label.radio-card", "删除Ostrel机器人及绑定的 Agent", {
      enabled: false,
      contains: true,
    });
    assert.ok((await textOf(d, mode1)).includes(created.alias));
    await click(d, `${mode1} input`);
    await clickText(d, "[data-testid=delete-bot]", "确定删除");
    await within(
      60000,
      "the bot gone at the stand-in",
      async () => !(await rows("bots")).some((b) => b.id === created.id),
    );
    await within(60000, "the agent gone at the daemon", async () => {
      const l = await d.call("return await shell.invoke('agents_list')");
      return l.ok && !l.value.some((a) => a.alias === created.alias);
    });
  });

  await check("friends: 拉黑 → 黑名单 → 取消拉黑; 解除好友 at the stand-in; 发送私信 opens the DM", async () => {
    await openSettings("friends");
    await within(
      20000,
      "the friends",
      async () => (await texts(d, "[data-testid=friends-section] .card-name")).length === 3,
    );
    await shot(d, "friends");
    const frank = await mark(d, "[data-testid=friends-section]", ".card", "frank", { enabled: false, contains: true });
    await rightClick(d, frank);
    await clickText(d, ".context-menu", "拉黑", ".menu-item");
    await clickText(d, "[data-testid=friends-section] .tabs", "黑名单 · 1");
    const blocked = await mark(d, "[data-testid=friends-section]", ".card", "frank", {
      enabled: false,
      contains: true,
    });
    await rightClick(d, blocked);
    await clickText(d, ".context-menu", "取消拉黑", ".menu-item");
    await within(20000, "the block list empty", async () =>
      (await texts(d, "[data-testid=friends-section] .tab")).some((t) => t === "黑名单"),
    );
    await clickText(d, "[data-testid=friends-section] .tabs", "好友", "button", { contains: true });
    const erin = await mark(d, "[data-testid=friends-section]", ".card", "erin", { enabled: false, contains: true });
    await rightClick(d, erin);
    await clickText(d, ".context-menu", "解除好友", ".menu-item");
    await within(
      20000,
      "unfriended at the stand-in",
      async () => !(await rows("friends")).some((f) => f.user_id === "200001" && f.friend_id === "200003"),
    );
    const dave = await mark(d, "[data-testid=friends-section]", ".card", "dave", { enabled: false, contains: true });
    await rightClick(d, dave);
    await clickText(d, ".context-menu", "发送私信", ".menu-item");
    await gone(d, "[data-testid=user-settings]");
    // The main bot's DM above left the workbench in front: the messages place shows the DM.
    if (await d.exec("return !!document.querySelector('[data-testid=workbench]')"))
      await click(d, "[data-testid=op-messages]");
    await within(20000, "dave's DM", async () => (await textOf(d, "[data-testid=channel-header]"))?.includes("dave"));
  });

  await check("咨询客服 twice: one channel, in front", async () => {
    for (let i = 0; i < 2; i++) {
      await openSettings("support");
      await seen(d, "[data-testid=staff-card]");
      if (i === 0) await shot(d, "support");
      const staff = await mark(d, "[data-testid=support-section]", "[data-testid=staff-card]", "物流助手", {
        enabled: false,
        contains: true,
      });
      await rightClick(d, staff);
      await clickText(d, ".context-menu", "咨询客服", ".menu-item");
      await gone(d, "[data-testid=user-settings]");
      if (await d.exec("return !!document.querySelector('[data-testid=workbench]')"))
        await click(d, "[data-testid=op-messages]");
      await within(20000, "the support channel", async () =>
        (await textOf(d, "[data-testid=channel-header]"))?.includes("物流助手"),
      );
    }
    const dms = await texts(d, "[data-testid=dm-row]");
    assert.equal(dms.filter((t) => t.includes("物流助手")).length, 1, dms.join(" | "));
    assert.ok(dms[0].includes("物流助手"), dms.join(" | "));
  });

  await check(
    "注销账号: two confirmations, the sign-in screen; the account and its remembered item are gone",
    async () => {
      await openSettings("account");
      const danger = await mark(d, "[data-testid=account-section]", ".sec-row", "删除所有数据", {
        enabled: false,
        contains: true,
      });
      await click(d, `${danger} button`);
      await seen(d, "[data-testid=confirm]");
      await click(d, "[data-testid=confirm] .confirm-buttons button:last-child");
      await within(10000, "the second confirmation", async () =>
        (await textOf(d, "[data-testid=confirm]"))?.includes("再次确认"),
      );
      await confirmYes(d);
      await seen(d, "[data-testid=signin]", 60000);
      await shot(d, "account-deleted");
      assert.ok((await signInElsewhere("200001", "newpass-2468")).status >= 400, "the account no longer signs in");
      const record = join(data, "credentials.json");
      if (existsSync(record)) assert.deepEqual(JSON.parse(readFileSync(record, "utf8")), {});
      if (keyring) {
        let left = "";
        try {
          left = execFileSync("secret-tool", ["lookup", "service", "ostrelai.signin", "username", "200001"], {
            encoding: "utf8",
          });
        } catch {
          left = "";
        }
        assert.equal(left, "", "the remembered password is gone");
      }
    },
  );
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  standin.kill("SIGTERM");
  provider.stop();
  rmSync(state, { recursive: true, force: true });
}
