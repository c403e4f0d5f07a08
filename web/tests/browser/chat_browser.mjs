// The chat views in headless Chromium: the stand-in bridge and the companion stand-in.
// Screenshots of every screen go to <out>/page-screens (the build folder when given).
//   node chat_browser.mjs <pindle-standin binary> [screens dir] [built test page]
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bridgeScript, buildTestPage, csp, launch, runner, servePage, startStandin, within } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [standinBinary, screensArg, prebuilt] = process.argv.slice(2);
const screens = screensArg ?? join(here, "..", "..", "..", "build", "page-screens");
mkdirSync(screens, { recursive: true });
const dist = prebuilt ?? buildTestPage();
let companion = "";
const { server, url: pageUrl } = await servePage(dist, () => csp(companion));
const standin = await startStandin(standinBinary, join(here, "chat_fixture.json"), pageUrl);
companion = standin.url;
const browser = await launch();

// A 2×2 PNG for the picture chip.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGNkYPjPwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==",
  "base64",
);
const TABLE = `{
  read_file_base64: ({ path }) => btoa("content of " + path),
  agents_list: () => [{ alias: "ostrel", name: "Ostrel", running: false }],
  bq_abort: () => ({ status: "aborted" }),
}`;

async function open() {
  await standin.reset();
  const context = await browser.newContext({ viewport: { width: 1380, height: 800 } });
  const page = await context.newPage();
  const logs = [];
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push(`pageerror ${e.message}`));
  const requests = [];
  page.on("request", (r) => requests.push(`${r.method()} ${r.url()}`));
  await page.addInitScript({ content: bridgeScript(companion, TABLE) });
  await page.goto(pageUrl + "/index.html");
  await page.getByTestId("signin-account").fill("200001");
  await page.getByTestId("signin-password").fill("alice-pass");
  await page.getByTestId("signin-submit").click();
  await within(60000, "communities and DMs", () =>
    page.evaluate(() => {
      const s = window.__pageTest.store.getState();
      return s.servers.length === 2 && s.dmChannels.length === 2 && s.groupChannels.length === 1 && s.currentChannelId;
    }),
  );
  // The supervisor's DM is known here: the page lands on the workbench.
  await page.getByTestId("workbench").waitFor();
  return { page, context, logs, requests };
}

const shot = (page, name) => page.screenshot({ path: join(screens, `chat-${name}.png`) });
const store = (page, fn, arg) =>
  page.evaluate(
    ({ fn, arg }) => new Function("s", "arg", `return (${fn})(s, arg)`)(window.__pageTest.store.getState(), arg),
    { fn: String(fn), arg },
  );
