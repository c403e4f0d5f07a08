// The workbench in headless Chromium: the stand-in bridge answers the native commands as
// the ticket, monitor, canvas, approval and credential sides would, the companion stand-in
// serves the account, bots and notifications. Each screen is saved for a person to look at.
//   node workbench_browser.mjs <pindle-standin binary> <screens dir> [built test page]
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bridgeScript, buildTestPage, csp, launch, runner, servePage, startStandin, within } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [standinBinary, screensDir, prebuilt] = process.argv.slice(2);
const screens = screensDir ?? join(here, "..", "..", "..", "build", "page-screens");
mkdirSync(screens, { recursive: true });
const dist = prebuilt ?? buildTestPage();
let companion = "";
const { server, url: pageUrl } = await servePage(dist, () => csp(companion));
const standin = await startStandin(standinBinary, join(here, "workbench_fixture.json"), pageUrl);
companion = standin.url;
const browser = await launch();

// The native side of this scenario, as source text run inside the page.
const table = `{
  read_pindle_config: ({ key }, s) => {
    if (key === "supervisors") return s.supervisors;
    return key in s.files ? s.files[key] : null;
  },
  supervisor_set_label: ({ slot, label }, s) => {
    s.supervisors = { ...s.supervisors, slots: s.supervisors.slots.map((x) => (x.slot === slot ? { ...x, label } : x)) };
    return { table: s.supervisors };
  },
  bq_connect: () => ({ serverSessionId: "s1", state: "connected", resumed: false, messageCount: 0 }),
  bq_history: () => ({ messages: [] }),
  bq_ping: () => null,
  bq_send: () => ({ status: "sent" }),
  get_gateway_diag: () => ({ runtime: { pid: 4242 }, lastError: "无" }),
  ensure_runtime_running: () => ({ pid: 4242, port: 42617, started: false }),
  ticket_list: (a, s) => ({ tickets: s.tickets, total: s.tickets.length, dispatch: s.dispatch }),
  ticket_detail: ({ id }, s) => s.details[id] ?? Promise.reject("没有这张工单：" + id),
  ticket_force_cancel: ({ id }, s) => { s.tickets = s.tickets.map((t) => (t.id === id ? { ...t, state: "cancelled" } : t)); return { warning: null }; },
  ticket_reject: ({ id, reason }, s) => { s.rejected = reason; s.tickets = s.tickets.map((t) => (t.id === id ? { ...t, state: "failed", last_event: { kind: "rejected", at: new Date().toISOString(), detail: { reason } } } : t)); return null; },
  ticket_waive: ({ id }, s) => { s.tickets = s.tickets.map((t) => (t.id === id ? { ...t, state: "ready", waived_at: 1767225600 } : t)); return null; },
  monitor_list: (a, s) => ({ monitors: s.monitors, counts: { bad: s.monitors.filter((r) => r.monitor.state === "bad").length, ok: 0 }, unread: s.unread }),
  monitor_get: ({ id }, s) => {
    const row = s.monitors.find((r) => r.monitor.id === id);
    return row ? { ...s.monitorDetail, monitor: row.monitor } : Promise.reject("监控不存在或已删除：" + id);
  },
  monitor_notifications: (a, s) => s.notes,
  monitor_notifications_read_all: (a, s) => { s.unread = 0; s.notes = s.notes.map((n) => ({ ...n, read_at: "x" })); return null; },
  monitor_pause: ({ id }, s) => { s.monitors = s.monitors.map((r) => (r.monitor.id === id ? { ...r, monitor: { ...r.monitor, state: "paused" } } : r)); return null; },
  monitor_resume: ({ id }, s) => { s.monitors = s.monitors.map((r) => (r.monitor.id === id ? { ...r, monitor: { ...r.monitor, state: "bad" } } : r)); return null; },
  monitor_delete: ({ id }, s) => { s.monitors = s.monitors.filter((r) => r.monitor.id !== id); return null; },
  canvas_api: ({ path }, s) => {
    if (path === "/api/canvas") return { status: 200, body: JSON.stringify({ canvases: Object.keys(s.canvases) }) };
    const m = path.match(/^\\/api\\/canvas\\/([^/]+)(\\/history)?$/);
    const c = m && s.canvases[decodeURIComponent(m[1])];
    if (!c) return { status: 404, body: "{}" };
    return { status: 200, body: JSON.stringify(m[2] ? { frames: c } : { frame: c[c.length - 1] }) };
  },
  canvas_doc_publish: () => Promise.reject("no canvas documents in the browser stand-in"),
  approval_answer: (a, s) => { s.answered = a; return null; },
  approval_view: () => ({ visible: null, queueLen: 0, pending: 0 }),
  credential_answer: (a, s) => { s.credential = a.payload; return null; },
}`;

