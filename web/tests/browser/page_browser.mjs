// The page in headless Chromium against a stand-in bridge and the companion stand-in.
//   node page_browser.mjs <pindle-standin binary> [built test page]
import assert from "node:assert/strict";
import { join } from "node:path";
import { rmSync } from "node:fs";
import { bridgeScript, buildTestPage, csp, launch, runner, servePage, startStandin, within } from "./harness.mjs";
import { dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [standinBinary, prebuilt] = process.argv.slice(2);
const dist = prebuilt ?? buildTestPage();
let companion = "";
const { server, url: pageUrl } = await servePage(dist, () => csp(companion));
const standin = await startStandin(standinBinary, join(here, "fixture.json"), pageUrl);
companion = standin.url;
const browser = await launch();

const { scenario, finish } = runner({
  after: async () => {
    for (const c of browser.contexts()) await c.close();
  },
});

async function open({ table = "{}", clock = false, storage = {} } = {}) {
  await standin.reset();
  const context = await browser.newContext({ viewport: { width: 1380, height: 800 } });
  const page = await context.newPage();
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  if (clock) await page.clock.install();
  await page.addInitScript(
    ({ storage }) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
    },
    { storage },
  );
  await page.addInitScript({ content: bridgeScript(companion, table) });
  await page.goto(pageUrl + "/index.html");
  // From here on page time moves only when a scenario runs the clock.
  // A second ahead of the page's own clock, read again if a busy machine let it pass first.
  for (let tries = 0; clock; tries++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(new Date(now + 1000));
      break;
    } catch (e) {
      if (tries >= 4 || !String(e.message).includes("to the past")) throw e;
    }
  }
  return { page, context, logs, requests };
}

