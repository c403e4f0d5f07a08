// The relays in headless Chromium: messages posted through the companion stand-in reach
// a scripted stand-in bridge (bq_* commands, bq:frame events) and its answers come back
// as the bot's posts; the composer's hand-offs, voice recording and playback, and the
// main agent's creation at sign-in.
//   node relay_browser.mjs <pindle-standin binary> [built test page]
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { bridgeScript, buildTestPage, csp, runner, servePage, startStandin, within } from "./harness.mjs";
import {
  AGENT,
  FAR_DM,
  GROUP,
  OWNER_DM,
  STRANGER_FULL_DM,
  STRANGER_SUPERVISED_DM,
  relayReady,
  signIn,
} from "./relay_harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [standinBinary, prebuilt] = process.argv.slice(2);
// Screens go beside the other page screens of the build (the stand-in lives in the build tree).
const shots = join(dirname(standinBinary), "..", "..", "page-screens");
mkdirSync(shots, { recursive: true });
const dist = prebuilt ?? buildTestPage();

// A voice file served two ways: to the media element with a type that stops it, to the
// native fetch as bytes.
const scratch = mkdtempSync(join(tmpdir(), "ostrel-relay-voice-"));
execFileSync("ffmpeg", [
  "-loglevel",
  "error",
  "-y",
  "-f",
  "lavfi",
  "-i",
  "sine=frequency=440:duration=1",
  "-c:a",
  "libvorbis",
  join(scratch, "v.ogg"),
]);
const ogg = readFileSync(join(scratch, "v.ogg"));
const voiceServer = createServer((req, res) => {
  const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "*" };
  if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
  if (req.url.startsWith("/missing")) return res.writeHead(404, cors).end("not here");
  const media = req.headers["sec-fetch-dest"] === "audio" || req.headers["sec-fetch-dest"] === "video";
  res.writeHead(
    200,
    media
      ? { "content-type": "text/html", "x-content-type-options": "nosniff" }
      : { ...cors, "content-type": "application/octet-stream" },
  );
  res.end(media ? "<html>no</html>" : ogg);
});
await new Promise((ok) => voiceServer.listen(0, "127.0.0.1", ok));
const voiceOrigin = `http://127.0.0.1:${voiceServer.address().port}`;

let companion = "";
const { server, url: pageUrl } = await servePage(dist, () =>
  csp(companion)
    .replace(/media-src ([^;]*)/, `media-src $1 ${voiceOrigin}`)
    .replace(/connect-src ([^;]*)/, `connect-src $1 ${voiceOrigin}`),
);
const standin = await startStandin(
  standinBinary,
  join(here, "..", "..", "..", "stand-ins", "pindle", "fixtures", "relay.json"),
  pageUrl,
);
companion = standin.url;
// The harness's flags plus Chromium's fake microphone for the recording cases.
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: [
    "--headless=new",
    "--lang=zh-CN",
    "--no-sandbox",
    "--autoplay-policy=no-user-gesture-required",
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
  ],
});

let lastLogs = [];
const { scenario, finish } = runner({
  after: async () => {
    for (const c of browser.contexts()) await c.close();
  },
  explain: () =>
    lastLogs
      .filter((l) => /error|失败|pageerror/i.test(l))
      .slice(-15)
      .join("\n"),
});

async function open(table = AGENT) {
  await standin.reset();
  const context = await browser.newContext({ viewport: { width: 1380, height: 800 }, permissions: ["microphone"] });
  const page = await context.newPage();
  const logs = [];
  lastLogs = logs;
  page.on("console", (m) => logs.push(m.text()));
  page.on("pageerror", (e) => logs.push("pageerror " + e.message));
  await page.addInitScript({ content: bridgeScript(companion, table) });
  // The chat layer's own bridge calls, apart from the workbench's gateway link (which connects
  // the same agent for its status light): forwarded unchanged, noted on the way.
  await page.addInitScript(() => {
    window.__chatCalls = [];
    window.__BQ_INVOKE__ = (cmd, args) => {
      window.__chatCalls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      return window.__SHELL_INTERNALS__.invoke(cmd, args);
    };
  });
  await page.goto(pageUrl + "/index.html");
  // The test handles are installed from their own chunk, a moment after the page.
  await page.waitForFunction(() => window.__pageTest);
  return { page, context, logs };
}

