// End to end: the community's member column in the real program under Xvfb, driven through
// WebKitWebDriver against the companion stand-in: the first-run card before a key is
// typed, adding a friend to the channel through 增加成员, the member menu's feedback line,
// the 画布 button, the level marks and the column's toggle, and the account and bot
// sections that show who is bound and online.
// Screenshots go under <build>/page-screens/members-e2e-*.png.
//   node members_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startCompanion, startModel, startProgram, within } from "./harness.mjs";
import {
  type,
  seen,
  gone,
  textOf,
  checkTally,
  clickUncovered,
  mark as markText,
  onFirstChannel,
  openSettingsSection,
  rightClick,
} from "./page_steps.mjs";
import { deepseekAt } from "./signin.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });

// The model stand-in: the first-run probe lists the model, a chat turn gets "OK".
const provider = await startModel(buildDir, ["deepseek-chat"]);
await provider.rules([{ answer: { content: "OK" } }]);
const providerBase = provider.base;

// The bots fixture on this machine; frank is alice's friend but not in the community, so
// not in its channel; alice has a phone bound.
const fixture = JSON.parse(
  readFileSync(join(here, "..", "..", "stand-ins", "pindle", "fixtures", "bots.json"), "utf8"),
);
function seedFor(machine) {
  const seed = JSON.parse(JSON.stringify(fixture).replaceAll("m1_ostrelai", machine));
  seed.communities[0].members = seed.communities[0].members.filter(
    (m) => (typeof m === "string" ? m : m.id) !== "200004",
  );
  seed.providers = [deepseekAt(providerBase)];
  return seed;
}
const {
  url: companion,
  control,
  process: standin,
} = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-members-pindle-");

const click = (d, css) => clickUncovered(d, css, { scroll: false });
const texts = (d, css) =>
  d.exec("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())", [css]);
const mark = (d, scope, css, label, options) => markText(d, scope, css, label, { enabled: false, ...options });
async function shot(d, name) {
  await d.call("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  const png = await d.send("GET", d.s("/screenshot"));
  writeFileSync(join(shots, `members-e2e-${name}.png`), Buffer.from(png, "base64"));
}

let run;
const tally = checkTally({
  onFail: async (n) => {
    const page = await run?.driver?.exec("return document.body.innerText.slice(0, 400)").catch(() => "");
    console.log(`     the page shows: ${JSON.stringify(page)}`);
    if (run?.driver) await shot(run.driver, `FAILED-${n}`).catch(() => undefined);
    await run?.driver
      ?.exec("for (const b of document.querySelectorAll('.modal button[aria-label=关闭]')) b.click(); return true")
      .catch(() => undefined);
  },
});
const { check } = tally;

const home = mkdtempSync(join(tmpdir(), "ostrel-members-e2e-"));
run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: { PINDLE_API: companion } });
const d = run.driver;
const openSettings = (section) => openSettingsSection(d, section, { scroll: false });