const calls = (page, cmd) =>
  page.evaluate((cmd) => window.__stub.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const state = (page) =>
  page.evaluate(() => {
    const s = window.__pageTest.store.getState();
    return {
      user: s.serverUser,
      servers: s.servers,
      dms: s.dmChannels,
      current: s.currentChannelId,
      messages: s.serverMessages,
      display: s.messages,
    };
  });

async function signIn(page, account = "200001", password = "alice-pass") {
  await page.getByTestId("signin-account").waitFor();
  await page.getByTestId("signin-account").fill(account);
  await page.getByTestId("signin-password").fill(password);
  await page.getByTestId("signin-submit").click();
}

scenario("first run: the card provisions with the catalogue's model, then the sign-in screen", async () => {
  const { page } = await open({
    table: `{
      get_first_run_state: () => ({ initialized: false }),
      firstrun_status: (a, s) => ({ state: s.provisioned ? "ready" : "needs-key", keyUrl: "https://keys.example" }),
      firstrun_provision: (a, s) => { s.provisioned = true; return { state: "ready" }; },
    }`,
  });
  await page.getByTestId("firstrun").waitFor();
  await page.getByTestId("firstrun-provider").selectOption("deepseek");
  // Only chat models are offered.
  assert.deepEqual(await page.getByTestId("firstrun-model").locator("option").allTextContents(), ["DeepSeek Chat"]);
  await page.getByTestId("firstrun-key").fill("  sk-test  ");
  await page.getByTestId("firstrun-save").click();
  await page.getByTestId("signin").waitFor();
  assert.deepEqual(await calls(page, "firstrun_provision"), [
    {
      family: "deepseek",
      model: "deepseek-chat",
      baseUrl: "https://api.deepseek.com/v1",
      key: "sk-test",
      contextWindow: 64000,
      maxTokens: 8192,
    },
  ]);
});

scenario("a render error shows the crash panel and reaches the front-end log", async () => {
  const { page } = await open({ table: `{ get_app_version: () => ({ not: "text" }) }` });
  await page.getByText("界面出错了").waitFor();
  const logged = await calls(page, "log_frontend_error");
  assert.ok(
    logged.some((a) => /Objects are not valid|React error #31/.test(a.message) && a.componentStack),
    JSON.stringify(logged),
  );
});

scenario("no configured provider: the model card instead of the form", async () => {
  const { page } = await open({ table: `{ providers_list: () => [{ reference: "x", baseUrl: "", model: "m" }] }` });
  await page.getByTestId("no-model").waitFor();
  assert.equal(await page.getByTestId("signin-submit").count(), 0);
});

scenario("account sign-in: communities with levels, DMs, the title bar, the remembered account", async () => {
  // The page's own clock: sign-in on a busy machine may need a retry's timer.
  const { page } = await open();
  await signIn(page);
  // Communities and DMs load separately: wait for both.
  await within(60000, "the account data", async () => {
    const now = await state(page);
    return now.servers.length === 2 && now.dms.length >= 2 ? true : null;
  });
  const s = await state(page);
  assert.equal(s.user.id, "200001");
  assert.deepEqual(
    s.servers.map((x) => [x.name, x.permission_level]),
    [
      ["alice 的社区", 5],
      ["bob 的社区", 2],
    ],
  );
  assert.ok(s.dms.length >= 2);
  await page.getByTestId("titlebar-level").waitFor();
  assert.match(await page.getByTestId("titlebar-level").textContent(), /^Ostrel · LV\d+ · \S+/);
  // The bound main bot and its direct message are known: the workbench on that DM at once.
  await page.getByTestId("workbench").waitFor({ timeout: 30000 });
  const landed = await state(page);
  assert.equal(landed.dms.find((d) => d.id === landed.current)?.friendId, "300000001");
  // The remembered sign-in may still be on its way after the landing: the keyring first, then the record.
  const record = await within(
    30000,
    "the remembered record",
    async () => (await calls(page, "write_pindle_config")).filter((x) => x.key === "credentials").at(-1)?.value ?? null,
  );
  assert.deepEqual(record, { username: "200001", remember: true });
  assert.equal(await page.evaluate(() => window.__stub.state.keyring["200001"]), "alice-pass");
});

scenario("without a known supervisor the landing waits 3 s, then takes the first non-category channel", async () => {
  const { page } = await open({ clock: true });
  // No main bot either: sign-in would otherwise make one, and with it a known supervisor.
  await standin.control("POST", "/__control/faults", {
    method: "POST",
    path: "/api/user/bots",
    status: 500,
    body: { message: "down" },
    times: -1,
  });
  await signIn(page, "200003", "carol-pass");
  await within(60000, "the account data", async () => ((await state(page)).servers.length === 1 ? true : null));
  await page.clock.runFor(2800);
  assert.equal((await state(page)).current, null);
  await page.clock.runFor(300);
  await within(30000, "the fallback channel", async () => (await state(page)).current === "100000000001" || null);
  assert.equal(await page.getByTestId("channel-header").textContent(), "# 大厅");
  assert.deepEqual(
    (await state(page)).servers.map((x) => x.permission_level),
    [2],
  );
});

scenario("a supervisor DM known late opens the workbench, unless the user already picked a view", async () => {
  for (const picks of [false, true]) {
    const { page } = await open();
    // The DM list (and with it the supervisor's DM) answers only when let go.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/api/dm/list**", async (route) => {
      const answer = await route.fetch();
      await held;
      await route.fulfill({ response: answer });
    });
    await signIn(page);
    await within(60000, "the communities", async () => ((await state(page)).servers.length === 2 ? true : null));
    if (picks) {
      await page.getByTestId("op-groups").click();
      await within(10000, "a community channel", async () => (await state(page)).current || null);
    }
    release();
    await within(30000, "the DMs", async () => ((await state(page)).dms.length >= 2 ? true : null));
    if (!picks) {
      await page.getByTestId("workbench").waitFor({ timeout: 30000 });
      continue;
    }
    // The landing is decided on the render after the DMs arrive; give it a few frames.
    await page.evaluate(
      () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))),
    );
    assert.equal(await page.getByTestId("workbench").count(), 0, "the late landing took the user back");
    assert.equal(await page.getByTestId("channel-header").textContent(), "# 大厅");
  }
});

