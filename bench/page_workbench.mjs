// Benchmark, not a test: the workbench in the real program under Xvfb.
//   1. one canvas poll as the page makes it (list, every canvas's latest frame, the newest
//      one's history, all through canvas_api) over 1, 20 and 50 canvases: median and p99;
//   2. a ticket written by the tickets server (as an agent writes it) until its card shows
//      its state in the signed-in workbench, on a tickets.db that already holds 10,000
//      tickets: median and p99;
//   3. the resident memory of the web processes (and of it the anonymous, file-backed and
//      shared memory) before the canvas window opens, with it open on 1 and on 8 live tabs
//      of 1 MiB documents, and after it is closed again; each reading once the memory has
//      settled, CANVAS_ROUNDS (3) rounds, medians.
// BENCH_QUICK=1 runs each part once at its smallest (bench/quick.mjs).
//   node bench/page_workbench.mjs <ostrelai binary> <build dir>
import { execFileSync } from "node:child_process";
import { appendFileSync, mkdirSync, realpathSync, rmSync } from "node:fs";
import { cpus } from "node:os";
import { join } from "node:path";
import { configuredHome, mcpClient, startCompanion, startProgram, within } from "../tests/e2e/harness.mjs";
import { DEMO_BOT, DEMO_USER, demoSeed, seedDevice, submitSignIn } from "../tests/e2e/signin.mjs";
import { screenshot } from "../tests/e2e/page_steps.mjs";
import { describeMemory, median, memoryOf } from "./bench_procs.mjs";
import { answered, sized } from "./quick.mjs";

const binary = realpathSync(process.argv[2] ?? "build/ostrelai");
const buildDir = realpathSync(process.argv[3] ?? "build");

const CANVAS_ROUNDS = Number(process.env.CANVAS_ROUNDS ?? sized(3, 1));
const TICKETS = sized(10000, 10);
const CANVASES = sized([1, 20, 50], [1, 2]);
const POLLS = sized(30, 2);
const MEASURED = sized(30, 2);
const BIG = sized(8, 2);
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

// The tickets tool server of the build tree, spoken to line by line as an agent does.
function ticketsServer(data) {
  const { send, stop } = mcpClient(
    join(buildDir, "runtime", "node", "linux", "node"),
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
    { HOME: join(data, "..") },
  );
  const create = async (title, key) => {
    const r = await send("tools/call", {
      name: "ticket_create",
      arguments: { title, task_text: "整理一下", idempotency_key: key, acceptance: [] },
    });
    if (r.error || r.result?.isError) throw new Error(`ticket_create: ${JSON.stringify(r)}`);
    return JSON.parse(r.result.content[0].text).id;
  };
  return {
    ready: send("initialize", {
      protocolVersion: "2024-11-05",
      capabilities: {},
      clientInfo: { name: "bench", version: "1" },
    }),
    create,
    stop,
  };
}

