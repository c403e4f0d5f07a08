// The chat page in headless Chromium on the relay scenario's stand-ins: what a channel
// switch costs by the page's own "view.switch.cost" lines, and how long the relay takes
// from an agent's `done` frame to the companion's answer to the bot's post.
//   node bench/page_chat/main.mjs <pindle-standin binary> [switches=50] [turns=200] [messages=200]
// BENCH_QUICK=1: 2 switches, 2 turns, 5 messages a channel.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import {
  bridgeScript,
  buildTestPage,
  csp,
  launch,
  servePage,
  startStandin,
  within,
} from "../../web/tests/browser/harness.mjs";
import { AGENT, OWNER_DM, relayReady, withCommands } from "../../web/tests/browser/relay_harness.mjs";
import { sized } from "../quick.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const [standinBinary, switchesArg, turnsArg, messagesArg] = process.argv.slice(2);
if (!standinBinary) {
  console.error("usage: node bench/page_chat/main.mjs <pindle-standin> [switches] [turns] [messages]");
  process.exit(2);
}
const SWITCHES = Number(switchesArg ?? sized(50, 2));
const TURNS = Number(turnsArg ?? sized(200, 2));
const MESSAGES = Number(messagesArg ?? sized(200, 5));

// The relay fixture with a second channel in the community, so there is something to switch between.
const scratch = mkdtempSync(join(tmpdir(), "ostrel-bench-chat-"));
const seed = JSON.parse(
  readFileSync(resolve(here, "..", "..", "stand-ins", "pindle", "fixtures", "relay.json"), "utf8"),
);
seed.communities[0].channels.push({ id: "100000000002", name: "闲聊" });
const CHANNELS = seed.communities[0].channels.map((c) => c.id);
writeFileSync(join(scratch, "seed.json"), JSON.stringify(seed));

const dist = buildTestPage();
let companion = "";
const { server, url: pageUrl } = await servePage(dist, () => csp(companion));
const standin = await startStandin(standinBinary, join(scratch, "seed.json"), pageUrl);
companion = standin.url;
// Also on a failure part-way: no stand-in or scratch files left behind.
process.once("exit", () => {
  standin.stop();
  rmSync(dist, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
});

// Each channel's history, posted before the page signs in so none of it arrives live.
for (const channel of CHANNELS)
  for (let i = 0; i < MESSAGES; i++)
    await standin.control("POST", "/__control/post", {
      as: i % 2 ? "295002" : "200001",
      channel_id: channel,
      content: `第 ${i + 1} 条消息：${"今天的进度和明天的安排。".repeat(1 + (i % 4))}`,
    });

// The agent answers every turn with one `done` frame, stamped as it is emitted.
const table = withCommands(
  `
  bq_send: ({ agent, content }) => {
    const turn = (content.match(/turn-\\d+/) ?? [""])[0];
    setTimeout(() => {
      window.__bench.done[turn] = performance.now();
      window.__stub.emit("bq:frame", { agent, type: "done", full_response: "reply " + turn });
    }, 0);
    return { status: "sent" };
  },`,
  AGENT,
);

// Stamps the companion's answer to each bot post as the page receives it (on Linux the
// companion client goes through the page's own fetch).
const stamps = `(() => {
  const bench = (window.__bench = { done: {}, answered: {} });
  const fetch = window.fetch.bind(window);
  window.fetch = async (input, init = {}) => {
    const response = await fetch(input, init);
    if (String(input).endsWith("/api/bot/messages") && response.ok) {
      try {
        const turn = (JSON.parse(init.body).content.match(/turn-\\d+/) ?? [""])[0];
        if (turn && !(turn in bench.answered)) bench.answered[turn] = performance.now();
      } catch {}
    }
    return response;
  };
})();`;

const browser = await launch();
const context = await browser.newContext({ viewport: { width: 1380, height: 800 } });
const page = await context.newPage();
const lines = [];
page.on("console", (m) => {
  const t = m.text();
  if (t.startsWith("[timing] view.switch.")) lines.push(t);
});
page.on("pageerror", (e) => console.error("page error:", e.message));
await page.addInitScript({ content: bridgeScript(companion, table) });
await page.addInitScript({ content: stamps });
await page.goto(pageUrl + "/index.html");
// The test handles are installed from their own chunk, a moment after the page.
await page.waitForFunction(() => window.__pageTest);
await relayReady(page, standin);

function fields(line) {
  const out = {};
  for (const m of line.matchAll(/ (\w+)=(\S*)/g)) out[m[1]] = m[2];
  return out;
}
const rank = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
const figures = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return { median: rank(s, 0.5), p95: rank(s, 0.95), p99: rank(s, 0.99), n: s.length };
};
const ms = (v) => `${v.toFixed(1)} ms`;