scenario("new device: pasting 12-34-56 style submits; a final failure closes after 2 s", async () => {
  const { page } = await open({ clock: true });
  await signIn(page, "200002", "bob-pass1");
  await page.getByTestId("device-verify").waitFor();
  // The sign-in's challenge comes with a code and the dialog asks for a fresh one at once,
  // which replaces it: the code to type is the one sent after that request was answered.
  await within(
    30000,
    "the dialog's code request",
    async () =>
      (await standin.control("GET", "/__control/log")).requests.some(
        (r) => r.path === "/api/auth/verification/send" && r.status === 200,
      ) || null,
  );
  const code = await within(
    30000,
    "the code",
    async () => (await standin.control("GET", "/__control/codes")).codes.at(-1)?.code,
  );
  const dashed = `${code.slice(0, 2)}-${code.slice(2, 4)}-${code.slice(4)}`;
  await page.getByTestId("code-cell-0").focus();
  await page.evaluate((text) => {
    const dt = new DataTransfer();
    dt.setData("text", text);
    document.activeElement.dispatchEvent(
      new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }),
    );
  }, dashed);
  await within(60000, "the sign-in", async () => {
    await page.clock.runFor(200);
    return (await state(page)).user?.id === "200002" || null;
  });

  const second = await open({ clock: true });
  await standin.control("POST", "/__control/faults", {
    method: "POST",
    path: "/api/auth/verify-device",
    status: 400,
    body: { message: "验证码错误，剩余 0 次" },
    times: -1,
  });
  await signIn(second.page, "200002", "bob-pass1");
  await second.page.getByTestId("device-verify").waitFor();
  for (let i = 0; i < 6; i++) await second.page.getByTestId(`code-cell-${i}`).fill(String(i));
  await second.page.clock.runFor(200);
  await second.page.getByTestId("verify-error").waitFor();
  assert.equal(await second.page.getByTestId("verify-error").textContent(), "验证尝试次数过多，请重新登录");
  await second.page.clock.runFor(1900);
  assert.equal(await second.page.getByTestId("device-verify").count(), 1, "still open before 2 s");
  await second.page.clock.runFor(200);
  await second.page.getByTestId("device-verify").waitFor({ state: "detached" });
  await standin.control("DELETE", "/__control/faults");
});

scenario("registration checks a lower-case invite upper-cased after 400 ms, never at five characters", async () => {
  const { page, requests } = await open({ clock: true });
  await page.getByTestId("to-register").click();
  const invite = page.getByTestId("register-invite");
  await invite.fill("good0");
  await page.clock.runFor(1000);
  assert.equal(requests.filter((u) => u.includes("/api/auth/invite/validate")).length, 0);
  await invite.fill("good01");
  await page.clock.runFor(399);
  assert.equal(requests.filter((u) => u.includes("/api/auth/invite/validate")).length, 0);
  await page.clock.runFor(2);
  await page.getByTestId("invite-state").waitFor();
  assert.deepEqual(
    requests.filter((u) => u.includes("/api/auth/invite/validate")).map((u) => new URL(u).search),
    ["?code=GOOD01"],
  );
  assert.equal(await page.getByTestId("invite-state").textContent(), "邀请码有效");
});

scenario(
  "ten 401s in a minute: one handler call and the sign-in screen returns; a held request fails at 30 s",
  async () => {
    const { page, logs } = await open({ clock: true });
    await signIn(page);
    await within(60000, "signed in", async () => (await state(page)).servers.length === 2 || null);
    await standin.control("POST", "/__control/faults", {
      method: "GET",
      path: "/api/users/*",
      status: 401,
      body: { message: "unauthorized" },
      times: -1,
    });
    const failures = await page.evaluate(async () => {
      const out = [];
      for (let i = 0; i < 10; i++)
        out.push(
          await window.__pageTest.api.request("/api/users/200001/profile").then(
            () => "ok",
            (e) => e.message,
          ),
        );
      return out;
    });
    assert.equal(failures.filter((f) => f === "ok").length, 0);
    assert.equal(failures[0], "unauthorized");
    await page.clock.runFor(10);
    await page.getByTestId("signin").waitFor();
    assert.equal(logs.filter((l) => l.includes("401 Unauthorized — clearing auth")).length, 1);
    await standin.control("DELETE", "/__control/faults");

    await standin.control("POST", "/__control/faults", { method: "GET", path: "/api/version", hold: true, times: 1 });
    const held = page.evaluate(() =>
      window.__pageTest.api.request("/api/version?product=ostrelai").then(
        () => "ok",
        (e) => e.message,
      ),
    );
    await page.clock.runFor(29_000);
    const early = await Promise.race([held, new Promise((r) => setTimeout(() => r("pending"), 300))]);
    assert.equal(early, "pending");
    await page.clock.runFor(1_100);
    assert.match(await held, /超时/);
    await standin.control("DELETE", "/__control/faults");
  },
);