const calls = (page, cmd) =>
  page.evaluate((cmd) => window.__stub.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const chatCalls = (page, cmd) =>
  page.evaluate((cmd) => window.__chatCalls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const botPosts = async (channel, bot = "300000001") =>
  (await standin.control("GET", "/__control/rows/messages")).rows
    .filter((m) => m.channel_id === channel && m.sender_id === bot)
    .map((m) => m.content);
const post = (as, channel, content, extra = {}) =>
  standin.control("POST", "/__control/post", { as, channel_id: channel, content, ...extra });
const sentWith = async (page, word) => (await calls(page, "bq_send")).filter((c) => c.content.includes(word));

// Signed in, this device's bots known and the live socket registered.
const ready = (page) => relayReady(page, standin);

scenario(
  "an owner DM: one connect, the composed prompt, the reply as the bot; NO_REPLY, failed runs, the queue and a lost link",
  async () => {
    const { page } = await open();
    await ready(page);
    await post("200001", OWNER_DM, "你好，帮我看看");
    await within(10000, "the bot's reply", async () => (await botPosts(OWNER_DM)).includes("收到：你好，帮我看看"));
    const [first] = await sentWith(page, "你好，帮我看看");
    assert.equal(first.agent, "ostrel");
    assert.equal(first.content, "[发送者：主人 200001]\n你好，帮我看看");
    const log = (await standin.control("GET", "/__control/log")).requests.filter((r) => r.path === "/api/bot/messages");
    assert.ok(log.length >= 1 && log.every((r) => r.status === 200));

    await post("200001", OWNER_DM, "NOREPLY 这条不用回");
    await within(
      5000,
      "the NO_REPLY turn to end",
      async () =>
        (await sentWith(page, "NOREPLY")).length === 1 &&
        !(await page.evaluate((c) => window.__pageTest.store.getState().botThinkingChannels[c], OWNER_DM)),
    );
    await post("200001", OWNER_DM, "FAILRUN 试试");
    await within(10000, "the failed run and its hint", async () => {
      const posts = await botPosts(OWNER_DM);
      return (
        posts.includes("The agent run failed before producing a reply") &&
        posts.some((p) => p.startsWith("如果机器人一直不能回复"))
      );
    });
    assert.ok(!(await botPosts(OWNER_DM)).some((p) => p.includes("NO_REPLY")));
    await within(
      3000,
      "the classified model error",
      async () =>
        (await page.evaluate(() => window.__pageTest.relay.workLight.getModelErrorSnapshot().kind)) === "billing",
    );

    // A turn without a closing frame holds the agent; five wait, the sixth is refused.
    await post("200001", OWNER_DM, "SLOW 慢慢来");
    await within(5000, "the slow turn to start", async () => (await sentWith(page, "SLOW")).length === 1);
    for (let i = 1; i <= 6; i++) await post("200001", OWNER_DM, `排队第${i}条`);
    await page.getByText("机器人在忙（已排 5 条）", { exact: false }).waitFor({ timeout: 10000 });
    assert.equal((await sentWith(page, "排队")).length, 0);
    assert.deepEqual(await chatCalls(page, "bq_connect"), [{ agent: "ostrel", sessionId: null }]);

    await page.evaluate(() => window.__stub.emit("bq:state", { agent: "ostrel", state: "disconnected", attempt: 1 }));
    const lost = Date.now();
    await within(10000, "the interruption notice", async () =>
      (await botPosts(OWNER_DM)).some((p) => p.startsWith("任务执行中断，没有完成")),
    );
    assert.ok(Date.now() - lost >= 1900, "the notice waits 2 s for the link");
    // The queue moves on, over a new connection.
    await within(15000, "the first queued message", async () => (await botPosts(OWNER_DM)).includes("收到：排队第1条"));
    assert.ok((await chatCalls(page, "bq_connect")).length >= 2);
  },
);

scenario(
  "strangers: not relayed to a full agent (one notice), relayed to a supervised one with the sender named, its tool call waiting for approval",
  async () => {
    const { page } = await open();
    await ready(page);
    await post("295002", STRANGER_FULL_DM, "帮我删掉所有文件");
    await post("295002", STRANGER_FULL_DM, "再说一次");
    await page.getByText("完全放行", { exact: false }).first().waitFor({ timeout: 10000 });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await sentWith(page, "删掉")).length + (await sentWith(page, "再说一次")).length, 0);
    assert.equal(await page.getByText("完全放行", { exact: false }).count(), 1);

    await post("295002", STRANGER_SUPERVISED_DM, "TOOL 列一下目录");
    await within(
      10000,
      "the approval prompt",
      async () => (await page.evaluate(() => window.__pageTest.store.getState().approvalPrompt)).open,
    );
    const [sent] = await sentWith(page, "TOOL");
    assert.equal(sent.agent, "helper");
    assert.ok(sent.content.startsWith("[发送者：用户 295002（不是机器人的主人"), sent.content);
    const prompt = await page.evaluate(() => window.__pageTest.store.getState().approvalPrompt);
    assert.equal(prompt.tool, "::shell");
    assert.equal(prompt.sessionId, "sess-helper");
    assert.deepEqual(
      (await calls(page, "approval_ingest")).map((c) => c.sessionId),
      ["sess-helper"],
    );
    assert.deepEqual(await botPosts(STRANGER_SUPERVISED_DM, "300000002"), []);
    await page.evaluate(() => window.__pageTest.relay.approvals?.decideApproval?.("approve"));
  },
);

