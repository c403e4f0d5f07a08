// End to end in the real window under Xvfb: first run makes the agent "ostrel", sign-in
// attaches the bot "Ostrel" to it (bound, its entry in bot-identity.json, its DM linked),
// and the owner's DM posted through the companion stand-in is answered by the stand-in
// daemon's agent, through a local OpenAI-compatible model server, as the bot.
//   node relay_e2e.mjs <ostrelai binary> <build dir> <pindle-standin binary>
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { programTraces, startProgram, within, startCompanion, startModel } from "./harness.mjs";
import { checkTally, click, runFailed, say, screenshot, seen, type } from "./page_steps.mjs";
import { deepseekAt, demoSeed, submitSignIn } from "./signin.mjs";

const [binary, buildDir, standinBinary] = process.argv.slice(2);
const shots = join(buildDir, "page-screens");
mkdirSync(shots, { recursive: true });
const MODEL_REPLY = "你好，我是本地模型服务器的回答。";

// A local model server: the first-run probe lists models, the agent's turns get one answer.
const provider = await startModel(buildDir, ["fake-chat"]);
await provider.rules([{ answer: { content: MODEL_REPLY } }]);
const providerBase = provider.base;
// The chat requests' bodies the model got, oldest first.
const asked = async () =>
  (await provider.requests()).filter((r) => r.path.endsWith("/chat/completions") && r.body).map((r) => r.body);

// The demo user and the community, no bot yet: sign-in makes it.
const { users, communities } = demoSeed("unknown");
const seed = { users, communities, providers: [deepseekAt(providerBase)] };

const {
  state,
  url: companion,
  control,
  process: standin,
} = await startCompanion(standinBinary, seed, "ostrel-e2e-relay-");

const shot = (driver, name) => screenshot(driver, join(shots, `${name}.png`));

const tally = checkTally();
const { check } = tally;