scenario(
  "live sync: one socket, one reconnect at 3 s with register first, queued frames in order, echoes",
  async () => {
    const { page } = await open({ clock: true });
    await signIn(page);
    await within(60000, "the socket", async () =>
      (await standin.control("GET", "/__control/log")).sockets.length >= 1 ? true : null,
    );
    await page.evaluate(() => {
      for (let i = 0; i < 5; i++) window.__pageTest.singletonConnect("200001", "m1_ostrelai");
    });
    await page.clock.runFor(500);
    assert.equal(
      (await standin.control("GET", "/__control/log")).sockets.length,
      1,
      "rapid connects open no second socket",
    );

    // A drop: frames sent meanwhile wait, then go out after register, in order.
    await standin.control("POST", "/__control/faults", {
      method: "*",
      path: "/api/users/200001/profile",
      status: 200,
      body: {},
      drop_sockets: true,
      times: 1,
    });
    await page.evaluate(() => window.__pageTest.api.request("/api/users/200001/profile").catch(() => undefined));
    await within(
      30000,
      "the close",
      async () => (await page.evaluate(() => window.__pageTest.store.getState().connected)) === false || null,
    );
    await page.evaluate(() => {
      for (const n of [1, 2])
        window.__pageTest.singletonSendWsMessage({
          type: "sync_message",
          message_id: `q${n}`,
          channel_id: "100000000001",
          sender_id: "200001",
          sender_type: "user",
          sender_name: "alice",
          content: `queued ${n}`,
          timestamp: Date.now(),
        });
    });
    await page.clock.runFor(2900);
    assert.equal((await standin.control("GET", "/__control/log")).sockets.length, 1, "no reconnect before 3 s");
    await page.clock.runFor(200);
    await within(30000, "one reconnect", async () =>
      (await standin.control("GET", "/__control/log")).sockets.length === 2 ? true : null,
    );
    const stored = await within(30000, "the queued frames", async () => {
      const rows = (await standin.control("GET", "/__control/rows/messages")).rows.filter((r) =>
        String(r.content).startsWith("queued"),
      );
      return rows.length === 2 ? rows : null;
    });
    assert.deepEqual(
      stored.map((r) => r.content),
      ["queued 1", "queued 2"],
    );
    await page.clock.runFor(5000);
    assert.equal((await standin.control("GET", "/__control/log")).sockets.length, 2, "exactly one reconnect");

    // Own echo, before and after the HTTP answer: the pending message is confirmed, never copied.
    for (const echo of ["before", "after"]) {
      await standin.control("POST", "/__control/faults", { method: "POST", path: "/api/channels/*", echo, times: 1 });
      const text = `echo ${echo}`;
      await page.evaluate(async (text) => {
        const t = window.__pageTest;
        const id = `tmp-${Math.random()}`;
        t.store.getState().addServerMessage("100000000001", {
          id,
          senderId: "200001",
          content: text,
          timestamp: Date.now(),
          status: "pending",
        });
        const answer = await t.api.sendMessage("100000000001", {
          content: text,
          sender_id: "200001",
          sender_name: "alice",
        });
        t.store.getState().updateServerMessageId("100000000001", id, String(answer?.id ?? answer?.data?.id));
        t.store
          .getState()
          .updateServerMessageStatus("100000000001", String(answer?.id ?? answer?.data?.id), "confirmed");
      }, text);
      await page.clock.runFor(100);
      const list = await within(30000, "the echo", async () => {
        const l = (await state(page)).messages["100000000001"].filter((m) => m.content === text);
        return l.length >= 1 && l.every((m) => m.status === "confirmed") ? l : null;
      });
      assert.equal(list.length, 1, `echo ${echo}: ${JSON.stringify(list)}`);
    }
    await standin.control("DELETE", "/__control/faults");
    // The same text from another sender is a message of its own.
    await standin.control("POST", "/__control/post", {
      as: "200002",
      channel_id: "100000000001",
      content: "echo before",
    });
    await within(30000, "the other sender's message", async () => {
      const l = (await state(page)).messages["100000000001"].filter((m) => m.content === "echo before");
      return l.length === 2 ? true : null;
    });
  },
);

