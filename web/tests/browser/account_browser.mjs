// The account and bot sections in headless Chromium against the companion stand-in and a
// scripted stand-in bridge: creation runs with their failures and undo, the model switch,
// the AI permission dialog, the bot menu's placement, and a screen of every section.
//   node account_browser.mjs <pindle-standin binary> [built test page]
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bridgeScript, buildTestPage, csp, launch, runner, servePage, startStandin, within } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [standinBinary, prebuilt] = process.argv.slice(2);
const shots = join(dirname(standinBinary), "..", "..", "page-screens");
mkdirSync(shots, { recursive: true });
const dist = prebuilt ?? buildTestPage();
let companion = "";
const { server, url: pageUrl } = await servePage(dist, () => csp(companion));
const standin = await startStandin(
  standinBinary,
  join(here, "..", "..", "..", "stand-ins", "pindle", "fixtures", "bots.json"),
  pageUrl,
);
companion = standin.url;
const browser = await launch();

// The daemon side as the scripted bridge plays it; a scenario may set window.__agent flags.
const TABLE = `{
  read_pindle_config: ({ key }, s) => {
    if (!s.seeded) {
      s.seeded = true;
      s.files["bot-identity"] = { ostrel: { bot_id: "300000001", token: "bt-ostrel-0000-main" }, helper: { bot_id: "300000002", token: "bt-helper-token-123456" } };
      s.files["supervisors"] = { version: 1, slots: [{ slot: 1, alias: "ostrel", bot_id: "300000001", name: "Ostrel", label: "大总管", portrait: "" }] };
    }
    return key in s.files ? s.files[key] : null;
  },
  agents_list: (_, s) => (s.agents ??= [{ alias: "ostrel", name: "Ostrel", providerRef: "deepseek.x" }, { alias: "helper", name: "Helper", providerRef: "deepseek.x" }]),
  providers_list: () => [{ reference: "deepseek.x", alias: "x", model: "deepseek-chat", baseUrl: "https://api.deepseek.com/v1" }, { reference: "openai.mini", alias: "mini", model: "gpt-4o-mini", baseUrl: "https://api.openai.com/v1" }],
  agents_set_model: ({ alias, providerRef }, s) => { if (!window.__agent?.ignoreSwitch) s.agents.find((a) => a.alias === alias).providerRef = providerRef; return null; },
  agents_create_with_refresh: async ({ alias }, s) => {
    const a = window.__agent ?? {};
    window.__stub.emit("agent:creating", { alias });
    if (a.hold) await new Promise(() => {});
    // As the program does: the event first, then the failed answer.
    if (a.failPhase) { window.__stub.emit("agent:create-failed", { alias, phase: a.failPhase }); throw "创建失败：" + a.failPhase; }
    if ((s.agents ??= []).some((x) => x.alias === alias)) throw "agent " + alias + " already exists";
    s.agents.push({ alias, name: alias });
    window.__stub.emit("agent:created", { alias });
    return { alias };
  },
  agents_delete_with_refresh: ({ alias }, s) => { s.agents = s.agents.filter((a) => a.alias !== alias); return null; },
  restart_runtime: () => null,
  "plugin:path|resolve_directory": ({ directory }) => (directory === "home" ? "/home/tester" : null),
  identity_write: ({ alias, content }, s) => { if (window.__agent?.refuseIdentity) throw "身份文件被拒绝"; (s.identity ??= {})[alias] = content; return null; },
  supervisor_apply_files: ({ files }) => ({ written: Object.keys(files), skipped: [] }),
  supervisor_register: ({ alias, botId, label }, s) => {
    const t = s.files.supervisors;
    t.slots.push({ slot: t.slots.length + 1, alias, bot_id: botId, name: alias, label: label ?? "", portrait: "" });
    return { table: t, slot: t.slots.length };
  },
  write_harrowen_agent_skill: () => { throw { feature: "skills", planned_task: "x", message: "not yet available" }; },
  risk_profile_get: ({ alias }) => window.__agent?.riskMissing
    ? { profile: { level: "", missing: true, allowedTools: [], deniedAll: false, excludedTools: [] }, live: { pending: false } }
    : { profile: { level: "full", allowedTools: [], deniedAll: false, excludedTools: [] }, live: { pending: false, liveLevel: "full" } },
  risk_profile_save: () => { throw { kind: "risk-io", message: "配置文件写不进去" }; },
  clear_agent_sessions: () => { throw "Command clear_agent_sessions not found"; },
  task_limits_get: () => ({ toolIterations: 200, timeoutMinutes: 30 }),
  ensure_runtime_running: () => ({ pid: 1, port: 42617, started: false }),
  log_dm_link: () => null,
  bq_connect: ({ agent }) => ({ serverSessionId: "s-" + agent, state: "connected" }),
  bq_send: () => ({ status: "sent" }),
  approval_view: () => ({ visible: null, queueLen: 0, pending: 0 }),
}`;