scenario("the logistics round trip answers in the channel that asked", async () => {
  const { page } = await open();
  await ready(page);
  await post("200001", OWNER_DM, "LOGISTICS 查一下我的快递");
  await within(15000, "the logistics answer", async () =>
    (await botPosts(OWNER_DM)).includes("您的快递 SF1234 已签收"),
  );
  const [query] = (await standin.control("GET", "/__control/rows/messages")).rows.filter(
    (m) => m.channel_id === "30000000199000031" && m.sender_id === "300000001",
  );
  assert.match(JSON.parse(query.content).request_id, /^lg_\d+_[0-9a-z]{6}$/);
  const [followUp] = await sentWith(page, "物流查询结果");
  assert.ok(followUp.content.startsWith("物流查询结果如下，请整理成自然语言回复用户：\n"));
  assert.ok(!(await botPosts(OWNER_DM)).some((p) => p.includes('"op"')));
});

scenario(
  "own sends: relayed once in both echo orders and with a server-made id; 继续 twice is two turns; a mention and its echo one; a bot bound elsewhere none",
  async () => {
    const { page } = await open();
    await ready(page);
    // What the composer does: send, hand the DM over without waiting, then note the answer.
    const composerSend = (channel, content, localId, botId = "300000001") =>
      page.evaluate(
        async ({ channel, content, localId, botId }) => {
          const t = window.__pageTest;
          const sending = t.api.sendMessage(channel, {
            id: localId,
            content,
            sender_id: "200001",
            sender_name: "alice",
            sender_type: "user",
            mentioned_ids: [botId],
          });
          void t.relay.dmRelay.handOffDmMessage({ localId, channelId: channel, content, botId, senderId: "200001" });
          const answer = await sending;
          const serverId = String(answer?.id ?? answer?.data?.id ?? "");
          if (serverId) t.relay.dmRelay.noteHandedOffServerId(localId, serverId);
          return serverId;
        },
        { channel, content, localId, botId },
      );
    await standin.control("POST", "/__control/faults", {
      method: "POST",
      path: "/api/channels/*",
      echo: "after",
      times: 1,
    });
    await composerSend(OWNER_DM, "回声在应答之后", "loc-a");
    await standin.control("POST", "/__control/faults", {
      method: "POST",
      path: "/api/channels/*",
      echo: "before",
      replace_id: "auto",
      times: 1,
    });
    const made = await composerSend(OWNER_DM, "回声在应答之前，服务器换了 id", "loc-b");
    assert.notEqual(made, "loc-b");
    await composerSend(OWNER_DM, "继续", "loc-c");
    await composerSend(OWNER_DM, "继续", "loc-d");
    await within(
      15000,
      "the replies",
      async () => (await botPosts(OWNER_DM)).filter((p) => p === "收到：继续").length === 2,
    );
    await within(5000, "one reply each", async () =>
      (await botPosts(OWNER_DM)).includes("收到：回声在应答之前，服务器换了 id"),
    );
    assert.equal((await sentWith(page, "回声在应答之后")).length, 1);
    assert.equal((await sentWith(page, "回声在应答之前")).length, 1);
    assert.equal((await sentWith(page, "继续")).length, 2);

    // A mention from the composer and the socket's echo of it carry one id: one turn.
    const id = await page.evaluate(async (group) => {
      const t = window.__pageTest;
      const answer = await t.api.sendMessage(group, {
        content: "@300000001 在群里说句话",
        sender_id: "200001",
        sender_name: "alice",
        sender_type: "user",
        mentioned_ids: ["300000001"],
      });
      const mid = String(answer?.id ?? "");
      await t.relay.groupMentions.handleGroupMention(
        mid,
        group,
        "@300000001 在群里说句话",
        ["300000001"],
        "200001",
        ["300000001"],
        null,
      );
      return mid;
    }, GROUP);
    assert.ok(id);
    await within(10000, "the group reply", async () => (await botPosts(GROUP)).length === 1);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal((await sentWith(page, "在群里说句话")).length, 1);
    assert.ok(
      (await sentWith(page, "在群里说句话"))[0].content.includes(
        "<!-- Ostrel多人频道消息 -->\nsenderId: 200001\nmentionedIds: [300000001]\nchannelId: " + GROUP,
      ),
    );

    await post("200001", FAR_DM, "给远处的机器人");
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await sentWith(page, "给远处的机器人")).length, 0);
  },
);

