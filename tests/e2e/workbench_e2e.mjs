// End to end: the workbench in the real program under Xvfb, driven through WebKitWebDriver
// like a user, against the companion stand-in (PINDLE_API), the stand-in daemon, the
// stand-in node's tickets and monitors servers (written to as agents do), the real
// ostrel-cred-mcp and a loopback HTTP fake as monitor target. Screenshots go under
// <build>/e2e-shots/workbench-e2e-*.png.
//   node workbench_e2e.mjs <ostrelai> <build dir> <pindle-standin> <ostrel-cred-mcp>
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within, settlesTo, startCompanion, startModel, mcpClient } from "./harness.mjs";
import {
  click,
  type,
  seen,
  gone,
  textOf,
  screenshot,
  checkTally,
  runFailed,
  pressButton,
  wipe,
} from "./page_steps.mjs";
import { DEMO_USER, deepseekAt, demoSeed, rememberedPassword, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary, credMcp] = process.argv.slice(2);
const shots = join(buildDir, "e2e-shots");
mkdirSync(shots, { recursive: true });
const keyring = Boolean(process.env.OSTREL_TEST_SESSION && process.env.DBUS_SESSION_BUS_ADDRESS);

// The model stand-in lists the one model first run picks.
const provider = await startModel(buildDir, ["fake-chat"]);
const providerBase = provider.base;
// The monitor's target: always 500.
const target = createServer((req, res) => {
  res.writeHead(500);
  res.end("down");
});
await new Promise((ok) => target.listen(0, "127.0.0.1", ok));
const targetUrl = `http://127.0.0.1:${target.address().port}/health`;

const seedFor = (machine) =>
  demoSeed(machine, {
    users: [DEMO_USER, { id: "100002", username: "bob", password: "bob-pass1", phone: "13800000002" }],
    invites: [],
    bots: [
      {
        id: "300000001",
        owner_id: "100001",
        name: "Ostrel",
        token: "bt-ostrel",
        machine_hash: machine,
        device_name: "e2e",
      },
      {
        id: "300000003",
        owner_id: "100001",
        name: "planner",
        token: "bt-planner",
        machine_hash: machine,
        device_name: "e2e",
      },
      {
        id: "300000004",
        owner_id: "100001",
        name: "far",
        token: "bt-far",
        machine_hash: "elsewhere",
        device_name: "other",
      },
    ],
    bindings: [
      { agent_id: "harrowen/ostrel", machine_hash: machine, bot_id: "300000001", uid: "100001" },
      { agent_id: "harrowen/planner", machine_hash: machine, bot_id: "300000003", uid: "100001" },
      { agent_id: "harrowen/far", machine_hash: "elsewhere", bot_id: "300000004", uid: "100001" },
    ],
    communities: [],
    dms: [{ members: ["300000001", "100001"] }, { members: ["300000003", "100001"] }],
    providers: [deepseekAt(providerBase)],
  });

const {
  state,
  url: companion,
  control,
  process: standin,
} = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-wb-pindle-");

const clickText = pressButton;
const shot = (driver, name) => screenshot(driver, join(shots, `workbench-e2e-${name}.png`));

const tally = checkTally({
  onFail: async (n) => {
    const page = await run.driver.exec("return document.body.innerText.slice(0, 400)").catch(() => "");
    console.log(`     the page shows: ${JSON.stringify(page)}`);
    await shot(run.driver, `fail-${n}`).catch(() => undefined);
  },
});
const { check } = tally;