// TICKETS - 1 finished tickets copied from one made by the server, numbered after it; all of
// them done and their results long delivered.
function fillTickets(db) {
  const columns = execFileSync("sqlite3", [db, "SELECT name FROM pragma_table_info('tickets')"], { encoding: "utf8" })
    .trim()
    .split("\n");
  const value = (c) =>
    ({
      id: "lower(hex(randomblob(16)))",
      short_no: "t.short_no + n.i",
      idempotency_key: "'bench-fill-' || n.i",
      state: "'ready'",
      title: "'旧单 ' || n.i",
    })[c] ?? `t.${c}`;
  execFileSync("sqlite3", [
    db,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${TICKETS - 1})
    INSERT INTO tickets (${columns.join(", ")}) SELECT ${columns.map(value).join(", ")} FROM tickets t, n WHERE t.short_no = 1;
    UPDATE tickets SET state = 'ready' WHERE short_no = 1;
    INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) SELECT id, updated_at, 'relayed', 'relay', '{}' FROM tickets;`,
  ]);
  return Number(execFileSync("sqlite3", [db, "SELECT COUNT(*) FROM tickets"], { encoding: "utf8" }));
}

const home = configuredHome();
const data = join(home, "home", ".ostrelai");
// A worker that can take tickets, so the board lists them instead of asking for one.
appendFileSync(
  join(data, "config", "config.toml"),
  '\n[agents.writer]\nchannels = ["cli"]\nrisk_profile = "worker"\nmodel_provider = "minimax.ostrel"\n\n' +
    '[peer_groups.hub_writer]\nchannel = "cli"\nagents = ["ostrel", "writer"]\n\n' +
    '[risk_profiles.worker]\nlevel = "full"\nblock_high_risk_commands = false\n',
);
mkdirSync(join(data, "superagent"), { recursive: true });
// The tickets server makes its database with the first ticket; the rest are copied in.
const tickets = ticketsServer(data);
await tickets.ready;
await tickets.create("旧单 0", "bench-fill-0");
const stored = fillTickets(join(data, "superagent", "tickets.db"));
if (stored !== TICKETS) throw new Error(`tickets.db holds ${stored} tickets`);

const seedFor = (machine) =>
  demoSeed(machine, {
    bots: [
      {
        id: DEMO_BOT,
        owner_id: DEMO_USER.id,
        name: "Ostrel",
        token: "bt-ostrel",
        machine_hash: machine,
        device_name: "bench",
      },
    ],
    communities: [],
  });
const companion = await startCompanion(
  join(buildDir, "stand-ins", "pindle", "pindle-standin"),
  seedFor("unknown"),
  "ostrel-bench-pindle-",
);
const { driver, cleanup } = await startProgram({
  binary,
  buildDir,
  keepHome: home,
  extraEnv: { PINDLE_API: companion.url },
});
try {
  await within(
    120000,
    "the page",
    () => driver.exec("return !!document.querySelector('[data-testid=signin-account]')"),
    50,
  ).catch(async (e) => {
    console.log(
      "the page shows:",
      JSON.stringify(await driver.exec("return document.body.innerText.slice(0, 400)").catch(() => "")),
    );
    throw e;
  });
  // The daemon comes up behind the page: wait until its canvas API answers.
  await within(
    90000,
    "the gateway",
    async () => (await driver.call("return await shell.invoke('ensure_runtime_running')")).ok,
    500,
  );
  await within(
    60000,
    "the canvas API",
    async () =>
      (await driver.call("return await shell.invoke('canvas_api', { path: '/api/canvas', method: 'GET', body: null })"))
        .ok,
    500,
  );
  const post = (id, content) =>
    driver.call(
      "return await shell.invoke('canvas_api', { path: '/api/canvas/' + encodeURIComponent(arguments[0]), method: 'POST', body: JSON.stringify({ content: arguments[1], content_type: 'html' }) })",
      [id, content],
    );
  let made = 0;
  for (const n of CANVASES) {
    for (; made < n; made++) {
      const p = await post(`b${made}`, `<p>canvas ${made}</p>`);
      answered("canvas post", p);
    }
    const r = await driver.call(`
      const call = async (path) => {
        const a = await shell.invoke('canvas_api', { path, method: 'GET', body: null });
        return JSON.parse(a.body);
      };
      const times = [];
      for (let i = 0; i < ${POLLS}; i++) {
        const t0 = performance.now();
        const { canvases } = await call('/api/canvas');
        const frames = await Promise.all(canvases.map((id) => call('/api/canvas/' + encodeURIComponent(id))));
        await call('/api/canvas/' + encodeURIComponent(canvases[frames.length - 1]) + '/history');
        times.push(performance.now() - t0);
      }
      return times;`);
    answered("canvas poll", r);
    const s = r.value.sort((a, b) => a - b);
    console.log(`canvas poll over ${n} canvases: median ${pct(s, 50).toFixed(1)} ms, p99 ${pct(s, 99).toFixed(1)} ms`);
  }

  // Signed in on the workbench: each new ticket until its card shows its state.
  await seedDevice(driver, companion, seedFor);
  await submitSignIn(driver);
  await within(
    90000,
    "the tickets panel",
    () => driver.exec("return !!document.querySelector('[data-testid=ticket-card]')"),
    250,
  ).catch(async (e) => {
    console.log(
      "the page shows:",
      JSON.stringify(await driver.exec("return document.body.innerText.slice(0, 800)").catch(() => "")),
    );
    throw e;
  });
  // When each "ticket:changed" reaches the page, by ticket, to split the lag at the event.
  const listening = await driver.call(`
    window.__benchChanged = [];
    const handler = shell.transformCallback((e) => window.__benchChanged.push([e.payload?.id, Date.now()]));
    await shell.invoke('plugin:event|listen', { event: 'ticket:changed', target: { kind: 'Any' }, handler });
    return true;`);
  answered("event listen", listening);
  const lags = [];
  const lists = [];
  const toEvent = [];
  const eventToCard = [];
  for (let i = 0; i < MEASURED; i++) {
    const title = `测量 ${i}`;
    // The page notes the moment the card with its state is in the list.
    const shown = driver.call(
      `
      const title = arguments[0];
      const has = () => [...document.querySelectorAll('[data-testid=ticket-card]')].some((c) => c.dataset.state && c.querySelector('.ticket-title-text')?.textContent === title);
      if (has()) return Date.now();
      return await new Promise((ok) => {
        const mo = new MutationObserver(() => { if (has()) { mo.disconnect(); ok(Date.now()); } });
        mo.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      });`,
      [title],
    );
    const t0 = Date.now();
    const id = await tickets.create(title, `bench-measure-${i}`);
    const r = await shown;
    answered("card wait", r);
    lags.push(r.value - t0);
    const heard = await driver.exec(
      "return (window.__benchChanged.find((e) => e[0] === arguments[0]) ?? [])[1] ?? null",
      [id],
    );
    if (typeof heard === "number") {
      toEvent.push(heard - t0);
      eventToCard.push(r.value - heard);
    }
    // The reference, alternated: the board's own listing asked for from the page.
    const plain = await driver.call(
      "const t0 = performance.now(); await shell.invoke('ticket_list', {}); return performance.now() - t0;",
    );
    answered("ticket_list", plain);
    lists.push(plain.value);
  }
  lags.sort((a, b) => a - b);
  lists.sort((a, b) => a - b);
  console.log(
    `ticket written by the tickets server → its card in the window, tickets.db of ${TICKETS}: median ${pct(lags, 50)} ms, p99 ${pct(lags, 99)} ms` +
      ` | reference: ticket_list from the page, median ${pct(lists, 50).toFixed(1)} ms, p99 ${pct(lists, 99).toFixed(1)} ms` +
      ` | ratio ${(pct(lags, 50) / pct(lists, 50)).toFixed(1)} x (${cpus().length} cores)`,
  );
  toEvent.sort((a, b) => a - b);
  eventToCard.sort((a, b) => a - b);
  if (toEvent.length) {
    console.log(
      `  of which: the call to the tickets server → "ticket:changed" in the page median ${pct(toEvent, 50)} ms, p99 ${pct(toEvent, 99)} ms;` +
        ` the event → the card median ${pct(eventToCard, 50)} ms, p99 ${pct(eventToCard, 99)} ms (${toEvent.length} of ${lags.length} events seen)`,
    );
  }

  const big = "<p>" + "x".repeat(1024 * 1024) + "</p>";
  for (let i = 0; i < BIG; i++) await post(`big${i}`, big.replace("<p>", `<p data-i="${i}">`));
  const web = () => memoryOf(home, "WebKitWebProcess");
  // A reading once the web process stops moving (its collector runs on its own time).
  const settled = async () => {
    let last = web();
    for (let i = 0; i < sized(30, 0); i++) {
      await new Promise((r) => setTimeout(r, 500));
      const now = web();
      if (Math.abs(now.rss - last.rss) < 2) return now;
      last = now;
    }
    return last;
  };
  const main = await driver.send("GET", driver.s("/window"));
  const rounds = [];
  for (let round = 0; round < CANVAS_ROUNDS; round++) {
    const before = await settled();
    answered(
      "opening the canvas window",
      await driver.call(
        "return await shell.invoke('plugin:webview|create_webview_window', { options: { label: 'canvas', url: 'index.html?window=canvas&id=big0', width: 1100, height: 760, decorations: false, backgroundColor: '#1E1F22' } })",
      ),
    );
    const handles = await within(20000, "the canvas window", async () => {
      const h = await driver.send("GET", driver.s("/window/handles"));
      return h.length === 2 ? h : null;
    });
    await driver.send("POST", driver.s("/window"), { handle: handles.find((h) => h !== main) });
    // Every big canvas gets a tab; opening each makes it live.
    await within(
      60000,
      "the tabs",
      () => driver.exec("return document.querySelectorAll('.canvas-tab').length >= arguments[0]", [BIG]),
      250,
    );
    await within(
      60000,
      "the first live frame",
      () => driver.exec("return document.querySelectorAll('.canvas-window-frame').length >= 1"),
      250,
    );
    const one = await settled();
    await driver.exec(
      "for (const t of document.querySelectorAll('.canvas-tab')) if (t.title.startsWith('画布 big')) t.click()",
    );
    await within(
      60000,
      `${BIG} live frames`,
      () => driver.exec("return document.querySelectorAll('.canvas-window-frame').length >= arguments[0]", [BIG]),
      250,
    );
    const open = await settled();
    if (round === 0) {
      mkdirSync(join(buildDir, "page-screens"), { recursive: true });
      await screenshot(driver, join(buildDir, "page-screens", "bench-canvas-window.png"));
    }
    await driver
      .exec("document.querySelector('[title=\"关闭画布窗口（Esc）\"]').click(); return true")
      .catch(() => undefined);
    await driver.send("POST", driver.s("/window"), { handle: main });
    await within(
      20000,
      "the window to go",
      async () => (await driver.send("GET", driver.s("/window/handles"))).length === 1,
    );
    const closed = await settled();
    console.log(
      `round ${round + 1}: web processes' resident memory ${describeMemory(before)} before, ${describeMemory(one)} with the canvas window open on 1 live 1 MiB tab, ${describeMemory(open)} with ${BIG}, ${describeMemory(closed)} after closing`,
    );
    rounds.push({
      one: one.rss - before.rss,
      eight: open.rss - before.rss,
      oneAnon: one.anon - before.anon,
      before: before.rss,
    });
  }
  const med = (key) => median(rounds.map((r) => r[key])).toFixed(0);
  console.log(
    `opening the canvas window, median of ${rounds.length} rounds: +${med("one")} MiB with 1 live tab (anonymous +${med("oneAnon")}), +${med("eight")} MiB with ${BIG}; before it opened ${med("before")} MiB`,
  );
} finally {
  await cleanup();
  tickets.stop();
  await companion.stop();
  rmSync(companion.state, { recursive: true, force: true });
}