try {
  await check("the first-run card before a key is typed: a hint, no rejection box", async () => {
    await seen(d, "[data-testid=firstrun]");
    const machine = (await d.call("return await shell.invoke('get_device_identity')")).value.id;
    await control("POST", "/__control/reset", { seed: seedFor(machine) });
    await seen(d, "[data-testid=firstrun-provider] option");
    assert.equal(await d.exec("return !!document.querySelector('[data-testid=firstrun-reason]')"), false);
    assert.ok((await textOf(d, "[data-testid=model-card]")).includes("还没有添加任何模型，填一个 API Key 就能开始"));
    await shot(d, "firstrun");
  });

  await check("sign-in as alice lands with the member column", async () => {
    await type(d, "[data-testid=firstrun-key]", "sk-members-e2e-key");
    await click(d, "[data-testid=firstrun-save]");
    await within(
      120000,
      "the sign-in screen",
      () => d.exec("return !!document.querySelector('[data-testid=signin-account]')"),
      250,
    );
    await type(d, "[data-testid=signin-account]", "200001");
    await type(d, "[data-testid=signin-password]", "alice-pass");
    if (await d.exec("return document.querySelector('[data-testid=signin-remember]').checked"))
      await click(d, "[data-testid=signin-remember]");
    await click(d, "[data-testid=signin-submit]");
    await gone(d, "[data-testid=signin]", 60000);
    await onFirstChannel(d, { scroll: false });
    await seen(d, "[data-testid=member-list] [data-testid=member-row]", 60000);
    // Offline members are drawn in the offline grey (the dark theme's --text-faint) whatever
    // their group.
    await within(20000, "the presence of every member", async () => {
      const rows = await d.exec(
        "return [...document.querySelectorAll('[data-testid=member-list] [data-testid=member-row]')].map((r) => [r.querySelector('[data-testid=presence-dot]').dataset.status, getComputedStyle(r.querySelector('.member-name')).color])",
      );
      return (
        rows.length >= 4 &&
        rows.every(
          ([status, colour]) => (status === "offline" || status === "invisible") === (colour === "rgb(160, 163, 170)"),
        )
      );
    });
    await shot(d, "member-column");
  });

  await check(
    "the column's level marks read the community's level names; its toggle reads 隐藏成员 / 显示成员",
    async () => {
      const names = ["团主", "社团管理员", "频道管理员", "普通成员", "观察员"];
      const titles = await d.exec(
        "return [...document.querySelectorAll('[data-testid=member-list] [data-testid=level-mark]')].map((m) => m.title)",
      );
      assert.ok(titles.length > 0 && titles.every((t) => names.includes(t)), JSON.stringify(titles));
      const toggle = ".channel-header .titlebar-actions > button:last-child";
      assert.equal(await d.exec("return document.querySelector(arguments[0]).title", [toggle]), "隐藏成员");
      await click(d, toggle);
      await gone(d, "[data-testid=member-list]");
      assert.equal(await d.exec("return document.querySelector(arguments[0]).title", [toggle]), "显示成员");
      await shot(d, "member-column-hidden");
      await click(d, toggle);
      await seen(d, "[data-testid=member-list] [data-testid=member-row]");
      assert.equal(await d.exec("return document.querySelector(arguments[0]).title", [toggle]), "隐藏成员");
    },
  );

  await check("画布 with no canvas keeps the window where it is", async () => {
    await click(d, "[data-testid=canvas-entry]");
    await d.call(
      "await new Promise((r) => setTimeout(r, 0)); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))",
    );
    const moved = await d.exec(
      "return [document.scrollingElement, ...document.querySelectorAll('.app, .app-body, .channel-column, .chat-row, .member-col')].filter((e) => e && (e.scrollLeft !== 0 || e.scrollTop !== 0)).map((e) => e.className || e.tagName)",
    );
    assert.deepEqual(moved, []);
    assert.equal(await d.exec("return Math.round(document.querySelector('.app').getBoundingClientRect().left)"), 0);
    await shot(d, "canvas-entry");
  });

  await check("增加成员: a friend outside the channel is added and shows in the column", async () => {
    await click(d, "[data-testid=member-list] button[title=增加成员]");
    const dialog = await mark(d, "body", ".modal", "添加成员", { contains: true });
    await within(20000, "the friends, members dimmed", () =>
      d.exec(
        `const r = [...document.querySelectorAll('${dialog} [data-testid=add-member-row]')]; return r.length === 3 && r.filter((b) => b.disabled).length === 2`,
      ),
    );
    // Members first and dimmed; frank, outside the channel, last and selectable.
    const rows = await d.exec(
      `return [...document.querySelectorAll('${dialog} [data-testid=add-member-row]')].map((b) => [b.textContent.trim(), b.disabled])`,
    );
    assert.deepEqual(
      rows.map((r) => r[1]),
      [true, true, false],
      JSON.stringify(rows),
    );
    assert.ok(rows[2][0].endsWith("frank"), JSON.stringify(rows));
    assert.ok((await textOf(d, dialog)).includes("未选择"));
    await click(d, await mark(d, dialog, "[data-testid=add-member-row]", "frank", { contains: true }));
    await within(5000, "已选 1 位", async () => (await textOf(d, dialog)).includes("已选 1 位"));
    await shot(d, "add-members");
    await click(d, await mark(d, dialog, "button", "确定"));
    await gone(d, ".modal-backdrop .modal", 20000).catch(() => undefined);
    await within(30000, "frank in the member column", async () =>
      (await texts(d, "[data-testid=member-list] [data-testid=member-row] .member-name")).includes("frank"),
    );
    await shot(d, "member-added");
  });

  await check("the member menu's feedback shows in the column: 成员ID已复制, 成员资料功能开发中", async () => {
    const row = await mark(d, "[data-testid=member-list]", "[data-testid=member-row]", "frank", { contains: true });
    await rightClick(d, row);
    await click(d, await mark(d, "[data-testid=member-menu]", "button", "复制成员ID", { contains: true }));
    await within(
      10000,
      "成员ID已复制",
      async () => (await textOf(d, "[data-testid=member-feedback]")) === "成员ID已复制",
    );
    await shot(d, "member-feedback");
    await rightClick(d, row);
    await click(d, await mark(d, "[data-testid=member-menu]", "button", "成员资料", { contains: true }));
    await within(
      10000,
      "成员资料功能开发中",
      async () => (await textOf(d, "[data-testid=member-feedback]")) === "成员资料功能开发中",
    );
    await gone(d, "[data-testid=member-feedback]", 10000);
  });

  await check("我的账号: bound contacts without the reminder, the current device online, readable log", async () => {
    await openSettings("account");
    await within(
      20000,
      "the devices",
      async () => (await d.exec("return document.querySelectorAll('[data-testid=session-card]').length")) >= 1,
    );
    assert.equal(await d.exec("return !!document.querySelector('[data-testid=security-reminder]')"), false);
    const current = await mark(d, "[data-testid=account-section]", "[data-testid=session-card]", "当前", {
      contains: true,
    });
    await within(20000, "the current device online", async () => (await textOf(d, current)).includes("● 在线"));
    const log = await texts(d, "[data-testid=account-section] .sec-row-main");
    assert.ok(log.includes("登录") && !log.includes("login"), JSON.stringify(log));
    await shot(d, "account");
  });

  await check("我的机器人: the online device's dot is green; avatars are never broken pictures", async () => {
    await openSettings("bots");
    await seen(d, "[data-testid=bot-card]", 30000);
    const status = await mark(d, "[data-testid=bots-section]", "[data-testid=device-status]", "● 在线");
    assert.equal(
      await d.exec("return getComputedStyle(document.querySelector(arguments[0])).color", [status]),
      // The dark theme's success text (--success-text), a little lighter than the dots' green to be read.
      "rgb(47, 203, 112)",
    );
    await within(20000, "no broken avatar", () =>
      d.exec(
        "return [...document.querySelectorAll('[data-testid=bots-section] .avatar img')].every((i) => i.complete && i.naturalWidth > 0)",
      ),
    );
    await shot(d, "bots");
  });
} finally {
  await run.cleanup();
  standin.kill("SIGTERM");
  provider.stop();
}