let lastLogs = [];
const { scenario, finish } = runner({ explain: () => `  page log:\n    ${lastLogs.slice(-25).join("\n    ")}` });

async function open({ clock = false } = {}) {
  await standin.reset();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const logs = [];
  lastLogs = logs;
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push("pageerror " + e.message));
  if (clock) await page.clock.install();
  await page.addInitScript({ content: bridgeScript(companion, TABLE) });
  await page.goto(pageUrl + "/index.html");
  await page.getByTestId("signin-account").waitFor();
  await page.getByTestId("signin-account").fill("200001");
  await page.getByTestId("signin-password").fill("alice-pass");
  await page.getByTestId("signin-submit").click();
  await within(20000, "signed in", () => page.evaluate(() => Boolean(window.__pageTest?.store.getState().serverUser)));
  return { page, context, logs };
}
const calls = (page, cmd) =>
  page.evaluate((cmd) => window.__stub.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const mount = (page, id) => page.evaluate((id) => window.__pageTest.account.mountSection(id), id);
// The page under the host holds its own operation bar and member column: look inside the host.
const host = (page) => page.getByTestId("section-host");
const requests = async (method, prefix) =>
  (await standin.control("GET", "/__control/log")).requests.filter(
    (r) => r.method === method && r.path.startsWith(prefix),
  );
const toasts = (page) => page.getByTestId("toast").allTextContents();
const shot = (page, name) => page.screenshot({ path: join(shots, `account-${name}.png`) });

async function openManual(page, name, alias) {
  await mount(page, "bots");
  await page.getByText("自主创建机器人").click();
  await page.getByPlaceholder("请输入机器人名称").fill(name);
  await page.getByPlaceholder("如：xiaozhushou").fill(alias);
}
const botsNamed = async (name) =>
  (await standin.control("GET", "/__control/rows/bots")).rows.filter((b) => b.name === name);

scenario("bots section: this device first, main bot undeletable, screens", async () => {
  const { page } = await open();
  await mount(page, "bots");
  await within(10000, "device groups", async () => (await page.getByTestId("device-group").count()) >= 2);
  await shot(page, "bots");
  const heads = await page.locator(".device-head > span:first-child").allTextContents();
  assert.equal(heads[0], "本机 · Test PC", heads.join(" | "));
  assert.ok(heads.includes("Other PC"), heads.join(" | "));
  await page.getByText("大总管").count();
  await shot(page, "bots");
  await page.getByTestId("bot-card").filter({ hasText: "Ostrel" }).click();
  await page.getByTestId("bot-detail").waitFor();
  assert.equal(await page.getByTestId("bot-detail").getByText("删除机器人").count(), 0);
  assert.equal(await page.getByTestId("bot-token").textContent(), "bt-o…main");
  await shot(page, "bot-detail");
});

scenario("hand-made: bad alias, start-phase failure rolls the service bot back", async () => {
  const { page } = await open();
  await openManual(page, "Bad", "Bad-Name");
  await page.getByText("创建并绑定").click();
  await page.getByText("别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符").waitFor();
  assert.equal((await botsNamed("Bad")).length, 0);
  await page.evaluate(() => (window.__agent = { failPhase: "start" }));
  await page.getByPlaceholder("如：xiaozhushou").fill("starter");
  await page.getByText("创建并绑定").click();
  await page.getByText("创建失败。请在【设置 → 运行时】重试启动运行时。", { exact: false }).waitFor();
  await within(10000, "rollback", async () => (await requests("DELETE", "/api/user/bots/")).length === 1);
  assert.equal((await botsNamed("Bad")).length, 0);
  await shot(page, "create-failed");
});

scenario("hand-made: an alias the daemon has → local-creation message, the bot gone", async () => {
  const { page } = await open();
  await openManual(page, "Twin", "helper");
  await page.getByText("创建并绑定").click();
  await page.getByTestId("create-message").filter({ hasText: "本地运行时未创建成功" }).waitFor();
  assert.match(await page.getByTestId("create-message").textContent(), /服务器上的机器人已自动删除（共尝试 1 次）/);
  assert.equal((await botsNamed("Twin")).length, 0);
});

scenario("identity refused after creation → the bot kept and bound, a warning", async () => {
  const { page } = await open();
  await page.evaluate(() => (window.__agent = { refuseIdentity: true }));
  await openManual(page, "Namer", "namer");
  await page.getByRole("button", { name: "创建并绑定" }).click();
  await within(10000, "warning toast", async () =>
    (await toasts(page)).some((t) => t.includes("但设置显示名字失败：身份文件被拒绝")),
  );
  const bot = (await botsNamed("Namer"))[0];
  assert.ok(bot, "the bot stays");
  const bindings = (await standin.control("GET", "/__control/rows/bindings")).rows;
  assert.ok(bindings.some((b) => b.bot_id === bot.id && b.agent_id === "harrowen/namer"));
});

scenario("bind refused → one DELETE and the agent deleted; a retry with that alias succeeds", async () => {
  const { page } = await open();
  await standin.control("POST", "/__control/faults", {
    method: "POST",
    path: "/api/harrowen-agents/bind",
    status: 500,
    body: { message: "bind down" },
    times: 1,
  });
  await openManual(page, "Binder", "binder");
  await page.getByRole("button", { name: "创建并绑定" }).click();
  await page.getByTestId("create-message").filter({ hasText: "绑定本地 agent 失败" }).waitFor();
  assert.equal((await requests("DELETE", "/api/user/bots/")).length, 1);
  assert.deepEqual(await calls(page, "agents_delete_with_refresh"), [
    { alias: "binder", keepWorkspace: false, purgeQuarantine: false },
  ]);
  await page.getByRole("button", { name: "创建并绑定" }).click();
  await within(15000, "retry bound", async () =>
    (await standin.control("GET", "/__control/rows/bindings")).rows.some((b) => b.agent_id === "harrowen/binder"),
  );
});

scenario("DELETE failing twice, 2 s apart → not cleaned up", async () => {
  const { page } = await open();
  await standin.control("POST", "/__control/faults", {
    method: "DELETE",
    path: "/api/user/bots/*",
    status: 502,
    body: { message: "gateway" },
    times: 2,
  });
  await openManual(page, "Stuck", "helper");
  await page.getByRole("button", { name: "创建并绑定" }).click();
  await page.getByTestId("create-message").filter({ hasText: "未清理成功" }).waitFor({ timeout: 15000 });
  const dels = await requests("DELETE", "/api/user/bots/");
  assert.equal(dels.length, 2);
  assert.ok(dels[1].at - dels[0].at >= 1900, `retry gap ${dels[1].at - dels[0].at}`);
});

scenario("supervisor with the evil.sh-only package: whitelist message, no write", async () => {
  const { page } = await open();
  await openManual(page, "Boss", "boss");
  await host(page)
    .getByRole("button", { name: /^总管\s*拆解任务/ })
    .click();
  await page.getByTestId("category-select").selectOption("evil");
  await page.getByRole("button", { name: "创建并绑定" }).click();
  await within(15000, "whitelist toast", async () =>
    (await toasts(page)).some((t) => t.includes("下发的文件全不在白名单内（evil.sh）")),
  );
  assert.equal((await calls(page, "supervisor_apply_files")).length, 0);
  await shot(page, "create-whitelist");
});

scenario("template: Chinese name → pinyin id, knowledge skipped with a toast, listed", async () => {
  const { page } = await open();
  await mount(page, "bots");
  await page.getByText("模板创建机器人").click();
  await page.getByTestId("template").first().hover();
  await page.getByRole("tooltip").waitFor();
  await shot(page, "template-intro");
  await page.getByTestId("template").first().click();
  assert.equal(await page.getByPlaceholder(/如：/).inputValue(), "kefuxiaozhushou");
  await shot(page, "template");
  await page.getByRole("button", { name: "创建并绑定" }).click();
  await within(15000, "knowledge toast", async () =>
    (await toasts(page)).some(
      (t) => t === "知识库暂未安装：本机还不支持写入技能（跳过 2 篇）" || t.includes("跳过 2 篇"),
    ),
  );
  const skills = await calls(page, "write_harrowen_agent_skill");
  assert.deepEqual(
    skills.map((s) => s.skillName),
    ["faq_basic"],
  );
  const bot = (await botsNamed("客服小助手"))[0];
  assert.equal(bot.avatar_url, "/avatars/bot_avatars/a1.png");
  const identity = await page.evaluate(() => window.__stub.state.identity?.kefuxiaozhushou);
  assert.match(identity, /- \*\*Name:\*\* 客服小助手/);
  await page.getByTestId("bot-card").filter({ hasText: "客服小助手" }).waitFor();
});

scenario("template knowledge: unauthorized stops before anything, an empty category goes on", async () => {
  const { page } = await open();
  await mount(page, "bots");
  await page.getByText("模板创建机器人").click();
  await page.locator(".cat-tab", { hasText: "合规" }).click();
  await page.getByTestId("template").first().click();
  await page.getByPlaceholder(/如：/).fill("heguizhuanyuan");
  await page.getByRole("button", { name: "创建并绑定" }).click();
  await page.getByText("您还没有创建此类机器人的权限，请联系您的Ostrel顾问。").waitFor();
  assert.equal((await requests("POST", "/api/user/bots")).length, 0);
  await page.getByRole("button", { name: "确定" }).click();
  await page.locator(".cat-tab", { hasText: "空库" }).click();
  await page.getByTestId("template").first().click();
  assert.equal(await page.getByPlaceholder(/如：/).inputValue(), "kongbaizhishi");
  await page.getByRole("button", { name: "创建并绑定" }).click();
  await page.getByText("该分类未开通").waitFor();
  await within(15000, "created anyway", async () => (await botsNamed("空白知识")).length === 1);
});

scenario("the 60 s notice: keep waiting, close the window", async () => {
  const { page } = await open({ clock: true });
  await page.evaluate(() => (window.__agent = { hold: true }));
  await openManual(page, "Slow", "slowpoke");
  await page.getByRole("button", { name: "创建并绑定" }).click();
  await page.getByTestId("create-progress").waitFor();
  // Only once the service bot exists: a pushed clock would time its request out.
  await within(
    10000,
    "local creation reached",
    async () => (await calls(page, "agents_create_with_refresh")).length === 1,
  );
  // The timer starts with the run; pushing the clock until it has fired.
  await within(
    10000,
    "the 60 s notice",
    async () => {
      await page.clock.fastForward(61_000);
      return (await page.getByText(/已等待 60 秒/).count()) > 0;
    },
    200,
  );
  await shot(page, "create-waiting");
  await page.getByText("仍然等待").click();
  assert.equal(await page.getByText(/已等待 60 秒/).count(), 0);
  await page.clock.fastForward(61_000);
  assert.equal(await page.getByText(/已等待 60 秒/).count(), 0);
});

scenario("menu at the bottom-right stays inside; a switch whose read-back differs is refused", async () => {
  const { page } = await open();
  await mount(page, "bots");
  const helper = page.getByTestId("bot-card").filter({ hasText: "Helper" });
  await helper.waitFor();
  await page.evaluate(() => {
    const card = [...document.querySelectorAll("[data-testid=bot-card]")].find((c) => c.textContent.includes("Helper"));
    card.dispatchEvent(new MouseEvent("contextmenu", { clientX: 1278, clientY: 798, bubbles: true, cancelable: true }));
  });
  const menu = page.getByTestId("bot-menu");
  await menu.waitFor();
  await within(3000, "menu measured", async () => {
    const b = await menu.boundingBox();
    return b.x + b.width <= 1280 - 8 + 0.5 && b.y + b.height <= 800 - 8 + 0.5 && b.x >= 8;
  });
  await shot(page, "bot-menu");
  await page.evaluate(() => (window.__agent = { ignoreSwitch: true }));
  await page.getByRole("menuitem", { name: "切换模型" }).click();
  await page.getByTestId("switch-model").waitFor();
  await page.getByTestId("switch-model").getByRole("button", { name: "deepseek-chat" }).click();
  await page.getByRole("option", { name: /gpt-4o-mini/ }).click();
  await page.getByTestId("switch-model").getByRole("button", { name: "确定" }).click();
  await page.getByText(/没有生效，不要当成功/).waitFor();
  await shot(page, "switch-model");
});

scenario("delete: the bot bound to ostrel offers no mode 1; mode 1 removes bot and agent", async () => {
  const { page } = await open();
  await mount(page, "bots");
  const menuOn = async (name) => {
    await page.getByTestId("bot-card").filter({ hasText: name }).click({ button: "right" });
    await page.getByTestId("bot-menu").getByRole("menuitem", { name: "删除机器人" }).click();
    await page.getByTestId("delete-bot").waitFor();
  };
  await menuOn("Mirror");
  await page.getByText("主智能体「ostrel」不能删除").waitFor();
  assert.equal(await page.getByTestId("delete-bot").locator("input[type=radio]").nth(1).isDisabled(), true);
  await shot(page, "delete-ostrel-bound");
  await page.getByTestId("delete-bot").getByRole("button", { name: "取消" }).click();
  await menuOn("Helper");
  await page.getByText("同时删除 Harrowen Agent: helper").click();
  await page.getByTestId("delete-bot").getByRole("button", { name: "确定删除" }).click();
  await within(10000, "bot gone", async () => (await botsNamed("Helper")).length === 0);
  assert.deepEqual(await calls(page, "agents_delete_with_refresh"), [
    { alias: "helper", keepWorkspace: false, purgeQuarantine: false },
  ]);
  assert.equal((await calls(page, "restart_runtime")).length, 1);
});

scenario("menu: 恢复初始化 names its failure; 发送私信 selects the DM and closes settings", async () => {
  const { page } = await open();
  // The settings dialog holds the bots section itself; the DM shortcut has to close it.
  await page.evaluate(() => window.__pageTest.store.getState().setUserSettingsOpen(true, "bots"));
  const card = page.getByTestId("user-settings").getByTestId("bot-card").filter({ hasText: "Helper" });
  await card.click({ button: "right" });
  await page.getByTestId("bot-menu").getByRole("menuitem", { name: "恢复初始化" }).click();
  await within(10000, "reset toast", async () =>
    (await toasts(page)).some((t) => t.includes("恢复初始化失败：Command clear_agent_sessions not found")),
  );
  assert.deepEqual(await calls(page, "clear_agent_sessions"), [{ agentId: "helper" }]);
  await card.click({ button: "right" });
  await page.getByTestId("bot-menu").getByRole("menuitem", { name: "发送私信" }).click();
  await within(10000, "DM selected", () =>
    page.evaluate(() => {
      const st = window.__pageTest.store.getState();
      const dm = st.dmChannels.find((c) => c.friendId === "300000002");
      return Boolean(dm) && st.currentChannelId === dm.id && st.dmMode && !st.userSettingsOpen;
    }),
  );
});

scenario("AI permission: a missing profile selects nothing, a failed save restores it", async () => {
  const { page } = await open();
  await page.evaluate(() => (window.__agent = { riskMissing: true }));
  await page.evaluate(() =>
    window.__pageTest.store.getState().openBotRiskDialog({ botId: "300000002", name: "Helper" }),
  );
  await page.getByText("该机器人还没有设置权限档（未设置）。选一档保存后才会生效。").waitFor();
  const checked = () =>
    page.evaluate(() => [...document.querySelectorAll("input[name=risk-level]")].filter((r) => r.checked).length);
  assert.equal(await checked(), 0);
  await page.getByText("需审批").click();
  await page.getByText("配置文件写不进去").waitFor();
  assert.equal(await checked(), 0);
  await shot(page, "risk");
});

scenario("profile, account, friends, support and members render", async () => {
  const { page } = await open();
  const loaded = {
    profile: "[data-testid=profile-section] textarea",
    account: "[data-testid=session-card]",
    friends: "[data-testid=friend-card]",
    support: "[data-testid=staff-card]",
  };
  for (const id of ["profile", "account", "friends", "support"]) {
    await mount(page, id);
    await page.getByTestId(`${id}-section`).waitFor();
    await page.locator(loaded[id]).first().waitFor();
    if (id === "profile")
      await within(10000, "bio", async () => (await page.locator(loaded.profile).inputValue()) === "第一位用户");
    await shot(page, id);
  }
  assert.match(await page.getByTestId("staff-card").nth(1).textContent(), /客服42/);
  await page.evaluate(async () => {
    const api = window.__pageTest.api;
    await api.updateMemberIdentityGroup("10000001", "295002", "g-dev");
    await api.updateMemberIdentityGroup("10000001", "200003", "g-ops");
    await api.updateMemberIdentityGroup("10000001", "300000002", "g-ops");
    const st = window.__pageTest.store.getState();
    st.setCurrentServer("10000001");
    st.setDmMode(false);
    st.setCurrentChannel("100000000001");
    window.__pageTest.account.mountMembers();
  });
  const members = host(page);
  await within(10000, "members", async () => (await members.getByTestId("member-row").count()) >= 5);
  const first = await members.getByTestId("member-row").first().textContent();
  assert.match(first, /alice/);
  const titles = await members.locator(".member-group-title").allTextContents();
  assert.equal(titles.at(-1), "— 未分组 —", titles.join(" | "));
  assert.ok(titles.includes("运维") && titles.includes("开发"), titles.join(" | "));
  await members.getByPlaceholder("搜索成员").fill("eri");
  await within(3000, "search", async () => (await members.getByTestId("member-row").count()) === 1);
  await members.getByPlaceholder("搜索成员").fill("");
  await shot(page, "members");
});

await finish(async () => {
  await browser.close();
  server.close();
  standin.stop();
  if (!prebuilt) rmSync(dist, { recursive: true, force: true });
});