const calls = (page, cmd) =>
  page.evaluate((cmd) => window.__stub.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const messagesShown = (page) => page.getByTestId("message").count();
const toasts = (page) => page.getByTestId("toast").allTextContents();

const { scenario, finish } = runner({
  before: open,
  after: (ctx) => ctx?.context.close(),
  explain: (_name, ctx) => ctx?.logs.slice(-30).join("\n"),
});

// Leaves the workbench for the community's channels through the operation bar, as a user does.
async function toGroups(page) {
  await page.getByTestId("op-groups").click();
  await page.getByTestId("sidebar").waitFor();
  await within(10000, "a community channel", () =>
    store(page, (s) => !s.workbenchOpen && !s.dmMode && Boolean(s.currentChannelId)),
  );
}

async function openChannel(page, id) {
  await page.locator(`[data-testid=channel-row][data-channel-id="${id}"]`).click();
  await within(10000, `channel ${id}`, () => store(page, (s, id) => s.currentChannelId === id, id));
}

async function scrollTop(page) {
  await page.getByTestId("message-list").evaluate((el) => {
    el.scrollTop = 0;
    el.dispatchEvent(new Event("scroll"));
  });
}

scenario(
  "main view: rail, channels, a channel of 45 stored messages shows 40, then 5 more, then a page",
  async ({ page, requests }) => {
    await toGroups(page);
    assert.equal(await page.getByTestId("rail-community").count(), 2);
    assert.deepEqual(
      await page
        .getByTestId("channel-row")
        .allTextContents()
        .then((t) => t.length),
      3,
    );
    await shot(page, "main-view");
    await openChannel(page, "100000000001");
    await within(10000, "the latest page", () =>
      store(page, (s) => (s.serverMessages["100000000001"] ?? []).length === 30),
    );
    // Fifteen older ones already in the store: 45 stored.
    await page.evaluate(() => {
      const older = Array.from({ length: 15 }, (_, i) => ({
        id: `m1-${String(56 + i).padStart(3, "0")}`,
        senderId: "200002",
        senderName: "bob",
        content: `大厅消息 ${56 + i}`,
        timestamp: 1766000000000 + (55 + i) * 60000,
      }));
      window.__pageTest.store.getState().batchAddServerMessages("100000000001", older);
    });
    await within(5000, "40 rendered", async () => (await messagesShown(page)) === 40);
    await shot(page, "channel");
    const before = requests.filter((r) => r.includes("before=")).length;
    await scrollTop(page);
    await within(5000, "45 rendered", async () => (await messagesShown(page)) === 45);
    assert.equal(requests.filter((r) => r.includes("before=")).length, before, "the window grew without a request");
    await page.waitForTimeout(350);
    await scrollTop(page);
    await within(10000, "an older page", () =>
      store(page, (s) => (s.serverMessages["100000000001"] ?? []).length === 75),
    );
    assert.equal(requests.filter((r) => r.includes("before=")).length, before + 1);
    // "Load more" follows each channel: none where the service has no more.
    await openChannel(page, "100000000002");
    await within(10000, "闲聊 loaded", async () => (await messagesShown(page)) === 5);
    assert.equal(await page.getByTestId("load-more").count(), 0);
    await openChannel(page, "100000000001");
    await page.getByTestId("load-more").waitFor();
  },
);

scenario("DM mode: the list of DMs and the group, a DM opens with its markdown and mention", async ({ page }) => {
  await page.getByTestId("op-messages").click();
  await page.getByTestId("dm-list").waitFor();
  assert.equal(await page.getByTestId("dm-row").count(), 3);
  // The bar's tip names the button; the supervisor is found on this device.
  await page.getByTestId("op-supervisor").hover();
  await within(
    5000,
    "the tip",
    async () =>
      (await page
        .getByRole("tooltip")
        .textContent()
        .catch(() => "")) === "总管",
  );
  await shot(page, "op-tip");
  await page.mouse.move(700, 400);
  assert.equal(await page.getByTestId("sidebar-header").textContent(), "消息");
  await shot(page, "dm-list");
  // The supervisor's DM opens the workbench, any other DM the chat.
  await page.locator('[data-testid=dm-row][data-channel-id="30000000199200001"]').click();
  await page.getByTestId("workbench").waitFor();
  assert.equal(await page.getByTestId("sidebar").count(), 0);
  await page.getByTestId("op-messages").click();
  await page.locator('[data-testid=dm-row][data-channel-id="20000199200002"]').click();
  await within(10000, "the DM message", async () => (await messagesShown(page)) >= 1);
  assert.equal(await page.getByTestId("channel-header").textContent(), "bob");
  assert.equal(await page.locator(".message-body strong").first().textContent(), "alice");
  assert.equal(await page.locator(".message-body code").first().textContent(), "代码");
  await shot(page, "dm");
  // The group chat's menu and the export dialog.
  await page.locator('[data-testid=dm-row][data-channel-id^="20000195"]').click({ button: "right" });
  await page.getByTestId("context-menu").waitFor();
  await shot(page, "dm-menu");
  await page.getByText("导出聊天记录").click();
  await page.getByTestId("export-dialog").waitFor();
  assert.match(await page.getByTestId("export-path").inputValue(), /^~\/Desktop\/项目群_\d{4}-\d{2}-\d{2}\.txt$/);
  await shot(page, "export");
});

scenario("own sends: a channel message shows once and is confirmed, twice when sent twice", async ({ page }) => {
  await toGroups(page);
  await openChannel(page, "100000000004");
  await page.getByTestId("editor").click();
  // The first send's answer is held back: its echo on the socket confirms it first, and the
  // next message may be typed and sent before the answer comes.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let sends = 0;
  await page.route("**/api/channels/100000000004/messages", async (route) => {
    if (route.request().method() !== "POST" || sends++ > 0) return route.continue();
    const answer = await route.fetch();
    await held;
    await route.fulfill({ response: answer });
  });
  // "继续" twice makes two messages (and two turns): no content window drops the second.
  await page.keyboard.type("继续");
  await page.keyboard.press("Enter");
  await within(10000, "the first confirmed", () =>
    store(page, (s) =>
      (s.serverMessages["100000000004"] ?? []).some((m) => m.content === "继续" && m.status === "confirmed"),
    ),
  );
  await page.keyboard.type("继续");
  await page.keyboard.press("Enter");
  await within(10000, "the second in the list", () =>
    store(page, (s) => (s.serverMessages["100000000004"] ?? []).filter((m) => m.content === "继续").length === 2),
  );
  assert.equal(await page.getByTestId("editor").textContent(), "");
  release();
  await within(10000, "two confirmed", () =>
    store(page, (s) => {
      const l = (s.serverMessages["100000000004"] ?? []).filter((m) => m.content === "继续");
      return l.length === 2 && l.every((m) => m.status === "confirmed") && new Set(l.map((m) => m.id)).size === 2;
    }),
  );
  assert.equal(await page.locator("[data-testid=message][data-status=confirmed]").count(), 2);
});

scenario("no conversation on screen: the heading asks for one and the composer is shut", async ({ page }) => {
  await toGroups(page);
  await page.getByTestId("composer").waitFor();
  // A channel no list of this account holds, as a sign-in may find the last one's.
  await page.evaluate(() => window.__pageTest.store.setState({ currentChannelId: "no-such-channel" }));
  await page.getByTestId("composer-shut").waitFor();
  assert.equal(await page.getByTestId("composer").count(), 0);
  assert.equal(await page.getByTestId("editor").count(), 0);
  assert.equal(await page.locator("[data-testid=composer-shut] [contenteditable]").count(), 0);
  for (const b of await page.locator("[data-testid=composer-shut] button").all())
    assert.equal(await b.isDisabled(), true);
  await shot(page, "composer-shut");
});

scenario(
  "mentions: the popup lists channel members, a taken mention is sent with its offset and drawn highlighted",
  async ({ page }) => {
    await toGroups(page);
    await openChannel(page, "100000000004");
    await within(10000, "members loaded", () => store(page, (s) => s.members.length >= 4));
    await page.getByTestId("editor").click();
    await page.keyboard.type("请 @Os");
    await page.getByTestId("mention-popup").waitFor();
    assert.deepEqual(await page.locator(".mention-item").allTextContents(), ["🤖 Ostrel"]);
    await shot(page, "mention-popup");
    await page.keyboard.press("Enter");
    await page.keyboard.type("看看");
    await page.keyboard.press("Enter");
    const sent = await within(10000, "the mention message", () =>
      store(page, (s) =>
        (s.serverMessages["100000000004"] ?? []).find(
          (m) => m.content.startsWith("请 @Ostrel") && m.status === "confirmed",
        ),
      ),
    );
    assert.equal(sent.content, "请 @Ostrel 看看");
    assert.deepEqual(sent.mentionedIds, ["300000001"]);
    assert.deepEqual(sent.mentions, [{ userId: "300000001", name: "Ostrel", offset: 2, length: 7 }]);
    await page.locator('.message-body .mention[data-user-id="300000001"]').waitFor();
    await page.getByTitle("表情").click();
    await page.getByTestId("emoji-panel").waitFor();
    await shot(page, "emoji-panel");
    await page.getByTitle("表情").click();
    await page.locator("[data-testid=category-row]").click({ button: "right" });
    await page.getByText("复制分类ID").waitFor();
    await shot(page, "category-menu");
    await page.getByText("添加频道").click();
    await page.getByTestId("dialog-name").waitFor();
    await shot(page, "add-channel");
    await page.keyboard.press("Escape");
    await page.getByTestId("op-messages").click();
    await page.getByTestId("dm-create-group").click();
    await page.getByText("选择好友和机器人，上限100人").waitFor();
    await shot(page, "create-group");
  },
);

scenario(
  "composer: 8 dropped files with 2 pending add 4; a 12 MiB drop is skipped unread; voice and files never mix",
  async ({ page }) => {
    await toGroups(page);
    await openChannel(page, "100000000004");
    await page.getByTestId("file-input").setInputFiles([
      { name: "a.txt", mimeType: "text/plain", buffer: Buffer.from("a") },
      { name: "b.png", mimeType: "image/png", buffer: PNG },
    ]);
    await within(5000, "2 chips", async () => (await page.getByTestId("file-chip").count()) === 2);
    const paths = Array.from({ length: 8 }, (_, i) => `/home/u/f${i}.txt`);
    await page.evaluate(
      (paths) =>
        window.__stub.emit("shell://drag-drop", { paths, sizes: paths.map(() => 10), position: { x: 600, y: 700 } }),
      paths,
    );
    await within(5000, "6 chips", async () => (await page.getByTestId("file-chip").count()) === 6);
    assert.equal((await calls(page, "read_file_base64")).length, 4);
    assert.equal(await page.getByTestId("voice-button").isDisabled(), true);
    await shot(page, "composer-chips");
    await page.evaluate(() => window.__pageTest.store.getState().clearPendingFiles("100000000004"));
    await page.waitForTimeout(900);
    await page.evaluate(() =>
      window.__stub.emit("shell://drag-drop", {
        paths: ["/home/u/big.iso", "/home/u/small.txt"],
        sizes: [12 * 1024 * 1024, 5],
      }),
    );
    await within(5000, "the skip toast", async () =>
      (await toasts(page)).some((t) => t.includes("已跳过超过 10MB 的文件：big.iso")),
    );
    assert.ok(!(await calls(page, "read_file_base64")).some((a) => a.path.endsWith("big.iso")));
    await within(5000, "the small one", async () => (await page.getByTestId("file-chip").count()) === 1);
    // A voice note waiting: files are refused.
    await page.evaluate(() => {
      const st = window.__pageTest.store.getState();
      st.clearPendingFiles("100000000004");
      const file = new File([new Uint8Array(10)], "语音-0003.webm", { type: "audio/webm" });
      st.addPendingFile("100000000004", {
        id: "v1",
        file,
        previewUrl: URL.createObjectURL(file),
        status: "pending",
        kind: "voice",
        durationMs: 3000,
        displayName: "语音 00:03",
      });
    });
    await page.getByTestId("voice-chip").waitFor();
    await page.waitForTimeout(900);
    await page.evaluate(() => window.__stub.emit("shell://drag-drop", { paths: ["/home/u/x.txt"], sizes: [3] }));
    await within(5000, "the mix toast", async () =>
      (await toasts(page)).some((t) => t.includes("语音与普通附件不能混在一批，请先移除语音")),
    );
    assert.equal((await toasts(page)).filter((t) => t.includes("请先移除语音")).length, 1);
    assert.ok(
      !(await calls(page, "read_file_base64")).some((a) => a.path.endsWith("x.txt")),
      "a refused drop is not read",
    );
    assert.equal(await page.getByTestId("file-chip").count(), 0);
    await shot(page, "composer-voice");
  },
);

scenario("upload: presign and PUT, then the legacy upload when presign fails", async ({ page, requests }) => {
  await toGroups(page);
  await openChannel(page, "100000000004");
  const send = async (name) => {
    await page
      .getByTestId("file-input")
      .setInputFiles([{ name, mimeType: "text/plain", buffer: Buffer.from("hello") }]);
    await page.getByTestId("file-chip").waitFor();
    await page.getByTestId("send").click();
    return within(15000, `the message with ${name}`, () =>
      store(
        page,
        (s, name) =>
          (s.serverMessages["100000000004"] ?? []).find(
            (m) => m.content.includes(`[文件: ${name}]`) && m.status === "confirmed",
          )?.content,
        name,
      ),
    );
  };
  const first = await send("one.txt");
  assert.ok(requests.some((r) => r.startsWith("GET ") && r.includes("/api/oss/presign?filename=one.txt")));
  const puts = (await calls(page, "plugin:http|fetch")).filter((a) => a.clientConfig.method === "PUT");
  assert.equal(puts.length, 1);
  assert.match(first, /\[文件: one\.txt\]\(http:\/\/127\.0\.0\.1:\d+\/oss\/objects\//);
  await page.locator(".message-file").first().waitFor();
  await standin.control("POST", "/__control/faults", {
    method: "GET",
    path: "/api/oss/presign",
    status: 500,
    body: "{}",
    times: 1,
  });
  await send("two.txt");
  assert.ok(requests.some((r) => r.startsWith("POST ") && r.endsWith("/api/upload/file")));
  await shot(page, "channel-files");
});

scenario(
  "stopping work: two thinking bots, one without a session: 1 个未停下; the model-error banner",
  async ({ page }) => {
    await toGroups(page);
    await openChannel(page, "100000000004");
    await page.evaluate(() => {
      const t = window.__pageTest;
      t.overrideStopDeps({
        agentOf: (s) => (s === "s1" ? "ostrel" : null),
        abort: async () => ({ status: "aborted" }),
      });
      const st = t.store.getState();
      t.store.setState({ botSessionMap: { 300000001: "s1" } });
      st.setBotThinkingBots("100000000004", ["300000001", "300000002"]);
      st.setBotThinkingBots("100000000002", ["300000001"]);
    });
    await page.getByTestId("activity-strip").waitFor();
    await page.getByTestId("stop-more").waitFor();
    await shot(page, "activity-strip");
    // 更多停止选项 asks before stopping everywhere; Escape leaves everything running.
    await page.getByTestId("stop-more").click();
    await page.getByRole("dialog", { name: "全部停下" }).waitFor();
    await shot(page, "stop-everywhere");
    await page.keyboard.press("Escape");
    await page.getByTestId("stop-everywhere").waitFor({ state: "detached" });
    assert.deepEqual(await store(page, (s) => s.botThinkingBots["100000000004"]), ["300000001", "300000002"]);
    await page.getByTestId("stop-round").click();
    await within(5000, "the failure toast", async () => (await toasts(page)).some((t) => t.includes("1 个未停下")));
    assert.deepEqual(await store(page, (s) => s.botThinkingBots["100000000004"]), ["300000002"]);
    await page.evaluate(() => window.__pageTest.reportModelError("billing", "模型余额不足：请充值或换一把 Key"));
    await page.getByTestId("model-banner").waitFor();
    assert.match(await page.getByTestId("model-banner").textContent(), /去充值 \/ 换 Key/);
    await shot(page, "banner");
    await page.getByTestId("model-banner").getByRole("button", { name: "去充值 / 换 Key" }).click();
    assert.deepEqual(await store(page, (s) => [s.userSettingsOpen, s.userSettingsDefaultSection]), [
      true,
      "modelconfig",
    ]);
  },
);

scenario("community settings, channel settings and the member menu", async ({ page }) => {
  await toGroups(page);
  await page.getByTestId("sidebar-header").click();
  await page.getByTestId("community-settings").waitFor();
  await shot(page, "community-settings");
  await page.getByText("权限管理").click();
  await page.getByTestId("permission-rules").waitFor();
  await shot(page, "community-rules");
  await page.getByText("身份组", { exact: true }).first().click();
  await page.getByTestId("identity-groups").waitFor();
  await page.getByText("添加身份组").first().click();
  await page.getByTestId("group-name").fill("机器人");
  await page.getByTestId("group-submit").click();
  assert.equal(await page.getByTestId("group-error").textContent(), "该名称为默认身份组，不可使用");
  await shot(page, "identity-group-dialog");
  await page.getByRole("dialog").filter({ hasText: "身份组名称" }).getByRole("button", { name: "取消" }).click();
  await page.getByText("社团成员").click();
  await within(10000, "members", async () => (await page.getByTestId("community-member").count()) >= 4);
  await shot(page, "community-members");
  await page.keyboard.press("Escape");
  await within(5000, "closed", async () => (await page.getByTestId("community-settings").count()) === 0);
  await page.locator('[data-testid=channel-row][data-channel-id="100000000001"]').hover();
  await page.locator('[data-testid=channel-row][data-channel-id="100000000001"] .channel-settings').click();
  await page.getByTestId("channel-settings").waitFor();
  await shot(page, "channel-settings");
  await page.getByText("频道成员").click();
  await within(10000, "channel members", async () => (await page.getByTestId("channel-member").count()) >= 2);
  await page.getByTestId("channel-member").filter({ hasText: "bob" }).click({ button: "right" });
  await page.getByTestId("member-menu").waitFor();
  // The owner may manage bob: nothing is locked.
  assert.equal(await page.locator(".member-menu .menu-locked").count(), 0);
  await shot(page, "member-menu");
});

await finish(async () => {
  await browser.close();
  server.close();
  standin.stop();
});