const now = Date.now();
const iso = (ms) => new Date(ms).toISOString();
const seedState = {
  supervisors: {
    version: 1,
    slots: [
      { slot: 1, alias: "ostrel", bot_id: "300000001", name: "Ostrel", label: "大总管", portrait: "" },
      { slot: 3, alias: "planner", bot_id: "300000003", name: "planner", label: "planner", portrait: "" },
      { slot: 4, alias: "far", bot_id: "300000004", name: "far", label: "远端", portrait: "" },
    ],
  },
  dispatch: { capable: ["writer"], blocked: [], reason: null },
  tickets: [
    {
      id: "t-run",
      short_no: 3,
      title: "写一份周报",
      state: "running",
      requester: "ostrel",
      assignee: "writer",
      attempt: 1,
      duration_ms: 65000,
      created_at: iso(now - 60000),
      updated_at: iso(now),
      last_event: { kind: "progress", at: iso(now - 5000), detail: { phase: "写", i: 2, n: 5 } },
    },
    {
      id: "t-wait",
      short_no: 2,
      title: "截图核验首页",
      state: "waiting",
      requester: "ostrel",
      assignee: "writer",
      attempt: 1,
      duration_ms: 3720000,
      created_at: iso(now - 120000),
      updated_at: iso(now),
      last_event: { kind: "done", at: iso(now - 60000) },
    },
    {
      id: "t-ok",
      short_no: 1,
      title: "写 out/a.txt",
      state: "ready",
      requester: "ostrel",
      assignee: "writer",
      attempt: 1,
      duration_ms: 4000,
      created_at: iso(now - 300000),
      updated_at: iso(now),
      ended_at: iso(now - 200000),
      last_event: { kind: "ready", at: iso(now - 200000) },
    },
  ],
  details: {},
  monitors: [
    {
      monitor: {
        id: "m1",
        name: "订单接口",
        kind: "http",
        state: "bad",
        spec: { url: "http://127.0.0.1:9/orders", expect_status: 200 },
        interval_secs: 60,
        rule: { consecutive_bad: 1 },
        notify: { mode: "ui" },
        consecutive_bad: 1,
      },
      last_check: { ts: iso(now - 30000), state: "bad", metrics: { status: 500 } },
    },
    {
      monitor: {
        id: "m2",
        name: "磁盘",
        kind: "metric",
        state: "ok",
        spec: { command: "df -h /", threshold: 90, unit: "%", op: "<=", warn_threshold: 80 },
        interval_secs: 600,
        rule: { consecutive_bad: 2 },
        notify: { mode: "dm", dm_id: "" },
      },
      last_check: { ts: iso(now - 60000), state: "ok", metrics: { value: 41, unit: "%" } },
    },
  ],
  monitorDetail: null,
  unread: 1,
  notes: [
    {
      id: 1,
      monitor_id: "m1",
      monitor_name: "订单接口",
      state: "bad",
      summary: "HTTP 500\n详细",
      created_at: iso(now - 30000),
      read_at: null,
      send_error: null,
    },
  ],
  canvases: {
    c1: [{ frame_id: "f1", content: "<h1>周报</h1><p>进度 40%</p>", content_type: "html", timestamp: iso(now - 2000) }],
  },
};
seedState.details["t-ok"] = {
  ticket: seedState.tickets[2],
  acceptance: [{ kind: "file_exists", arg: "out/a.txt" }],
  checks: [{ id: 1, idx: 0, attempt: 1, ok: true }],
  events: [
    { id: 1, at: iso(now - 300000), actor: "system", kind: "created", detail: {} },
    { id: 2, at: iso(now - 290000), actor: "dispatcher", kind: "dispatched", detail: { assignee: "writer" } },
    { id: 3, at: iso(now - 200000), actor: "verifier", kind: "ready", detail: {} },
  ],
};
seedState.monitorDetail = {
  monitor: seedState.monitors[0].monitor,
  checks: [
    {
      id: 1,
      ts: iso(now - 30000),
      state: "bad",
      summary: "HTTP 500",
      evidence: "HTTP/1.1 500 Internal Server Error\ncontent-length: 0",
    },
  ],
  buckets: Array.from({ length: 96 }, (_, i) => (i > 90 ? "bad" : i > 40 ? "ok" : null)),
  last_duration_ms: 120,
  notify_error: null,
};