scenario("continuation, an error frame with its HTTP code, an abort", async () => {
  const { page } = await open();
  await ready(page);
  await page.evaluate(async (group) => {
    const t = window.__pageTest;
    const answer = await t.api.sendMessage(group, {
      content: "@300000001 CONTINUE 分两次说",
      sender_id: "200001",
      sender_name: "alice",
      sender_type: "user",
      mentioned_ids: ["300000001"],
    });
    await t.relay.groupMentions.handleGroupMention(
      String(answer.id),
      group,
      "@300000001 CONTINUE 分两次说",
      ["300000001"],
      "200001",
      ["300000001"],
      null,
    );
  }, GROUP);
  await within(10000, "the first part", async () => (await botPosts(GROUP)).includes("第一部分"));
  // Between the parts the bot still works in the channel.
  assert.deepEqual(await page.evaluate((g) => window.__pageTest.store.getState().botThinkingBots[g], GROUP), [
    "300000001",
  ]);
  await page.evaluate(() => window.__stub.continueRest());
  await within(10000, "the second part", async () => (await botPosts(GROUP)).includes("第二部分"));
  await within(
    5000,
    "the turn's end",
    async () => !(await page.evaluate((g) => window.__pageTest.store.getState().botThinkingBots[g]?.length, GROUP)),
  );
  assert.ok(!(await botPosts(GROUP)).some((p) => p.includes("msg_continue")));

  await post("200001", OWNER_DM, "ERRCODE 来个错误");
  await within(10000, "the classification", async () => (await calls(page, "classify_model_error")).length === 1);
  assert.deepEqual(await calls(page, "classify_model_error"), [{ status: 429, message: "rate limited" }]);
  await post("200001", OWNER_DM, "ABORTME 停下");
  await post("200001", OWNER_DM, "中断之后这条照常");
  await within(10000, "the next turn after the abort", async () =>
    (await botPosts(OWNER_DM)).includes("收到：中断之后这条照常"),
  );
  assert.deepEqual(await botPosts(OWNER_DM), ["收到：中断之后这条照常"]);
});

scenario("voice: a fake-device recording, the PCM fallback, an Ogg with a wrong type, a 404", async () => {
  const { page } = await open();
  const recorded = await page.evaluate(async () => {
    const { VoiceRecorder } = window.__pageTest.relay.voice;
    const r = new VoiceRecorder();
    await r.start({});
    await new Promise((ok) => setTimeout(ok, 600));
    const out = await r.stop();
    return { size: out.blob.size, mime: out.mime, ext: out.ext };
  });
  assert.ok(
    recorded.size > 0 && recorded.mime.startsWith("audio/webm") && recorded.ext === "webm",
    JSON.stringify(recorded),
  );
  const pcm = await page.evaluate(async () => {
    const saved = window.MediaRecorder;
    window.MediaRecorder = undefined;
    try {
      const { VoiceRecorder } = window.__pageTest.relay.voice;
      const r = new VoiceRecorder();
      await r.start({});
      await new Promise((ok) => setTimeout(ok, 3000));
      const out = await r.stop();
      return { size: out.blob.size, mime: out.mime, ms: out.durationMs };
    } finally {
      window.MediaRecorder = saved;
    }
  });
  assert.equal(pcm.mime, "audio/wav");
  // Samples come in blocks of 4096: 3 s at 16 kHz is 44 + 96000 bytes, give or take two blocks.
  assert.ok(Math.abs(pcm.size - (44 + 96000)) <= 2 * 4096 * 2, JSON.stringify(pcm));
  assert.ok(Math.abs(pcm.ms - 3000) <= 600, JSON.stringify(pcm));

  await page.evaluate((src) => window.__pageTest.mountVoice(src), voiceOrigin + "/v.ogg");
  await page.getByTestId("voice-message").getByRole("button", { name: "播放" }).click();
  await page.getByTestId("voice-message").getByRole("button", { name: "暂停" }).waitFor({ timeout: 10000 });
  await page.getByTestId("voice-message").screenshot({ path: join(shots, "voice-message-playing.png") });
  const fetched = (await calls(page, "plugin:http|fetch")).map((c) => c.clientConfig.url);
  assert.deepEqual(fetched, [voiceOrigin + "/v.ogg"]);
  await page.evaluate(() => document.querySelectorAll("[data-testid=voice-host]").forEach((n) => n.remove()));

  await page.evaluate((src) => window.__pageTest.mountVoice(src), voiceOrigin + "/missing.ogg");
  await page.getByTestId("voice-message").getByRole("button", { name: "播放" }).click();
  await page.getByText("语音加载失败", { exact: true }).waitFor({ timeout: 10000 });
  assert.equal(await page.getByTestId("voice-message").getAttribute("title"), "语音加载失败：网络或文件问题");
  await page.getByTestId("voice-message").screenshot({ path: join(shots, "voice-message-failed.png") });
});

