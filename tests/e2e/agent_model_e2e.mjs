// End to end: the agents answered by a model, in the real program under Xvfb through
// WebKitWebDriver. The scripted model stand-in plays the model; the daemon stand-in runs
// the supervisor "ostrel" (supervised, with the tickets tool server and the credentials one
// the program registers) and
// the worker "writer" (full). A ticket asked for in the supervisor's DM, an approved and a
// denied command, a credential prompt, streaming, memory across a restart of the program,
// and bad model answers. Screenshots: <build>/e2e-shots/agent-model-*.png.
//   node agent_model_e2e.mjs <ostrelai> <build dir> <pindle-standin> <ostrel-cred-mcp>
import assert from "node:assert/strict";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within, startCompanion, startModel } from "./harness.mjs";
import {
  click,
  type,
  seen,
  gone,
  textOf,
  screenshot,
  checkTally,
  pressButton,
  ticketCard as card,
  say,
} from "./page_steps.mjs";
import { DEMO_BOT, demoSeed, seedDevice, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "e2e-shots");
mkdirSync(shots, { recursive: true });
const BOT = DEMO_BOT;
const DM = `${BOT}99100001`;

const seedFor = (machine) =>
  demoSeed(machine, {
    invites: [],
    bots: [
      { id: BOT, owner_id: "100001", name: "Ostrel", token: "bt-ostrel", machine_hash: machine, device_name: "e2e" },
    ],
    communities: [],
  });
const companionStandin = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-am-pindle-");
const { state, url: companion, control, process: standin } = companionStandin;
const model = await startModel(buildDir, ["qwen-e2e"]);

const home = mkdtempSync(join(tmpdir(), "ostrel-am-e2e-"));
const data = join(home, "home", ".ostrelai");
const configDir = join(data, "config");
mkdirSync(configDir, { recursive: true, mode: 0o700 });
const node = join(buildDir, "runtime", "node", "linux", "node");
const ticketsScript = join(buildDir, "runtime", "ostrel-tickets", "mcp-server.js");
const superagent = join(data, "superagent");
const KEY = "sk-local-e2e-7c1d";
writeFileSync(
  join(configDir, "config.toml"),
  'schema_version = 3\n\n[gateway]\nhost = "127.0.0.1"\n\n[mcp]\nenabled = true\n\n' +
    `[[mcp.servers]]\nname = "tickets"\ntransport = "stdio"\ncommand = "${node}"\n` +
    `args = ["${ticketsScript}", "--db", "${join(superagent, "tickets.db")}", "--loop", "${join(superagent, "loop.json")}", "--agent", "ostrel", "--version", "2.0.3"]\n\n` +
    '[mcp_bundles.ostrel-tickets]\nservers = ["tickets"]\n\n' +
    '[agents.ostrel]\nchannels = ["cli"]\nrisk_profile = "ostrel"\nmodel_provider = "custom.ostrel"\nmcp_bundles = ["ostrel-tickets"]\n\n' +
    '[agents.writer]\nchannels = ["cli"]\nrisk_profile = "writer"\nmodel_provider = "custom.ostrel"\n\n' +
    '[peer_groups.hub_writer]\nchannel = "cli"\nagents = ["ostrel", "writer"]\n\n' +
    '[risk_profiles.ostrel]\nlevel = "supervised"\nrequire_approval_for_medium_risk = true\nauto_approve = ["send_message_to_peer"]\n\n' +
    '[risk_profiles.writer]\nlevel = "full"\nblock_high_risk_commands = false\n\n' +
    `[providers.models.custom.ostrel]\nuri = "${model.base}"\nmodel = "qwen-e2e"\napi_key = "${KEY}"\n`,
);

const clickText = pressButton;
const shot = (driver, name) => screenshot(driver, join(shots, `agent-model-${name}.png`));
const botPosts = async () =>
  (await control("GET", "/__control/rows/messages")).rows
    .filter((m) => m.channel_id === DM && m.sender_id === BOT)
    .map((m) => m.content);
const posted = (driver, text, ms = 60000) =>
  within(ms, `the reply "${text}"`, async () => (await botPosts()).some((t) => t.includes(text)), 250);