scenario("local bots: the storage list moves into the file; the identity file gets the bound bot", async () => {
  const { page } = await open({ storage: { local_bot_ids: JSON.stringify(["300000009"]) } });
  const first = await within(30000, "the bot_ids file", async () =>
    (await calls(page, "write_pindle_config")).find((w) => w.key === "bot_ids"),
  );
  assert.deepEqual(first.value, { bot_ids: ["300000009"] });
  await signIn(page);
  // The main bot's DM is linked into the same entry after sign-in.
  const identity = await within(60000, "the identity file", async () =>
    page.evaluate(
      () => window.__stub.state.files["bot-identity"]?.ostrel?.dm_linked && window.__stub.state.files["bot-identity"],
    ),
  );
  assert.deepEqual(identity, {
    ostrel: {
      bot_id: "300000001",
      token: "bt-ostrel",
      api_url: standin.url,
      dm_id: "30000000199200001",
      dm_linked: true,
    },
  });
  assert.deepEqual(await page.evaluate(() => window.__stub.state.files.bot_ids), { bot_ids: ["300000001"] });
  assert.ok((await calls(page, "restrict_config_file")).some((a) => a.key === "bot-identity"));
});

scenario(
  "widgets: a sixth toast pushes out the first; a menu near the right edge opens leftwards; two confirms both answered",
  async () => {
    const { page } = await open();
    await page.getByTestId("signin").waitFor();
    await page.evaluate(() => {
      for (let i = 1; i <= 6; i++) window.__pageTest.toast(`第 ${i} 条`, "info");
    });
    assert.deepEqual(await page.getByTestId("toast").locator(".toast-message").allTextContents(), [
      "第 2 条",
      "第 3 条",
      "第 4 条",
      "第 5 条",
      "第 6 条",
    ]);
    await page.evaluate(() => window.__pageTest.openMenu(1380 - 20, 100));
    const box = await page.getByTestId("context-menu").boundingBox();
    assert.ok(box.x + box.width <= 1380 - 8 && box.x < 1360 - 150, JSON.stringify(box));
    await page.mouse.click(200, 400);
    await page.getByTestId("context-menu").waitFor({ state: "detached" });
    const answers = page.evaluate(() =>
      Promise.all([
        window.__pageTest.showConfirm("第一个？"),
        window.__pageTest.showConfirm({ message: "第二个？", confirmText: "好" }),
      ]),
    );
    await page.getByText("第一个？").waitFor();
    await page.getByTestId("confirm").getByText("确定").click();
    await page.getByText("第二个？").waitFor();
    await page.getByTestId("confirm").getByText("取消").click();
    assert.deepEqual(await answers, [true, false]);
  },
);

scenario("a sent friend request is cancelled with the id the service gave it", async () => {
  const { page } = await open();
  await signIn(page);
  await within(60000, "signed in", async () => (await state(page)).user || null);
  await page.evaluate(() => window.__pageTest.openAddFriend());
  await page.getByPlaceholder("输入用户名或ID搜索").fill("200003");
  await page.getByRole("button", { name: "搜索" }).click();
  await page.getByText("ID: 200003").waitFor();
  await page.getByRole("button", { name: "添加", exact: true }).click();
  await page.getByText("已发送的请求").waitFor();
  const pending = await within(30000, "the request", async () =>
    (await standin.control("GET", "/__control/rows/friend_requests")).rows.find((r) => r.to_id === "200003"),
  );
  await page.getByRole("button", { name: "取消" }).click();
  await page.getByText("已发送的请求").waitFor({ state: "detached" });
  const rows = (await standin.control("GET", "/__control/rows/friend_requests")).rows.filter(
    (r) => r.id === pending.id,
  );
  assert.deepEqual(rows, []);
});

await finish(async () => {
  await browser.close();
  standin.stop();
  server.close();
  if (!prebuilt) rmSync(dist, { recursive: true, force: true });
});