const CREATE = (extra) =>
  AGENT.replace(
    /\}\s*$/,
    `
  agents_list: (a, s) => (s.created ? [{ alias: "ostrel", name: "Ostrel", providerRef: "deepseek.x", running: true }] : []),
  agents_create_with_refresh: (a, s) => { ${extra.create ?? "s.created = true; return { alias: a.alias };"} },
  restart_runtime: () => null,
  identity_write: (a) => { ${extra.identity ?? "return null;"} },
  read_pindle_config: ({ key }, s) => (key in s.files ? s.files[key] : null),
}`,
  );

async function signInFresh(page) {
  await signIn(page, "200003", "erin-pass1");
}

scenario(
  "sign-in without a main agent: bot, agent, binding, identity entry and DM; a failed agent rolls the bot back; a failed identity keeps it",
  async () => {
    let { page } = await open(CREATE({}));
    await signInFresh(page);
    await within(20000, "the identity entry with its DM", async () =>
      page.evaluate(() => window.__stub.state.files["bot-identity"]?.ostrel?.dm_linked === true),
    );
    const identity = await page.evaluate(() => window.__stub.state.files["bot-identity"].ostrel);
    assert.match(identity.bot_id, /^\d{9}$/);
    assert.ok(identity.token && identity.dm_id.includes("99"));
    assert.deepEqual(
      (await calls(page, "agents_create_with_refresh")).map((c) => [c.alias, c.modelProvider, c.role]),
      [["ostrel", "deepseek.x", "worker"]],
    );
    assert.equal((await calls(page, "restart_runtime")).length, 1);
    assert.equal((await calls(page, "identity_write"))[0].file, "IDENTITY.md");
    const bindings = (await standin.control("GET", "/__control/rows/bindings")).rows.filter(
      (b) => b.bot_id === identity.bot_id,
    );
    assert.equal(bindings.length, 1);
    assert.equal(bindings[0].agent_id, "harrowen/ostrel");
    await page.context().close();

    ({ page } = await open(CREATE({ create: 'throw { kind: "create", message: "磁盘满了" };' })));
    await standin.control("POST", "/__control/faults", {
      method: "DELETE",
      path: "/api/user/bots/*",
      status: 500,
      body: { message: "busy" },
      times: 1,
    });
    await signInFresh(page);
    await page.getByText("本地运行时未创建成功：磁盘满了", { exact: false }).waitFor({ timeout: 20000 });
    const deletes = (await standin.control("GET", "/__control/log")).requests.filter(
      (r) => r.method === "DELETE" && r.path.startsWith("/api/user/bots/"),
    );
    assert.deepEqual(
      deletes.map((d) => d.status),
      [500, 200],
    );
    assert.ok(deletes[1].at - deletes[0].at >= 1900, "the retry waits 2 s");
    assert.equal(
      (await standin.control("GET", "/__control/rows/bots")).rows.filter((b) => b.owner_id === "200003").length,
      0,
    );
    await page.context().close();

    ({ page } = await open(CREATE({ identity: 'throw "写不进去";' })));
    await signInFresh(page);
    await page.getByText("有一步没完成", { exact: false }).waitFor({ timeout: 20000 });
    assert.ok((await page.getByText("设置显示名字失败：写不进去", { exact: false }).count()) >= 1);
    const kept = (await standin.control("GET", "/__control/rows/bots")).rows.filter((b) => b.owner_id === "200003");
    assert.equal(kept.length, 1);
    assert.equal(
      (await standin.control("GET", "/__control/rows/bindings")).rows.filter((b) => b.bot_id === kept[0].id).length,
      1,
    );
    await within(5000, "the identity entry", async () =>
      page.evaluate((id) => window.__stub.state.files["bot-identity"]?.ostrel?.bot_id === id, kept[0].id),
    );
  },
);

await finish(async () => {
  await browser.close();
  standin.stop();
  server.close();
  voiceServer.close();
  rmSync(scratch, { recursive: true, force: true });
  if (!prebuilt) rmSync(dist, { recursive: true, force: true });
});