// The chat bodies the model stand-in got, oldest first.
const bodies = async () =>
  (await model.requests()).filter((r) => r.body && r.path.endsWith("/chat/completions")).map((r) => r.body);
const lastUserOf = (body) => [...body.messages].reverse().find((m) => m.role === "user")?.content ?? "";
const bySupervisor = (body) => body.tools?.some((t) => t.function.name === "tickets__ticket_create");
const carries = (body, text) => body.messages.some((m) => m.role === "user" && String(m.content).includes(text));

const tool = (name, args) => ({ name, arguments: args });
await model.rules([
  // The supervisor files the ticket with its tickets tool, then says so. The first turn after
  // sign-in is held until the test has looked at the page.
  {
    when: { last_user: "请派一张单", last_role: "user", tool_offered: "tickets__ticket_create" },
    answer: {
      gate: "first-turn",
      content: "好的，我来派单。",
      tool_calls: [
        tool("tickets__ticket_create", {
          title: "写 out/a.txt",
          task_text: "在 out/a.txt 写 hello",
          idempotency_key: "e2e-model-a",
          acceptance: [{ kind: "file_exists", arg: "out/a.txt" }],
        }),
      ],
    },
  },
  { when: { last_user: "请派一张单", last_role: "tool" }, answer: { content: "单已经派出去了，做完会告诉你。" } },
  {
    when: { last_user: "请派一张空单", last_role: "user", tool_offered: "tickets__ticket_create" },
    answer: {
      tool_calls: [
        tool("tickets__ticket_create", {
          title: "什么也不做",
          task_text: "这张单的工人什么也不做",
          idempotency_key: "e2e-model-idle",
        }),
      ],
    },
  },
  { when: { last_user: "请派一张空单", last_role: "tool" }, answer: { content: "空单派出去了。" } },
  // A worker whose model ends its turn at once: no file, no report, no closing line.
  { when: { last_user: "这张单的工人什么也不做" }, answer: { content: "" } },
  // The worker writes the file and its report through its file tool and ends with the
  // contract's line.
  {
    when: { last_user: "【工单契约】", last_role: "user" },
    answer: {
      capture: "报告文件：(\\S+)",
      tool_calls: [
        tool("file_write", { path: "out/a.txt", content: "hello" }),
        tool("file_write", {
          path: "{{1}}",
          content: JSON.stringify({ summary: "写好了。", status: "ready", artifacts: ["out/a.txt"] }),
        }),
      ],
    },
  },
  {
    when: { last_user: "【工单契约】", last_role: "tool" },
    answer: { capture: "工单：(\\S+)", content: "写好了。\nDONE {{1}}" },
  },
  // A command that needs the owner's approval.
  { when: { last_role: "tool", last_tool: "denied" }, answer: { content: "好的，那我不运行了。" } },
  {
    when: { last_user: "看看根目录", last_role: "user" },
    answer: { tool_calls: [tool("shell", { command: "ls -a / | head -3" })] },
  },
  { when: { last_user: "看看根目录", last_role: "tool" }, answer: { content: "根目录我看过了。" } },
  // A credential for a host, asked through the credentials tool.
  {
    when: { last_user: "example.org", last_role: "user" },
    answer: {
      tool_calls: [
        tool("credentials__credential_request", {
          host: "example.org",
          kind: "site",
          reason: "登录后台",
          timeout_ms: 120000,
        }),
      ],
    },
  },
  { when: { last_role: "tool", last_tool: '"status":"ok"' }, answer: { content: "拿到凭据了，已经登录。" } },
  // Streaming: the last piece waits for the test.
  {
    when: { last_user: "慢慢说" },
    answer: { deltas: ["第一段，", "第二段，", "最后一段。"], gate_before_last: "last" },
  },
  // Bad answers.
  {
    when: { last_user: "坏工具", last_role: "user" },
    answer: { tool_calls: [tool("no_such_tool", {}), { name: "file_read", arguments_raw: '{"path": ' }] },
  },
  { when: { last_user: "坏工具", last_role: "tool" }, answer: { content: "工具出错了，我换个办法。" } },
  { when: { last_user: "模型崩了" }, answer: { status: 500, message: "model crashed" } },
  { when: { last_user: "说一半" }, answer: { deltas: ["一半", "的话"], cut_after: 2 } },
]);