const shot = async (page, name) => {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: join(screens, `workbench-${name}.png`) });
};

const context = await browser.newContext({ viewport: { width: 1380, height: 800 } });
const page = await context.newPage();
const errors = [];
page.on("pageerror", (e) => errors.push(String(e)));
await page.addInitScript({ content: bridgeScript(companion, table) });
await page.addInitScript((seed) => Object.assign(window.__stub.state, JSON.parse(seed)), JSON.stringify(seedState));
// One continuous run on one page: its steps build on each other, and a failed one leaves a picture.
const { step, fail, finish } = runner({
  explain: (name) => shot(page, `fail-${name.replace(/\W+/g, "-").slice(0, 40)}`),
});

try {
  await page.goto(pageUrl + "/index.html");
  await step("sign-in lands on the workbench: the rail, the main DM, the tickets", async () => {
    await page.getByTestId("signin-account").fill("200001");
    await page.getByTestId("signin-password").fill("alice-pass");
    await page.getByTestId("signin-submit").click();
    await page.getByTestId("workbench").waitFor({ timeout: 20000 });
    const tab0 = page.getByTestId("sv-tab-0");
    await within(10000, "the crown", async () => (await tab0.textContent()).includes("大总管👑"));
    await within(10000, "planner at position 2", async () =>
      (await page.getByTestId("sv-tab-1").textContent()).includes("planner🛡️"),
    );
    for (const i of [2, 3, 4]) assert.equal(await page.getByTestId(`sv-tab-${i}`).textContent(), "＋");
    assert.equal(
      await page.locator(".sv-portrait").getAttribute("src"),
      "./assets/supervisor/normalized/supervisor-1.png",
    );
    await within(10000, "the cards", async () => (await page.getByTestId("ticket-card").count()) === 3);
    await within(10000, "the lights", async () =>
      (await page.getByTestId("connection-status").textContent()).includes("AI 在线"),
    );
    assert.equal(
      await page.getByTestId("connection-status").locator(".conn-group").first().getAttribute("title"),
      "运行时进程 pid 4242",
    );
    await shot(page, "landing");
  });

  await step("planner's stage and DM; Shift+F10 renames its label", async () => {
    await page.getByTestId("sv-tab-1").click();
    await within(
      10000,
      "planner's DM",
      async () => (await page.getByTestId("workbench-title").textContent()) === "planner",
    );
    await page.getByTestId("sv-tab-1").focus();
    await page.keyboard.press("Shift+F10");
    await page.getByRole("menuitem", { name: "修改标签" }).click();
    const input = page.getByLabel("修改「planner」的标签");
    await input.fill("产品总管");
    await shot(page, "rename");
    await input.press("Enter");
    await within(5000, "the new label", async () =>
      (await page.getByTestId("sv-tab-1").textContent()).startsWith("产品总管"),
    );
    const slots = await page.evaluate(() => window.__stub.state.supervisors.slots);
    assert.equal(slots.find((s) => s.slot === 3).label, "产品总管");
    // 分别 with 产品总管: no ticket of its own.
    await page.getByRole("radio", { name: "分别" }).click();
    await page.getByText("该总管还没有工单").waitFor();
    await page.getByRole("radio", { name: "全部" }).click();
  });

  await step("a ticket's detail: checks and events", async () => {
    await page.locator("[data-ticket-id=t-ok] .ticket-title").click();
    await page.getByTestId("ticket-detail").waitFor();
    const text = await page.getByTestId("ticket-detail").textContent();
    // The worker goes by the name its card gives it.
    for (const want of ["✓ 文件存在：out/a.txt", "建单", "派给 写手"])
      assert.ok(text.includes(want), `${want} in ${text}`);
    assert.ok((await page.locator("[data-ticket-id=t-ok]").textContent()).includes("GD-00001"));
    await shot(page, "ticket-detail");
    await page.locator("[data-ticket-id=t-ok] .ticket-title").click();
  });

  await step("判未完成 needs a reason; 强制中止 asks first", async () => {
    await page.locator("[data-ticket-id=t-wait]").getByRole("button", { name: "判未完成" }).click();
    const confirm = page.getByRole("button", { name: "确认未完成" });
    assert.equal(await confirm.isDisabled(), true);
    await page.getByPlaceholder("哪里没达到要求？（必填）").fill("缺少截图");
    await shot(page, "reject");
    await confirm.click();
    await within(
      5000,
      "failed",
      async () => (await page.locator("[data-ticket-id=t-wait]").getAttribute("data-state")) === "failed",
    );
    assert.ok((await page.locator("[data-ticket-id=t-wait]").textContent()).includes("人工判为未完成：缺少截图"));
    await page.locator("[data-ticket-id=t-wait]").getByRole("button", { name: "验收作废" }).click();
    await within(5000, "waived", async () =>
      (await page.locator("[data-ticket-id=t-wait]").textContent()).includes("已作废"),
    );
    await page.locator("[data-ticket-id=t-run]").getByRole("button", { name: "强制中止" }).click();
    await shot(page, "force-cancel");
    await page.getByRole("dialog").getByRole("button", { name: "强制中止" }).click();
    await within(5000, "cancelled", async () =>
      (await page.locator("[data-ticket-id=t-run]").textContent()).includes("已取消"),
    );
  });

  await step("no capable worker: the empty block names writer and its level", async () => {
    await page.evaluate(
      () =>
        (window.__stub.state.dispatch = {
          capable: [],
          blocked: [{ agent: "writer", level: "supervised" }],
          reason: "no_capable_worker",
        }),
    );
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.getByTestId("tickets-empty-block").waitFor();
    const text = await page.getByTestId("tickets-empty-block").textContent();
    assert.ok(
      text.includes("有工人，但都接不了单") && text.includes("「writer」") && text.includes("「需审批」"),
      text,
    );
    await shot(page, "no-capable-worker");
    await page.evaluate(() => (window.__stub.state.dispatch = { capable: ["writer"], blocked: [], reason: null }));
  });

  await step("the canvas thumbnail and its bar", async () => {
    await within(15000, "the canvas", async () => (await page.getByTestId("canvas-thumb").count()) === 1);
    assert.ok((await page.locator(".canvas-thumb-title").textContent()).startsWith("画布 c1 · HTML · "));
    await shot(page, "canvas-thumb");
  });

  await step("monitors: badge, list, filter, detail, notifications", async () => {
    await within(10000, "the badge", async () => (await page.getByTestId("monitor-entry").textContent()) === "监控1");
    await page.getByTestId("monitor-entry").click();
    await page.getByTestId("monitor-row").first().waitFor();
    const head = await page.locator(".mon-head").textContent();
    assert.ok(head.includes("1 异常") && head.includes("通知 (1)"), head);
    const row = await page.getByTestId("monitor-row").first().textContent();
    assert.ok(row.includes("HTTP 200") && row.includes("500 HTTP"), row);
    await shot(page, "monitor-list");
    await page.getByRole("button", { name: "只看已停用" }).click();
    await page.getByText("这个筛选下没有监控。").waitFor();
    await page.getByRole("button", { name: "全部" }).click();
    await page.getByTestId("monitor-row").first().click();
    await page.getByTestId("monitor-buckets").waitFor();
    assert.equal(await page.locator("[data-testid=monitor-buckets] i").count(), 96);
    await page.getByRole("button", { name: "证据 ▸" }).click();
    await shot(page, "monitor-detail");
    await page.getByRole("button", { name: "停止" }).click();
    await page.getByRole("button", { name: "启动" }).waitFor();
    await page.getByRole("button", { name: "返回" }).click();
    await page.getByRole("button", { name: "通知 (1)" }).click();
    await page.getByRole("button", { name: "全部已读" }).click();
    await within(
      5000,
      "read",
      async () => (await page.locator(".mon-head").textContent()).includes("条未读") === false,
    );
    await shot(page, "monitor-notifications");
    await page.getByRole("button", { name: "返回" }).click();
    await page.getByTestId("monitor-row").first().getByRole("button", { name: "删除" }).click();
    await shot(page, "monitor-delete");
    await page.locator(".mon-confirm").getByRole("button", { name: "删除" }).click();
    await within(5000, "gone", async () => (await page.getByTestId("monitor-row").count()) === 1);
    await page.locator(".mon-head [title=关闭]").click();
    await within(5000, "no badge", async () => (await page.getByTestId("monitor-entry").textContent()) === "监控");
  });

  await step("an approval interrupts with its countdown; 允许一次 answers it", async () => {
    await page.evaluate(() =>
      window.__pageTest.store.getState().setApprovalPrompt({
        open: true,
        agent: "ostrel",
        sessionId: "s1",
        requestId: "apr_1",
        tool: "shell",
        summary: "command: ls -la",
        timeoutSecs: 90,
        receivedAtMs: Date.now(),
        queueLen: 2,
        pending: 3,
      }),
    );
    await page.getByText("需要你的批准").waitFor();
    assert.ok((await page.getByTestId("approval-countdown").textContent()).startsWith("剩余 1:"));
    await page.getByText("还有 2 条在排队，答复后按到达顺序继续。").waitFor();
    await shot(page, "approval");
    await page.getByRole("button", { name: "允许一次" }).click();
    await within(5000, "closed", async () => (await page.getByText("需要你的批准").count()) === 0);
    assert.deepEqual(await page.evaluate(() => window.__stub.state.answered), {
      agent: "ostrel",
      sessionId: "s1",
      requestId: "apr_1",
      decision: "approve",
    });
  });

  await step("credential requests queue; the secret goes only to credential_answer", async () => {
    await page.evaluate(() => {
      window.__stub.emit("cred:request", {
        id: "r1",
        host: "example.org",
        kind: "site",
        reason: "登录后台看订单",
        step: 3,
        taskId: "t-run",
        tool: "browser_login",
        username: null,
      });
      window.__stub.emit("cred:request", {
        id: "r2",
        host: "mail.qq.com",
        kind: "mail",
        reason: "收验证码邮件",
        step: null,
        taskId: null,
        tool: "mail",
        username: "a@qq.com",
      });
    });
    await page.getByText("这个任务需要你的凭据").waitFor();
    await page.getByText("还有 1 个凭据请求在排队").waitFor();
    const submit = page.getByRole("button", { name: "允许并填入" });
    assert.equal(await submit.isDisabled(), true);
    await page.getByPlaceholder("输入你在该站点的账号").fill("alice");
    await page.getByPlaceholder("输入你在该站点的密码").fill("pw-e2e-secret");
    await page.getByLabel("记住（存进系统钥匙串）").check();
    await shot(page, "credential-site");
    await submit.click();
    await page.getByText("邮箱服务 · mail.qq.com").waitFor();
    assert.deepEqual(await page.evaluate(() => window.__stub.state.credential), {
      id: "r1",
      status: "ok",
      username: "alice",
      secret: "pw-e2e-secret",
      remember: true,
    });
    await shot(page, "credential-mail");
    await page.getByRole("button", { name: "拒绝" }).click();
    const stored = await page.evaluate(
      () => JSON.stringify(localStorage) + JSON.stringify(window.__pageTest.store.getState()),
    );
    assert.ok(!stored.includes("pw-e2e-secret"), "the secret reached storage or the store");
  });

  await step("bob's friend request rings the bell; 同意 adds him", async () => {
    const bob = await (
      await fetch(companion + "/api/auth/login", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ login_type: "id", account: "200002", password: "bob-pass1" }),
      })
    ).json();
    const token = bob.token ?? bob.data?.token;
    assert.ok(token, JSON.stringify(bob));
    const sent = await fetch(companion + "/api/friend-requests", {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
      body: JSON.stringify({ to_user_id: "200001", message: "加个好友" }),
    });
    assert.equal(sent.status, 200);
    await page.clock?.fastForward?.(0);
    await within(40000, "the bell", async () => (await page.getByTestId("bell").textContent()).includes("1"), 250);
    await page.getByTestId("bell").click();
    await shot(page, "bell");
    await page.locator(".bell-item").first().click();
    await page.getByRole("button", { name: "同意" }).click();
    await page.getByText("已添加 bob 为好友").waitFor();
    await shot(page, "friend-accepted");
    await within(5000, "gone", async () => (await page.getByText("已添加 bob 为好友").count()) === 0);
    assert.equal((await page.evaluate(() => window.__pageTest.store.getState().dmChannels))[0].friendName, "bob");
  });
  assert.deepEqual(errors, []);
} catch (e) {
  fail(e);
}
await finish(async () => {
  await browser.close();
  server.close();
  standin.stop();
});