// ---- channel switches
// Each channel's whole history in the store, shaped as the message sync shapes what it loads.
const rows = (await standin.control("GET", "/__control/rows/messages")).rows;
await page.evaluate(
  ({ rows, channels }) => {
    const { store } = window.__pageTest;
    const ms = (t) =>
      Number.isFinite(Number(t)) && String(t).trim() !== ""
        ? Number(t) < 1e12
          ? Number(t) * 1000
          : Number(t)
        : Date.parse(String(t)) || 0;
    for (const channel of channels) {
      const list = rows
        .filter((r) => r.channel_id === channel)
        .map((r) => ({
          id: String(r.id),
          senderId: String(r.sender_id),
          senderName: r.sender_name,
          senderType: r.sender_type,
          content: String(r.content ?? ""),
          timestamp: ms(r.timestamp),
        }));
      store.getState().setServerMessages(channel, list);
    }
  },
  { rows, channels: CHANNELS },
);

const traceEnd = (start) =>
  within(
    60000,
    "the switch's trace to end",
    () => lines.slice(start).some((l) => l.startsWith("[timing] view.switch.long ")),
    10,
  );
// Onto the community channels the way a user gets there, when the operation bar is there.
if (await page.getByTestId("op-groups").count()) {
  const start = lines.length;
  await page.getByTestId("op-groups").click();
  await traceEnd(start);
}

const costs = [];
let listSteps = 0;
let rowClicks = 0;
for (let i = 0; i < SWITCHES; i++) {
  const to = CHANNELS[(i + 1) % CHANNELS.length];
  const start = lines.length;
  // The trace begins as the operation bar begins one; then the channel row's own click
  // handler, or the store when the sidebar shows no row for it.
  const clicked = await page.evaluate((to) => {
    const { store, timing } = window.__pageTest;
    timing.beginViewSwitch("channel", "groups", { ch: store.getState().currentChannelId, to });
    const row = document.querySelector(`[data-testid=channel-row][data-channel-id="${to}"]`);
    if (row) row.click();
    else store.getState().setCurrentChannel(to);
    timing.stepViewSwitch("t1", { view: "channels", to });
    return Boolean(row);
  }, to);
  if (clicked) rowClicks++;
  // The trace's end, so that the next switch does not cut it short.
  await traceEnd(start);
  const mine = lines.slice(start);
  const cost = mine.find((l) => l.startsWith("[timing] view.switch.cost "));
  if (cost) costs.push(fields(cost));
  if (mine.some((l) => l.startsWith("[timing] view.switch.t3 ") && / view=message-list/.test(l))) listSteps++;
}

// ---- relay turns
const turnaround = [];
for (let i = 1; i <= TURNS; i++) {
  const turn = `turn-${i}`;
  await standin.control("POST", "/__control/post", { as: "200001", channel_id: OWNER_DM, content: `${turn} 请回复` });
  const pair = await within(
    60000,
    `the bot's post of ${turn}`,
    () =>
      page.evaluate(
        (t) => (t in window.__bench.answered ? [window.__bench.done[t], window.__bench.answered[t]] : null),
        turn,
      ),
    5,
  ).catch(async (e) => {
    const sent = await page.evaluate(() =>
      window.__stub.calls
        .filter((c) => c.cmd === "bq_send" || c.cmd === "plugin:http|fetch")
        .map((c) => c.args.content ?? c.args.clientConfig?.url),
    );
    const posts = (await standin.control("GET", "/__control/rows/messages")).rows
      .filter((m) => m.channel_id === OWNER_DM)
      .map((m) => `${m.sender_id}: ${m.content}`);
    throw new Error(
      `${e.message}\nsent: ${JSON.stringify(sent.slice(-8))}\nDM: ${JSON.stringify(posts.slice(-5))}\nbench: ${JSON.stringify(await page.evaluate(() => window.__bench))}`,
    );
  });
  turnaround.push(pair[1] - pair[0]);
}

const total = figures(costs.map((c) => Number(c.totalMs)));
const counts = figures(costs.map((c) => Number(c.msgCount)));
console.log(
  `channel switch, ${MESSAGES} messages a channel, ${costs.length} of ${SWITCHES} switches with a cost line:`,
);
console.log(`  view.switch.cost totalMs: median ${ms(total.median)}, p95 ${ms(total.p95)}`);
console.log(
  `  msgCount (the page's message counter): median ${counts.median}; the message list's t3 step in ${listSteps} of ${SWITCHES}; by a channel row's click ${rowClicks}, by the store ${SWITCHES - rowClicks}`,
);
const relay = figures(turnaround);
console.log(`relay turnaround, done emitted -> the bot's post answered by the companion, ${relay.n} turns:`);
console.log(`  median ${ms(relay.median)}, p99 ${ms(relay.p99)}`);

await browser.close();
server.close();
process.exit(0);