let run;
const tally = checkTally({
  onFail: async (n) => {
    const page = await run.driver.exec("return document.body.innerText.slice(0, 600)").catch(() => "");
    console.log(`     the page shows: ${JSON.stringify(page)}`);
    await shot(run.driver, `fail-${n}`).catch(() => undefined);
  },
});
const { check } = tally;

async function signIn(driver, first) {
  await seen(driver, "[data-testid=signin-account]", 120000);
  if (first) await seedDevice(driver, companionStandin, seedFor);
  await submitSignIn(driver, { remember: false });
  await seen(driver, "[data-testid=workbench]");
  await seen(driver, "[data-testid=editor]");
  await within(
    60000,
    "AI 在线",
    async () => (await textOf(driver, "[data-testid=connection-status]"))?.includes("AI 在线"),
    250,
  );
  await within(
    20000,
    "the live socket",
    async () => (await control("GET", "/__control/peers")).peers.some((p) => p.user_id === "100001"),
    250,
  );
}

run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: { PINDLE_API: companion } });
try {
  const driver = run.driver;
  await check("sign-in lands on the workbench with the supervisor's DM and the AI online", () => signIn(driver, true));

  await check(
    "the first turn after sign-in: one reply while the model takes its time, no interruption notice",
    async () => {
      await driver.call(
        "window.__states = []; const id = shell.transformCallback((e) => window.__states.push(e.payload)); " +
          "await shell.invoke('plugin:event|listen', { event: 'bq:state', target: { kind: 'Any' }, handler: id }); return true;",
      );
      await say(driver, "请派一张单：在 out/a.txt 写 hello");
      await within(
        60000,
        "the turn at the model",
        async () => (await bodies()).some((b) => lastUserOf(b).includes("请派一张单")),
        250,
      );
      // A connection still on a made-up session moved to the real one for this message; the
      // page must not have heard that as the end of its link (its watchdog would report the
      // turn interrupted two seconds later).
      const states = await driver.exec("return window.__states.filter((s) => s.agent === 'ostrel')");
      assert.ok(
        !states.some((s) => s.state === "disconnected" || s.state === "failed"),
        `the page saw its link end: ${JSON.stringify(states)}`,
      );
      await model.release("first-turn");
      await posted(driver, "单已经派出去了");
      await shot(driver, "first-turn");
    },
  );

  await check(
    "请派一张单 in the supervisor's DM: the model files it, a worker's model writes the file, the board shows ✔︎ and the DM the outcome",
    async () => {
      await within(60000, "the card", async () => (await card(driver, "写 out/a.txt")) !== null, 250);
      await shot(driver, "ticket-filed");
      await within(120000, "✔︎", async () => (await card(driver, "写 out/a.txt"))?.state === "ready", 250);
      const c = await card(driver, "写 out/a.txt");
      assert.ok(c.text.includes("✔︎"), c.text);
      // The worker's model wrote it, in the ticket's work folder.
      const written = join(configDir, "agents", "writer", "workspace", "tickets", c.id, "out", "a.txt");
      assert.equal(readFileSync(written, "utf8"), "hello");
      const worker = (await bodies()).find((b) => lastUserOf(b).includes("【工单契约】"));
      assert.ok(worker, "the worker's turn went to the model");
      assert.ok(worker.tools.some((t) => t.function.name === "file_write"));
      // The outcome reaches the DM, with the worker model's own words.
      await within(60000, "the outcome in the DM", () =>
        driver.exec(
          "return [...document.querySelectorAll('[data-testid=message]')].some((m) => m.textContent.includes('【工单完成】写 out/a.txt') && m.textContent.includes('写好了。'))",
        ),
      );
      // Long past the watchdog's two seconds: the first turn had one reply and no notice.
      const posts = await botPosts();
      assert.equal(posts.filter((t) => t.includes("单已经派出去了")).length, 1, JSON.stringify(posts));
      assert.ok(!posts.some((t) => t.includes("任务执行中断")), JSON.stringify(posts));
      // The supervisor hears the outcome too, in its session with the user.
      await within(
        60000,
        "the outcome in the supervisor's session",
        async () => (await bodies()).some((b) => bySupervisor(b) && carries(b, "【工单完成】写 out/a.txt")),
        250,
      );
      await click(driver, "[data-testid=ticket-card] .ticket-title");
      await within(10000, "the detail", async () =>
        (await textOf(driver, "[data-testid=ticket-detail]"))?.includes("文件存在"),
      );
      await shot(driver, "ticket-done");
      await click(driver, "[data-testid=ticket-card] .ticket-title");
    },
  );

  await check(
    "a worker whose model does nothing: its ticket is not ✔︎, and the supervisor hears how it ended",
    async () => {
      await say(driver, "请派一张空单");
      await posted(driver, "空单派出去了");
      await within(60000, "the card", async () => (await card(driver, "什么也不做")) !== null, 250);
      const ended = await within(
        180000,
        "the idle ticket's end",
        async () => {
          const c = await card(driver, "什么也不做");
          return c && ["ready", "failed", "waiting"].includes(c.state) ? c : null;
        },
        250,
      );
      await shot(driver, "idle-ticket");
      assert.notEqual(ended.state, "ready", ended.text);
      assert.ok(!ended.text.includes("✔︎"), ended.text);
      assert.ok(
        !existsSync(join(configDir, "agents", "writer", "workspace", "tickets", ended.id, "report.json")),
        "nobody wrote a report",
      );
      await within(
        60000,
        "the failure in the supervisor's session",
        async () => (await bodies()).some((b) => bySupervisor(b) && carries(b, "】什么也不做")),
        250,
      );
    },
  );

  await check(
    "a medium-risk command: the dialog shows the whole call; 允许一次 runs it and the model answers; 拒绝 gives it the denial",
    async () => {
      await say(driver, "请看看根目录有什么");
      await seen(driver, ".prompt.approval", 60000);
      const prompt = await textOf(driver, ".prompt.approval");
      assert.ok(prompt.includes("shell") && prompt.includes("ls -a / | head -3"), prompt);
      await shot(driver, "approval");
      await clickText(driver, ".prompt.approval", "允许一次");
      await gone(driver, ".prompt.approval");
      await posted(driver, "根目录我看过了");
      const afterRun = (await bodies()).at(-1);
      assert.ok(
        carries(afterRun, "【工单完成】写 out/a.txt"),
        "the user's next turn carries the outcome the supervisor heard",
      );
      const result = afterRun.messages.findLast((m) => m.role === "tool");
      assert.ok(result.content.startsWith(".\n..\n"), JSON.stringify(result));

      await say(driver, "再看看根目录");
      await seen(driver, ".prompt.approval", 60000);
      await clickText(driver, ".prompt.approval", "拒绝");
      await gone(driver, ".prompt.approval");
      await posted(driver, "好的，那我不运行了");
      const denied = (await bodies()).at(-1).messages.findLast((m) => m.role === "tool");
      assert.equal(denied.content, "Error: the user denied this tool call");
      await shot(driver, "approval-answered");
    },
  );

  await check(
    "the model asks the credentials tool for a host: the page's prompt, the answer reaches the agent, no secret in a log",
    async () => {
      await say(driver, "请登录 example.org 的后台");
      await seen(driver, ".prompt.cred", 60000).catch(async (e) => {
        const last = (await bodies()).at(-1)?.messages.findLast((m) => m.role === "tool");
        throw new Error(`${e.message}; the credentials tool answered: ${JSON.stringify(last)}`);
      });
      assert.ok((await textOf(driver, ".prompt.cred")).includes("example.org"));
      await type(driver, ".prompt.cred input[placeholder='输入你在该站点的账号']", "alice");
      await type(driver, ".prompt.cred input[placeholder='输入你在该站点的密码']", "pw-e2e-model-5q2");
      await shot(driver, "credential");
      await click(driver, ".prompt.cred button[type=submit]");
      await posted(driver, "拿到凭据了");
      const answered = (await bodies()).at(-1).messages.findLast((m) => m.role === "tool");
      assert.ok(answered.content.includes("pw-e2e-model-5q2"), "the model got the credential for its one use");
      const logs = join(data, "logs");
      for (const f of existsSync(logs) ? readdirSync(logs) : []) {
        if (!statSync(join(logs, f)).isFile()) continue;
        const text = readFileSync(join(logs, f), "utf8");
        assert.ok(!text.includes("pw-e2e-model-5q2") && !text.includes(KEY), f);
      }
      for (const f of ["sessions.db", "sessions.db-wal"]) {
        const p = join(configDir, "data", "sessions", f);
        if (existsSync(p)) assert.ok(!readFileSync(p).includes("pw-e2e-model-5q2"), f);
      }
    },
  );

  await check("streaming: the page has the first chunk while the model still holds the last", async () => {
    await driver.call(
      "window.__frames = []; const id = shell.transformCallback((e) => window.__frames.push(e.payload)); " +
        "await shell.invoke('plugin:event|listen', { event: 'bq:frame', target: { kind: 'Any' }, handler: id }); return true;",
    );
    await say(driver, "请慢慢说");
    await within(60000, "the first chunk in the page", () =>
      driver.exec("return (window.__frames || []).some((f) => f.type === 'chunk' && f.content.includes('第一段'))"),
    );
    // Nothing has ended yet: the last piece is still held by the model.
    assert.equal(await driver.exec("return (window.__frames || []).some((f) => f.type === 'done')"), false);
    assert.ok(!(await botPosts()).some((t) => t.includes("最后一段")));
    await model.release("last");
    await posted(driver, "第一段，第二段，最后一段。");
    await shot(driver, "streamed");
  });

  await check(
    "bad model answers: tool errors go back to the model; a 500 and a cut stream are errors; the daemon lives on",
    async () => {
      await say(driver, "试试坏工具");
      await posted(driver, "工具出错了");
      const tools = (await bodies())
        .at(-1)
        .messages.filter((m) => m.role === "tool")
        .slice(-2)
        .map((m) => m.content);
      assert.equal(tools[0], "Error: unknown tool 'no_such_tool'");
      assert.ok(tools[1].startsWith("Error: the arguments of file_read are not a JSON object"), tools[1]);
      const before = (await bodies()).length;
      await say(driver, "模型崩了吗");
      await within(60000, "the 500 reached the model", async () => (await bodies()).length > before);
      await say(driver, "说一半就停");
      await within(60000, "the cut stream reached the model", async () => (await bodies()).length > before + 1);
      // The page got a clear error frame for each (the frames listener is still on).
      const errors = await within(30000, "two error frames", async () => {
        const list = await driver.exec(
          "return (window.__frames || []).filter((f) => f.type === 'error').map((f) => f.code + ' ' + f.message)",
        );
        return list.length >= 2 ? list : null;
      });
      assert.ok(
        errors.some((e) => e.startsWith("PROVIDER_ERROR") && e.includes("500") && e.includes("model crashed")),
        JSON.stringify(errors),
      );
      assert.ok(
        errors.some((e) => e.startsWith("PROVIDER_ERROR") && e.includes("stream")),
        JSON.stringify(errors),
      );
      await shot(driver, "bad-answers");
      await say(driver, "还在吗");
      await posted(driver, "model stand-in:");
    },
  );
} finally {
  await run.cleanup({ keep: true });
}

// A restart of the program: the next turn carries the earlier conversation.
run = await startProgram({ binary, buildDir, keepHome: home, extraEnv: { PINDLE_API: companion } });
try {
  const driver = run.driver;
  await check("after a restart of the program, the next turn carries the earlier messages", async () => {
    await signIn(driver, false);
    const before = (await bodies()).length;
    await say(driver, "我们刚才聊了什么？");
    await posted(driver, "我们刚才聊了什么");
    const all = await bodies();
    assert.ok(all.length > before);
    const body = all.find((b, i) => i >= before && lastUserOf(b).includes("我们刚才聊了什么"));
    const text = JSON.stringify(body.messages);
    for (const earlier of ["请看看根目录有什么", "根目录我看过了", "请慢慢说"])
      assert.ok(text.includes(earlier), `${earlier} in ${text.slice(0, 400)}`);
    await shot(driver, "after-restart");
  });
} finally {
  await run.cleanup();
  model.stop();
  standin.kill();
  rmSync(state, { recursive: true, force: true });
}