const run = await startProgram({ binary, buildDir, extraEnv: { PINDLE_API: companion } });
const config = join(run.home, "home", ".ostrelai");
const identityFile = join(config, "bot-identity.json");
let identity = null;
try {
  const driver = run.driver;
  await check("first run makes the agent ostrel on the local model server", async () => {
    await seen(driver, "[data-testid=firstrun]");
    await seen(driver, "[data-testid=firstrun-provider] option");
    await type(driver, "[data-testid=firstrun-key]", "sk-e2e-relay");
    await click(driver, "[data-testid=firstrun-save]");
    await within(
      120000,
      "the sign-in screen",
      () => driver.exec("return !!document.querySelector('[data-testid=signin]')"),
      250,
    );
    const agents = await driver.call("return await shell.invoke('agents_list')");
    assert.ok(agents.ok && agents.value.some((a) => a.alias === "ostrel"), JSON.stringify(agents));
  });

  await check("sign-in attaches the bot Ostrel to the agent: bound, in bot-identity.json, its DM linked", async () => {
    await submitSignIn(driver);
    identity = await within(
      60000,
      "the main bot's entry",
      () =>
        existsSync(identityFile) &&
        JSON.parse(readFileSync(identityFile, "utf8")).ostrel?.dm_linked === true &&
        JSON.parse(readFileSync(identityFile, "utf8")).ostrel,
      250,
    ).catch(async (e) => {
      await shot(driver, "relay-sign-in-failed");
      console.log("screen text:", await driver.exec("return document.body.innerText.slice(0, 2000)"));
      console.log("identity file:", existsSync(identityFile) ? readFileSync(identityFile, "utf8") : "(none)");
      console.log(
        "requests:",
        (await control("GET", "/__control/log")).requests.map((r) => `${r.method} ${r.path} ${r.status}`).join("\n"),
      );
      for (const cmd of ["agents_list", "providers_list", "ensure_runtime_running", "get_device_identity"]) {
        const started = Date.now();
        const r = await Promise.race([
          driver.call(`return await shell.invoke('${cmd}')`),
          new Promise((ok) => setTimeout(() => ok("(no answer in 15 s)"), 15000)),
        ]);
        console.log(cmd, Date.now() - started, "ms", JSON.stringify(r).slice(0, 300));
      }
      throw e;
    });
    assert.match(identity.bot_id, /^\d{9}$/);
    assert.ok(identity.token);
    assert.equal(identity.dm_id, `${identity.bot_id}99100001`);
    assert.equal(statSync(identityFile).mode & 0o777, 0o600);
    const bots = (await control("GET", "/__control/rows/bots")).rows.filter((b) => b.owner_id === "100001");
    assert.deepEqual(
      bots.map((b) => [b.id, b.name]),
      [[identity.bot_id, "Ostrel"]],
    );
    const bindings = (await control("GET", "/__control/rows/bindings")).rows.filter(
      (b) => b.bot_id === identity.bot_id,
    );
    assert.deepEqual(
      bindings.map((b) => b.agent_id),
      ["harrowen/ostrel"],
    );
    await within(
      20000,
      "the landing",
      async () =>
        !(await driver.exec("return !!document.querySelector('[data-testid=signin]')")) &&
        (await driver.exec("return document.querySelector('[data-testid=channel-header]')?.textContent")) === "# 大厅",
    );
    await shot(driver, "relay-after-sign-in");
  });

  await check("the new main bot reads 在线 at once: its dot in the DM list, its profile card", async () => {
    assert.ok(identity, "no main bot");
    await click(driver, "[data-testid=op-messages]");
    const row = `[data-testid=dm-row][data-channel-id="${identity.dm_id}"]`;
    await seen(driver, row);
    // The next presence round is a minute away: 在线 now comes from the bot's own report.
    await within(15000, "the main bot's dot lit", () =>
      driver.exec(`return !!document.querySelector('${row} .dm-dot-on')`),
    );
    // The DM's profile card beside it says the same.
    await within(15000, "the profile card's 在线", () =>
      driver.exec("return document.querySelector('[data-testid=profile-card] .sec-row-desc')?.textContent === '在线'"),
    );
    await shot(driver, "relay-bot-online");
  });

  await check("an owner DM is answered by the daemon's agent as the bot", async () => {
    assert.ok(identity, "no main bot");
    // Its DM open for the first answer, every avatar picture drawn in it watched from now on.
    if (!(await driver.exec("return !!document.querySelector('[data-testid=dm-list]')")))
      await click(driver, "[data-testid=op-messages]");
    await click(driver, `[data-testid=dm-row][data-channel-id="${identity.dm_id}"]`);
    await seen(driver, "[data-testid=editor]");
    await driver.exec(`window.__avatarsUnloaded = [];
      const look = () => {
        for (const img of document.querySelectorAll('[data-testid=message] img.avatar'))
          if (getComputedStyle(img).display !== 'none' && !(img.complete && img.naturalWidth > 0))
            window.__avatarsUnloaded.push(img.getAttribute('src'));
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
      return true;`);
    await within(20000, "the live socket", async () =>
      (await control("GET", "/__control/peers")).peers.some((p) => p.user_id === "100001"),
    );
    await control("POST", "/__control/post", { as: "100001", channel_id: identity.dm_id, content: "你好，Ostrel" });
    const reply = await within(
      60000,
      "the bot's answer",
      async () => {
        const rows = (await control("GET", "/__control/rows/messages")).rows.filter(
          (m) => m.channel_id === identity.dm_id && m.sender_id === identity.bot_id,
        );
        return rows.length ? rows : null;
      },
      250,
    );
    assert.deepEqual(
      reply.map((m) => m.content),
      [MODEL_REPLY],
    );
    const last = (await asked()).at(-1)?.messages?.at(-1)?.content ?? "";
    assert.ok(last.includes("你好，Ostrel"), last);
    // The answer in the open DM: its avatar was the robot glyph from its first paint, never
    // a picture still loading (the webview's boxed "?").
    await within(20000, "the answer in the window", () =>
      driver.exec(
        "return [...document.querySelectorAll('[data-testid=message]')].some((m) => m.textContent.includes(arguments[0]) && m.querySelector('[data-testid=bot-glyph]'))",
        [MODEL_REPLY],
      ),
    );
    await shot(driver, "relay-first-answer");
    assert.deepEqual(await driver.exec("return window.__avatarsUnloaded"), []);
  });

  await check("the owner types to Ostrel in the window and reads the agent's answer there", async () => {
    assert.ok(identity, "no main bot");
    // To Ostrel's DM through the operation bar and the DM list, as a user goes.
    await click(driver, "[data-testid=op-messages]");
    await click(driver, `[data-testid=dm-row][data-channel-id="${identity.dm_id}"]`);
    await seen(driver, "[data-testid=editor]");
    const before = (await asked()).length;
    await say(driver, "窗口里问一句");
    await within(
      60000,
      "the agent's answer in the message list",
      async () => {
        const texts = await driver.exec(
          "return [...document.querySelectorAll('[data-testid=message]')].map((m) => m.textContent)",
        );
        return (
          texts.some((t) => t.includes("窗口里问一句")) && texts.filter((t) => t.includes(MODEL_REPLY)).length >= 2
        );
      },
      250,
    );
    const now = await asked();
    assert.ok(now.length > before && (now.at(-1)?.messages?.at(-1)?.content ?? "").includes("窗口里问一句"));
    const posts = (await control("GET", "/__control/rows/messages")).rows.filter(
      (m) => m.channel_id === identity.dm_id && m.sender_id === identity.bot_id,
    );
    // A third post has been seen once under load; what the program logged around it says which turn made it.
    if (posts.length !== 2)
      console.log(`the bot's posts: ${JSON.stringify(posts)}\nwhat the program logged:\n${programTraces(300)}`);
    assert.equal(posts.length, 2, JSON.stringify(posts.map((m) => m.content)));
    // The bot's picture is a companion path the stand-in does not serve: its messages show
    // the stand-in glyph, and no picture in the window is left broken (a boxed "?").
    const broken = await driver.exec(
      "return [...document.querySelectorAll('img')].filter((i) => i.complete && i.naturalWidth === 0).map((i) => i.getAttribute('src'))",
    );
    assert.deepEqual(broken, []);
    assert.ok(
      await driver.exec(
        "return [...document.querySelectorAll('[data-testid=message]')].some((m) => m.textContent.includes(arguments[0]) && m.querySelector('[data-testid=bot-glyph]'))",
        [MODEL_REPLY],
      ),
    );
    await shot(driver, "relay-window-answer");
  });
} catch (e) {
  await runFailed(e);
} finally {
  await run.cleanup();
  standin.kill("SIGTERM");
  provider.stop();
  rmSync(state, { recursive: true, force: true });
}