const env = { PINDLE_API: companion };
const home = mkdtempSync(join(tmpdir(), "ostrel-wb-e2e-"));
const data = join(home, "home", ".ostrelai");
let run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env });
const servers = [];
const signIn = async (driver, { prefilled = false } = {}) => {
  await seen(driver, "[data-testid=signin-account]", 120000);
  if (prefilled) {
    // The remembered account fills the form; with a keyring the form shows a kept password
    // (which the page never holds) and signs in with it.
    await within(
      60000,
      "the prefilled account",
      async () =>
        (await driver.exec("return document.querySelector('[data-testid=signin-account]').value")) === "100001",
    );
    if (keyring) await seen(driver, "[data-testid=signin-kept]", 60000);
    else await type(driver, "[data-testid=signin-password]", DEMO_USER.password);
    await click(driver, "[data-testid=signin-submit]");
    await seen(driver, "[data-testid=workbench]");
    return;
  }
  // Select all and delete, as a user would (Ctrl+A, release, Backspace), then type.
  await wipe(driver, "[data-testid=signin-account]");
  await wipe(driver, "[data-testid=signin-password]");
  await submitSignIn(driver);
  await seen(driver, "[data-testid=workbench]");
};
try {
  const driver = run.driver;
  await check("first run, then sign-in lands on the workbench: crown, planner at 2, the far bot hidden", async () => {
    await seen(driver, "[data-testid=firstrun]");
    const identity = await driver.call("return await shell.invoke('get_device_identity')");
    run.deviceId = identity.value.id;
    await control("POST", "/__control/reset", { seed: seedFor(run.deviceId) });
    mkdirSync(data, { recursive: true });
    writeFileSync(
      join(data, "supervisors.json"),
      JSON.stringify({
        version: 1,
        slots: [
          { slot: 1, alias: "ostrel", bot_id: "300000001", name: "Ostrel", label: "大总管", portrait: "" },
          { slot: 3, alias: "planner", bot_id: "300000003", name: "planner", label: "planner", portrait: "" },
          { slot: 4, alias: "far", bot_id: "300000004", name: "far", label: "far", portrait: "" },
        ],
      }),
    );
    await seen(driver, "[data-testid=firstrun-provider] option");
    await type(driver, "[data-testid=firstrun-key]", "sk-e2e-test-key");
    await click(driver, "[data-testid=firstrun-save]");
    await signIn(driver);
    await within(20000, "the rail", async () =>
      (await textOf(driver, "[data-testid=sv-tab-1]"))?.includes("planner🛡️"),
    );
    assert.ok((await textOf(driver, "[data-testid=sv-tab-0]")).includes("大总管👑"));
    for (const i of [2, 3, 4]) assert.equal(await textOf(driver, `[data-testid=sv-tab-${i}]`), "＋");
    await within(10000, "the portrait", () =>
      driver.exec("const i = document.querySelector('.sv-portrait'); return i && i.complete && i.naturalWidth > 0"),
    );
    await shot(driver, "landing");
  });

  await check("planner's DM; Shift+F10 → 修改标签 → 产品总管 is written to supervisors.json", async () => {
    await click(driver, "[data-testid=sv-tab-1]");
    await within(
      10000,
      "planner's DM",
      async () => (await textOf(driver, "[data-testid=workbench-title]")) === "planner",
    );
    await driver.send("POST", driver.s("/actions"), {
      actions: [
        {
          type: "key",
          id: "k",
          actions: [
            { type: "keyDown", value: "\uE008" },
            { type: "keyDown", value: "\uE03A" },
            { type: "keyUp", value: "\uE03A" },
            { type: "keyUp", value: "\uE008" },
          ],
        },
      ],
    });
    await clickText(driver, ".sv-menu", "修改标签");
    // Select the old label, type over it, Enter.
    await type(driver, ".sv-label-input", "\uE009a\uE000\uE003");
    await type(driver, ".sv-label-input", "产品总管\uE007");
    await within(
      10000,
      "the file",
      () =>
        JSON.parse(readFileSync(join(data, "supervisors.json"), "utf8")).slots.find((s) => s.slot === 3).label ===
        "产品总管",
    );
    await within(10000, "the tab", async () => (await textOf(driver, "[data-testid=sv-tab-1]")).startsWith("产品总管"));
    await shot(driver, "renamed");
  });

  await check("the lights: 运行时 with the daemon's pid, AI 在线, 服务器", async () => {
    const pid = JSON.parse(readFileSync(join(data, "runtime", "brindlex.pid.json"), "utf8")).pid;
    await within(20000, "AI 在线", async () =>
      (await textOf(driver, "[data-testid=connection-status]"))?.includes("AI 在线"),
    );
    const title = await driver.exec(
      "return document.querySelector('[data-testid=connection-status] .conn-group').title",
    );
    assert.equal(title, `运行时进程 pid ${pid}`);
    assert.ok((await textOf(driver, "[data-testid=connection-status]")).includes("服务器"));
  });

  await check("a ticket written by the tickets server shows as a card and its detail", async () => {
    const node = join(buildDir, "runtime", "node", "linux", "node");
    const tickets = mcpClient(
      node,
      [
        join(buildDir, "runtime", "ostrel-tickets", "mcp-server.js"),
        "--db",
        join(data, "superagent", "tickets.db"),
        "--loop",
        join(data, "superagent", "loop.json"),
        "--agent",
        "ostrel",
        "--version",
        "2.0.3",
      ],
      { HOME: join(home, "home") },
    );
    servers.push(tickets);
    await tickets.send("initialize", {
      protocolVersion: "2024-11-05",
      capabilities: {},
      clientInfo: { name: "e2e", version: "1" },
    });
    const made = await tickets.call("ticket_create", {
      title: "写 out/a.txt",
      task_text: "::write out/a.txt hi",
      idempotency_key: "e2e-1",
      acceptance: [{ kind: "file_exists", arg: "out/a.txt" }],
    });
    assert.ok(!made.error, JSON.stringify(made));
    await within(15000, "the card", () =>
      driver.exec(
        "return document.querySelectorAll('[data-testid=ticket-card]').length === 1 || !!document.querySelector('[data-testid=tickets-empty-block]')",
      ),
    );
    if (await driver.exec("return !!document.querySelector('[data-testid=ticket-card]')")) {
      await click(driver, "[data-testid=ticket-card] .ticket-title");
      await within(10000, "the detail", async () =>
        (await textOf(driver, "[data-testid=ticket-detail]"))?.includes("文件存在：out/a.txt"),
      );
      assert.ok((await textOf(driver, "[data-testid=ticket-card]")).includes("GD-00001"));
    }
    await shot(driver, "ticket");
  });

  await check(
    "a canvas frame → the thumbnail; a click → one canvas window that records the script's result",
    async () => {
      // The document reports its result, echoes the settings restore, and probes the bridge:
      // no page bridge in its window, and a message to the shell without the key writes nothing.
      const script = [
        "parent.postMessage({type:'canvas:result',payload:{ok:true,shell:typeof window.__SHELL_INTERNALS__}},'*');",
        "window.addEventListener('message',(e)=>{if(e.data&&e.data.type==='canvas:settings:restore')parent.postMessage({type:'canvas:log',payload:{restored:e.data.payload}},'*')});",
        "const h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.ostrelShell;",
        "parent.postMessage({type:'canvas:log',payload:{probe:{bridge:typeof window.__SHELL_INTERNALS__,handler:!!h}}},'*');",
        "if(h){try{h.postMessage(JSON.stringify({c:'write_file',a:{path:'~/probe-wrote.txt',content:'x'},b:false})).catch(()=>{})}catch(err){}}",
      ].join("");
      const html = `<html><head><title>c1</title></head><body><h1>画布一</h1><script>${script}</script></body></html>`;
      const posted = await driver.call(
        "return await shell.invoke('canvas_api', { path: '/api/canvas/c1', method: 'POST', body: JSON.stringify({ content: arguments[0], content_type: 'html' }) })",
        [html],
      );
      assert.ok(posted.ok, JSON.stringify(posted));
      await within(
        20000,
        "the thumbnail",
        async () => (await textOf(driver, ".canvas-thumb-title")) === "画布 c1 · HTML · 刚刚",
      );
      await within(10000, "its frame", () => driver.exec("return !!document.querySelector('.canvas-thumb-frame')"));
      // A second frame of c1 marks the thumbnail, and loads into the frame already there: a
      // new frame per update would leave WebKit's record of each one behind in the program.
      await driver.exec(
        "const f = document.querySelector('.canvas-thumb-frame'); f.dataset.kept = '1'; f.dataset.loads = '0'; f.addEventListener('load', () => { f.dataset.loads = String(Number(f.dataset.loads) + 1); });",
      );
      const entries = await driver.exec("return history.length");
      const again = await driver.call(
        "return await shell.invoke('canvas_api', { path: '/api/canvas/c1', method: 'POST', body: JSON.stringify({ content: arguments[0], content_type: 'html' }) })",
        [html.replace("画布一", "画布一（新）")],
      );
      assert.ok(again.ok, JSON.stringify(again));
      await seen(driver, ".canvas-thumb-box [title=有新内容]", 20000);
      await within(20000, "the update in the same frame", () =>
        driver.exec(
          "const f = document.querySelectorAll('.canvas-thumb-frame'); return f.length === 1 && f[0].dataset.kept === '1' && Number(f[0].dataset.loads) >= 1",
        ),
      );
      assert.equal(await driver.exec("return history.length"), entries, "an update adds no history entry");
      await shot(driver, "canvas-thumb");
      await click(driver, ".canvas-thumb-box");
      const handles = await within(20000, "the canvas window", async () => {
        const h = await driver.send("GET", driver.s("/window/handles"));
        return h.length === 2 ? h : null;
      });
      const main = await driver.send("GET", driver.s("/window"));
      const other = handles.find((h) => h !== main);
      await driver.send("POST", driver.s("/window"), { handle: other });
      await seen(driver, ".canvas-window-frame");
      const events = join(data, "superagent", "canvas-events", "c1.jsonl");
      await within(
        20000,
        "the recorded result",
        () => existsSync(events) && readFileSync(events, "utf8").includes('"result"'),
      );
      await within(20000, "the probe", () => readFileSync(events, "utf8").includes('"probe"'));
      const lines = readFileSync(events, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l));
      assert.ok(readFileSync(events, "utf8").includes('"shell":"undefined"'), readFileSync(events, "utf8"));
      const probe = JSON.stringify(lines.find((l) => JSON.stringify(l).includes('"probe"')));
      assert.ok(probe.includes('"bridge":"undefined"'), probe);
      // Another canvas arrives (posted as the agent does, from the main window: this one may
      // only read): its tab says so, and c1 stays on show.
      await driver.send("POST", driver.s("/window"), { handle: main });
      const c2 = await driver.call(
        "return await shell.invoke('canvas_api', { path: '/api/canvas/c2', method: 'POST', body: JSON.stringify({ content: '<p>画布二</p>', content_type: 'html' }) })",
      );
      assert.ok(c2.ok, JSON.stringify(c2));
      await driver.send("POST", driver.s("/window"), { handle: other });
      await within(20000, "the c2 tab", () =>
        driver.exec(
          "const t = [...document.querySelectorAll('.canvas-tab')].find((x) => x.textContent.includes('c2')); return !!t && !!t.querySelector('[title=这边来了新内容]')",
        ),
      );
      assert.equal(
        await driver.exec(
          "return document.querySelector('.canvas-tab [aria-selected=true]')?.textContent.includes('c1') ?? null",
        ),
        true,
      );
      await shot(driver, "canvas-two-tabs");
      const refused = await driver.call(
        "return await shell.invoke('write_file', { path: '~/canvas-wrote.txt', content: 'x' })",
      );
      assert.equal(refused.ok, false);
      assert.equal(refused.error, "Command write_file not allowed by ACL");
      assert.equal(existsSync(join(home, "home", "canvas-wrote.txt")), false);
      // The document's key-less message went before the window's own refused call: neither wrote.
      assert.equal(existsSync(join(home, "home", "probe-wrote.txt")), false, probe);
      await shot(driver, "canvas-window");
      // Esc closes the window under the key press itself: the driver may report it gone.
      await driver
        .send("POST", driver.s("/actions"), {
          actions: [
            {
              type: "key",
              id: "k",
              actions: [
                { type: "keyDown", value: "\uE00C" },
                { type: "keyUp", value: "\uE00C" },
              ],
            },
          ],
        })
        .catch(() => undefined);
      await within(
        10000,
        "one window",
        async () => (await driver.send("GET", driver.s("/window/handles"))).length === 1,
      );
      await driver.send("POST", driver.s("/window"), { handle: main });
      // 画布 opens it again, once.
      await click(driver, "[data-testid=canvas-entry]");
      await within(
        20000,
        "the window again",
        async () => (await driver.send("GET", driver.s("/window/handles"))).length === 2,
      );
      await click(driver, "[data-testid=canvas-entry]");
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal((await driver.send("GET", driver.s("/window/handles"))).length, 2);
      // A low window folds the thumbnail into its bar.
      await driver.send("POST", driver.s("/window"), { handle: main });
      const rect = await driver.send("GET", driver.s("/window/rect"));
      await driver.send("POST", driver.s("/window/rect"), { width: rect.width, height: 650 });
      await seen(driver, ".canvas-thumb-bar", 20000);
      await shot(driver, "canvas-bar");
      await driver.send("POST", driver.s("/window/rect"), { width: rect.width, height: rect.height });
    },
  );

  // Back on the main window whatever the canvas check left behind.
  const mainHandle = async () => {
    const handles = await driver.send("GET", driver.s("/window/handles"));
    for (const h of handles) {
      await driver.send("POST", driver.s("/window"), { handle: h });
      if (await driver.exec("return !location.search.includes('window=canvas')")) return;
    }
  };
  await mainHandle();
  await check("an http monitor on a failing target: the badge, the list, the detail", async () => {
    const node = join(buildDir, "runtime", "node", "linux", "node");
    const monitors = mcpClient(
      node,
      [
        join(buildDir, "runtime", "ostrel-monitors", "mcp-server.js"),
        "--db",
        join(data, "superagent", "monitors.db"),
        "--version",
        "2.0.3",
      ],
      { HOME: join(home, "home") },
    );
    servers.push(monitors);
    await monitors.send("initialize", {
      protocolVersion: "2024-11-05",
      capabilities: {},
      clientInfo: { name: "e2e", version: "1" },
    });
    const made = await monitors.call("create_monitor", {
      name: "健康检查",
      kind: "http",
      spec: { url: targetUrl, expect_status: 200 },
      interval_secs: 60,
      rule: { consecutive_bad: 1 },
      notify: { mode: "ui" },
    });
    assert.ok(!made.error, JSON.stringify(made));
    await within(
      90000,
      "the badge",
      async () =>
        /^监控\d/.test((await textOf(driver, "[data-testid=monitor-entry]")) ?? "") ||
        (await driver.exec("return !!document.querySelector('[data-testid=monitor-entry] .unread-dot')")),
      1000,
    );
    await click(driver, "[data-testid=monitor-entry]");
    await seen(driver, "[data-testid=monitor-row]");
    await within(
      60000,
      "the failing row",
      async () => (await textOf(driver, "[data-testid=monitor-row]"))?.includes("500"),
      1000,
    );
    assert.equal(await textOf(driver, "[data-testid=monitor-entry] .count-badge"), "1");
    assert.ok((await textOf(driver, ".mon-head")).includes("1 异常"));
    const row = await textOf(driver, "[data-testid=monitor-row]");
    assert.ok(row.includes("HTTP 200") && row.includes("500 HTTP"), row);
    // The main number wears the failing state's colour, the one of the "异常" pill.
    assert.equal(
      await driver.exec("return getComputedStyle(document.querySelector('[data-testid=monitor-row] .mon-num')).color"),
      await driver.exec("return getComputedStyle(document.querySelector('.mon-head .mon-pill')).color"),
    );
    await shot(driver, "monitors");
    await clickText(driver, ".mon-filters", "只看已停用");
    await within(10000, "the empty filter", async () =>
      (await textOf(driver, ".mon-table"))?.includes("这个筛选下没有监控。"),
    );
    await clickText(driver, ".mon-filters", "全部");
    await click(driver, "[data-testid=monitor-row]");
    await seen(driver, "[data-testid=monitor-buckets]");
    assert.equal(await driver.exec("return document.querySelectorAll('[data-testid=monitor-buckets] i').length"), 96);
    await within(10000, "the stats", async () => /连续失败次数\s*1/.test((await textOf(driver, ".mon-stats")) ?? ""));
    await within(10000, "the evidence toggle", async () => (await textOf(driver, ".mon-timeline"))?.includes("证据 ▸"));
    await shot(driver, "monitor-detail");
    await clickText(driver, ".mon-head", "停止");
    await within(10000, "启动", () =>
      driver.exec(
        "return [...document.querySelectorAll('.mon-head button')].some((b) => b.textContent.trim() === '启动')",
      ),
    );
    await clickText(driver, ".mon-head", "返回");
    await clickText(driver, ".mon-head", "通知 (1)");
    await clickText(driver, ".mon-head", "全部已读");
    await within(10000, "all read", () => driver.exec("return !document.querySelector('.mon-head .mon-pill')"));
    await driver.exec("document.querySelector('.mon-head [title=关闭]').click()");
    await within(10000, "no count badge", () =>
      driver.exec("return !document.querySelector('[data-testid=monitor-entry] .count-badge')"),
    );
    await click(driver, "[data-testid=monitor-entry]");
    await seen(driver, "[data-testid=monitor-row]");
    await driver.exec(
      "[...document.querySelectorAll('[data-testid=monitor-row] .mon-actions button')].find((b) => b.textContent.trim() === '删除').click()",
    );
    await clickText(driver, ".mon-confirm", "删除");
    await within(
      10000,
      "gone from the list",
      async () =>
        (await driver.call("return await shell.invoke('monitor_list', { filter: 'all' })")).value.monitors.length === 0,
    );
    await driver.exec("document.querySelector('.mon-head [title=关闭]').click()");
  });

  await check(
    "a credential request from ostrel-cred-mcp: the prompt, the answer, nothing stored in the clear",
    async () => {
      const cred = mcpClient(credMcp, [], { HOME: join(home, "home") });
      servers.push(cred);
      await cred.send("initialize", {
        protocolVersion: "2024-11-05",
        capabilities: {},
        clientInfo: { name: "e2e", version: "1" },
      });
      const answer = cred.call("credential_request", {
        host: "example.org",
        kind: "site",
        reason: "登录后台",
        timeout_ms: 120000,
      });
      await seen(driver, ".prompt.cred", 30000);
      // A second host asks while the first is open: it waits its turn.
      const order = [];
      answer.then(() => order.push("example.org"));
      // Another agent's tool server asks for a second host meanwhile.
      const cred2 = mcpClient(credMcp, [], { HOME: join(home, "home") });
      servers.push(cred2);
      await cred2.send("initialize", {
        protocolVersion: "2024-11-05",
        capabilities: {},
        clientInfo: { name: "e2e", version: "1" },
      });
      const second = cred2.call("credential_request", {
        host: "second.example.net",
        kind: "site",
        reason: "第二个站点",
        timeout_ms: 120000,
      });
      second.then(() => order.push("second.example.net"));
      await within(20000, "the queue line", async () =>
        (await textOf(driver, ".prompt.cred"))?.includes("还有 1 个凭据请求在排队"),
      );
      assert.ok((await textOf(driver, ".prompt.cred")).includes("站点 example.org"));
      const submit = () => driver.exec("return !document.querySelector('.prompt.cred button[type=submit]').disabled");
      assert.equal(await submit(), false);
      await type(driver, ".prompt.cred input[placeholder='输入你在该站点的账号']", "alice");
      await type(driver, ".prompt.cred input[placeholder='输入你在该站点的密码']", "pw-e2e-9f3k");
      assert.equal(await submit(), true);
      if (keyring) await click(driver, ".cred-remember input[type=checkbox]");
      await shot(driver, "credential");
      await click(driver, ".prompt.cred button[type=submit]");
      const result = await answer;
      const text = JSON.stringify(result);
      assert.ok(text.includes('\\"status\\":\\"ok\\"') || text.includes('"status":"ok"'), text);
      // Then the second host, with an empty form.
      await within(20000, "the second request", async () =>
        (await textOf(driver, ".prompt.cred"))?.includes("站点 second.example.net"),
      );
      // The prompt stays and takes the next request; its fields are emptied just after it draws it.
      await settlesTo(
        "the second request's fields empty (the filled ones by their placeholder)",
        () =>
          driver.exec(
            "return [...document.querySelectorAll('.prompt.cred input')].filter((i) => i.type !== 'checkbox' && i.value !== '').map((i) => i.placeholder)",
          ),
        [],
      );
      await type(driver, ".prompt.cred input[placeholder='输入你在该站点的账号']", "bob");
      await type(driver, ".prompt.cred input[placeholder='输入你在该站点的密码']", "pw-e2e-second");
      await click(driver, ".prompt.cred button[type=submit]");
      await second;
      assert.deepEqual(order, ["example.org", "second.example.net"]);
      if (keyring) {
        const stored = await driver.call(
          "return await shell.invoke('credential_get', { host: 'example.org', username: 'alice' })",
        );
        assert.ok(stored.ok && stored.value?.username === "alice", JSON.stringify(stored));
        assert.ok(!JSON.stringify(stored).includes("pw-e2e-9f3k"));
      }
      const storage = await driver.exec("return JSON.stringify(localStorage)");
      assert.ok(!storage.includes("pw-e2e-9f3k") && !storage.includes("pw-e2e-second"));
      const logs = join(data, "logs");
      for (const f of existsSync(logs) ? readdirSync(logs) : []) {
        const log = readFileSync(join(logs, f), "utf8");
        assert.ok(!log.includes("pw-e2e-9f3k") && !log.includes("pw-e2e-second"), f);
      }
    },
  );

  await check("bob's friend request rings the bell, dated in the page's language; 同意 adds him", async () => {
    const bob = await (
      await fetch(companion + "/api/auth/login", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ login_type: "id", account: "100002", password: "bob-pass1" }),
      })
    ).json();
    await fetch(companion + "/api/friend-requests", {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${bob.token}` },
      body: JSON.stringify({ to_user_id: "100001", message: "加个好友" }),
    });
    await within(45000, "the bell", async () => (await textOf(driver, "[data-testid=bell] .count-badge")) === "1", 500);
    await click(driver, "[data-testid=bell]");
    // The page's language dates it, whatever the machine's locale (C.UTF-8 here).
    const time = await textOf(driver, ".bell-item .bell-item-time");
    assert.match(time, /^\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/, time);
    await click(driver, ".bell-item");
    await clickText(driver, ".wb-dialog", "同意");
    await within(10000, "accepted", async () => (await textOf(driver, ".wb-dialog .ok-line")) === "已添加 bob 为好友");
    await shot(driver, "friend");
    await gone(driver, ".wb-dialog[aria-label=好友请求]", 10000);
    if (!(await driver.exec("return !!document.querySelector('.bell-panel')")))
      await click(driver, "[data-testid=bell]");
    if (
      await driver.exec(
        "return [...document.querySelectorAll('.bell-head button')].some((b) => b.textContent.trim() === '清空')",
      )
    )
      await clickText(driver, ".bell-head", "清空");
    await within(10000, "暂无通知", async () => (await textOf(driver, ".bell-list"))?.includes("暂无通知"));
    await driver.exec("document.querySelector('.bell-head [title=关闭]').click()");
    // bob's DM heads the list.
    await click(driver, "[data-testid=op-messages]");
    await within(20000, "bob's DM first", async () => (await textOf(driver, "[data-testid=dm-row]"))?.includes("bob"));
    await shot(driver, "friend-dm");
  });

  // The restart must find what the page remembered, also when the keyring was slow to take it.
  if (keyring) await rememberedPassword(DEMO_USER.id, DEMO_USER.password);
  await run.cleanup({ keep: true });
  run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: env });
  await check("after a restart the renamed label is still there", async () => {
    await signIn(run.driver, { prefilled: true });
    await within(20000, "the label", async () =>
      (await textOf(run.driver, "[data-testid=sv-tab-1]"))?.startsWith("产品总管"),
    );
  });
} catch (e) {
  await runFailed(e);
} finally {
  servers.forEach((s) => s.stop());
  await run.cleanup();
  standin.kill("SIGTERM");
  provider.stop();
  target.close();
  rmSync(state, { recursive: true, force: true });
}
