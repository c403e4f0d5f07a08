// A busy user's hour: the real program under Xvfb, signed in against the companion stand-in,
// its agents answered by the model stand-in, driven by a seeded mix (chat turns to the
// supervisor and the worker, tickets filed, run and verified, canvas updates, a monitor
// ticking, the material pane on 2,000 images, settings sections, a speech clip
// recognised). Every `--every` seconds it samples each process of the home's tree (RSS,
// descriptors, threads, children) and the data root's databases and logs; at the end it
// prints each process's growth from the end of the warm-up to the last sample, and after
// quitting, what is still running.
//   node bench/soak/soak.mjs [--minutes 60 | --quick] [--warmup 10] [--every 30] [--seed N]
//                            [--only action,...] [--sections id,...] [--samples file.json]
//                            [--binary wrapper]
//                            [build dir=build]
// BENCH_QUICK=1 runs each kind of action once, on 20 images, and fails if one fails.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startProgram, within } from "../../tests/e2e/harness.mjs";
import { pageSteps } from "../../tests/e2e/page_steps.mjs";
import {
  startSpeechCompanion,
  startBusyModel,
  writeBusyConfig,
  signIn,
  say,
  botPosted,
  mcpClient,
  homeProcesses,
  sampleProcess,
  programPids,
  filesMatching,
  seeded,
} from "../../tests/e2e/busy_home.mjs";
import { answered, QUICK, sized } from "../quick.mjs";

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  if (i < 0) return fallback;
  const v = argv[i + 1];
  argv.splice(i, 2);
  return Number(v);
};
const onlyAt = argv.indexOf("--only");
const only = onlyAt < 0 ? null : argv.splice(onlyAt, 2)[1].split(",");
const sectionsAt = argv.indexOf("--sections");
const sections =
  sectionsAt < 0
    ? ["profile", "modelconfig", "voice", "advanced", "version", "appearance"]
    : argv.splice(sectionsAt, 2)[1].split(",");
const samplesAt = argv.indexOf("--samples");
const samplesFile = samplesAt < 0 ? null : argv.splice(samplesAt, 2)[1];
// Another program file to start, such as a wrapper that runs the program under a heap profiler.
const binaryAt = argv.indexOf("--binary");
const binaryFile = binaryAt < 0 ? null : argv.splice(binaryAt, 2)[1];
const quick = argv.includes("--quick");
if (quick) argv.splice(argv.indexOf("--quick"), 1);
const minutes = opt("minutes", QUICK ? 0 : quick ? 10 : 60);
const warmup = opt("warmup", QUICK ? 0 : quick ? 3 : 10);
const every = opt("every", 30);
const rng = seeded(opt("seed", Math.floor(Math.random() * 2 ** 31)));
const buildDir = realpathSync(argv[0] ?? "build");
const binary = binaryFile ?? join(buildDir, "ostrelai");
console.log(
  `soak: ${minutes} min, warm-up ${warmup} min, a sample every ${every} s, seed ${rng.seed} (--seed ${rng.seed} replays the mix)`,
);

const companion = await startSpeechCompanion(join(buildDir, "stand-ins", "pindle", "pindle-standin"), buildDir);
const model = await startBusyModel(buildDir);
const target = createServer((req, res) => {
  res.writeHead(req.url.includes("down") ? 500 : 200);
  res.end("x");
});
await new Promise((ok) => target.listen(0, "127.0.0.1", ok));

const { mkdtempSync } = await import("node:fs");
const { tmpdir } = await import("node:os");
const home = mkdtempSync(join(tmpdir(), "ostrel-soak-"));
const { data, superagent } = writeBusyConfig(home, buildDir, model.base);
const lib = join(home, "lib");
mkdirSync(join(lib, "incoming"), { recursive: true });
const ff = (...a) => execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-nostdin", "-y", ...a]);
ff(
  "-f",
  "lavfi",
  "-i",
  "testsrc=size=320x240:rate=25",
  "-frames:v",
  String(sized(2000, 20)),
  join(lib, "incoming", "p%04d.png"),
);
const clip = join(home, "clip.webm");
const raw = join(home, "clip.wav");
execFileSync("espeak-ng", ["-v", "en-us", "-s", "140", "-w", raw, "turn on the light"]);
ff("-i", raw, "-c:a", "libopus", clip);
const clipB64 = (await import("node:fs")).readFileSync(clip).toString("base64");

const run = await startProgram({
  binary,
  buildDir,
  keepHome: home,
  extraEnv: { PINDLE_API: companion.url, OSTRELAI_SPEECH_CATALOGUE: companion.catalogue },
  // The root as the user picked it in an earlier run: the page cannot name one itself.
  materialRoot: lib,
});
const { driver } = run;
const steps = pageSteps(driver, { shots: join(buildDir, "page-screens"), shotPrefix: "soak" });
mkdirSync(join(buildDir, "page-screens"), { recursive: true });
const { invoke } = steps;
const counts = {};
const errors = [];
const actionLog = [];
const shotSections = new Set();
let monitors;

try {
  await signIn(driver, companion.control, { first: true });
  await invoke("work_settings_set", { materialRoot: lib });
  const files = readdirSync(join(lib, "incoming")).map((n) => join(lib, "incoming", n));
  for (let i = 0; i < files.length; i += 200)
    await invoke("asset_import", { paths: files.slice(i, i + 200), category: "character", folder: "" });
  await invoke("download_voice_runtime");
  await within(
    120000,
    "the speech runtime",
    async () => (await invoke("voice_runtime_status")).installedVersion != null,
    500,
  );
  await invoke("download_voice_model", { id: "paraformer-zh-int8" });
  await within(
    120000,
    "the speech model",
    async () => (await invoke("voice_model_status", { id: "paraformer-zh-int8" })).state === "installed",
    500,
  );
  // Monitors as an agent makes them: one healthy, one failing, both every 60 s.
  monitors = mcpClient(
    join(buildDir, "runtime", "node", "linux", "node"),
    [
      join(buildDir, "runtime", "ostrel-monitors", "mcp-server.js"),
      "--db",
      join(superagent, "monitors.db"),
      "--version",
      "2.0.3",
    ],
    { HOME: join(home, "home") },
  );
  await monitors.send("initialize", {
    protocolVersion: "2024-11-05",
    capabilities: {},
    clientInfo: { name: "soak", version: "1" },
  });
  const port = target.address().port;
  for (const [name, path] of [
    ["健康", "ok"],
    ["故障", "down"],
  ]) {
    await monitors.call("create_monitor", {
      name,
      kind: "http",
      spec: { url: `http://127.0.0.1:${port}/${path}`, expect_status: 200 },
      interval_secs: 60,
      rule: { consecutive_bad: 1 },
      notify: { mode: "ui" },
    });
  }
  monitors.stop();
  answered(
    "listening to bq:frame",
    await driver.call(
      "window.__soakDone = 0; const id = shell.transformCallback((e) => { if (e.payload?.type === 'done') window.__soakDone++; }); " +
        "await shell.invoke('plugin:event|listen', { event: 'bq:frame', target: { kind: 'Any' }, handler: id }); return true;",
    ),
  );
  await invoke("bq_connect", { agent: "writer" });

  let turn = 0;
  const toWorkbench = async () => {
    if (await driver.exec("return !!document.querySelector('[data-testid=settings-close]')"))
      await steps.click("[data-testid=settings-close]");
    if (!(await driver.exec("return !!document.querySelector('[data-testid=workbench]')")))
      await steps.click("[data-testid=op-supervisor]");
    await steps.seen("[data-testid=editor]");
  };
  const actions = {
    supervisor_chat: async () => {
      const n = ++turn;
      await toWorkbench();
      await say(driver, `闲聊 #${n}`);
      await within(60000, `the reply to #${n}`, () => botPosted(companion.control, `收到闲聊 #${n}`), 250);
    },
    worker_chat: async () => {
      const n = ++turn;
      const before = await driver.exec("return window.__soakDone");
      await invoke("bq_send", { agent: "writer", content: `闲聊 #${n}` });
      await within(
        60000,
        `the worker's turn #${n}`,
        async () => (await driver.exec("return window.__soakDone")) > before,
        250,
      );
    },
    ticket: async () => {
      const n = ++turn;
      await toWorkbench();
      await say(driver, `请派单 #${n}`);
      await within(60000, `ticket #${n} filed`, () => botPosted(companion.control, `派出了 #${n}`), 250);
      await within(
        180000,
        `ticket #${n} ready`,
        () =>
          driver.exec(
            "return [...document.querySelectorAll('[data-testid=ticket-card]')].some((c) => c.textContent.includes(arguments[0]) && c.dataset.state === 'ready')",
            [`写 n${n}`],
          ),
        500,
      );
    },
    canvas: async () => {
      const id = `c${rng.int(1, 3)}`;
      const body = `<h1>画布 ${id}</h1><p>${"内容".repeat(rng.int(10, 2000))}</p><p>${Date.now()}</p>`;
      await invoke("canvas_api", {
        path: `/api/canvas/${id}`,
        method: "POST",
        body: JSON.stringify({ content: body, content_type: "html" }),
      });
    },
    material: async () => {
      await steps.click("[data-testid=op-work]");
      await steps.seen("[data-testid=work-page]");
      await steps.clickText("素材", ".wk-rail-section").catch(() => undefined);
      await steps.clickText("人物", ".wk-rail-item");
      await steps.seen("[data-testid=material-pane] [data-asset]", 60000);
      await driver.exec(
        "const p = document.querySelector('[data-testid=material-pane] .wk-grid, [data-testid=material-pane]'); p.scrollTop = p.scrollHeight * Math.random();",
      );
      await steps.click("[data-testid=op-supervisor]");
    },
    settings: async () => {
      await steps.click("[data-testid=op-user]");
      await steps.seen("[data-testid=settings-close]");
      for (const id of sections.sort(() => rng.next() - 0.5).slice(0, 3)) {
        await steps.click(`[data-testid=settings-nav-${id}]`);
        await steps.seen(`[data-testid=settings-section-${id}]`);
        if (!shotSections.has(id)) {
          shotSections.add(id);
          await steps.shot(`section-${id}`);
        }
      }
      await steps.click("[data-testid=settings-close]");
    },
    speech: async () => {
      const r = await invoke("asr_transcribe", { audioBase64: clipB64, engine: "paraformer", path: null });
      if (r.text !== "turn on the light") throw new Error(`heard ${JSON.stringify(r.text)}`);
    },
    monitors: async () => {
      await invoke("monitor_list", {});
      await invoke("monitor_notifications_unread", {});
    },
  };
  const weights = {
    supervisor_chat: 4,
    worker_chat: 3,
    ticket: 2,
    canvas: 4,
    material: 1,
    settings: 2,
    speech: 2,
    monitors: 2,
  };
  const bag = Object.entries(weights)
    .filter(([k]) => !only || only.includes(k))
    .flatMap(([k, w]) => Array(w).fill(k));

  // Font files mapped into the web processes, by file name: the same file mapped again and
  // again is a font loaded per document and never let go. Read after every action too, so
  // a new mapping is charged to the kind of action that made it.
  const fontMaps = (pid) => {
    const out = {};
    try {
      for (const line of readFileSync(`/proc/${pid}/maps`, "utf8").split("\n")) {
        const m = /\s(\/\S+\.(?:ttf|ttc|otf|pfb|woff2?))$/i.exec(line);
        if (m) out[m[1].split("/").pop()] = (out[m[1].split("/").pop()] ?? 0) + 1;
      }
    } catch {}
    return out;
  };
  const webPids = () =>
    homeProcesses(home)
      .filter((p) => p.comm.startsWith("WebKitWebProces"))
      .map((p) => p.pid);
  const fontTotal = () => webPids().reduce((a, pid) => a + Object.values(fontMaps(pid)).reduce((x, y) => x + y, 0), 0);
  const fontsBy = {};
  // Samples: per process (keyed by pid) and the files.
  const samples = [];
  const sample = () => {
    const t = (Date.now() - started) / 60000;
    const procs = homeProcesses(home).filter((p) => !["Xvfb", "WebKitWebDriver"].includes(p.comm));
    const rows = procs
      .map((p) => {
        try {
          const fonts = p.comm.startsWith("WebKitWebProces") ? fontMaps(p.pid) : undefined;
          return { ...p, ...sampleProcess(p.pid), children: procs.filter((q) => q.ppid === p.pid).length, fonts };
        } catch {
          return null;
        }
      })
      .filter(Boolean);
    const dbs = filesMatching(data, /\.db(-wal)?$/).concat(filesMatching(lib, /\.db(-wal)?$/));
    const logs = filesMatching(join(data, "logs"), /./);
    samples.push({
      t,
      rows,
      files: Object.fromEntries(dbs.concat(logs).map((f) => [f.path.replace(home, "~"), f.bytes])),
      dbBytes: dbs.reduce((a, f) => a + f.bytes, 0),
      logBytes: logs.reduce((a, f) => a + f.bytes, 0),
      logFiles: logs.length,
      biggestLog: Math.max(0, ...logs.map((f) => f.bytes)),
    });
  };
  // What the page holds, read between actions (a script in the page must not race one):
  // elements, frames, pictures, performance entries and the stored state's size.
  const pageSamples = [];
  let pageDue = 0;
  const pageSample = async () => {
    if (Date.now() < pageDue) return;
    pageDue = Date.now() + every * 1000;
    const counts = await driver
      .exec(
        "return { nodes: document.getElementsByTagName('*').length, iframes: document.querySelectorAll('iframe').length, " +
          "images: document.images.length, messages: document.querySelectorAll('[data-message-id]').length, " +
          "entries: performance.getEntries().length, stored: Object.keys(localStorage).reduce((a, k) => a + (localStorage.getItem(k) ?? '').length, 0) }",
      )
      .catch(() => null);
    if (counts) pageSamples.push({ t: (Date.now() - started) / 60000, ...counts });
  };
  const started = Date.now();
  sample();
  const timer = setInterval(sample, every * 1000);
  // A quick run takes each kind of action once, in turn, instead of the timed mix.
  const plan = QUICK ? [...new Set(bag)] : null;
  for (let done = 0; plan ? done < plan.length : Date.now() - started < minutes * 60000; done++) {
    await pageSample();
    const what = plan ? plan[done] : rng.pick(bag);
    const t0 = Date.now();
    const fontsBefore = fontTotal();
    try {
      await actions[what]();
      const added = fontTotal() - fontsBefore;
      if (added) fontsBy[what] = (fontsBy[what] ?? 0) + added;
      counts[what] = (counts[what] ?? 0) + 1;
      actionLog.push([(Date.now() - started) / 60000, what]);
    } catch (e) {
      errors.push(
        `${((Date.now() - started) / 60000).toFixed(1)} min ${what}: ${String(e.message ?? e).slice(0, 300)}`,
      );
      await steps.shot(`error-${errors.length}`).catch(() => undefined);
      await toWorkbench().catch(() => undefined);
    }
    if (!plan) await new Promise((r) => setTimeout(r, rng.int(500, 3000) - Math.min(0, Date.now() - t0)));
  }
  clearInterval(timer);
  sample();

  // Growth per process from the sample nearest the warm-up's end to the last.
  const base = samples.find((s) => s.t >= warmup) ?? samples[0];
  const last = samples.at(-1);
  const name = (r) => {
    const c = r.cmd.find((a) => a.endsWith(".js")) ?? r.cmd[0] ?? r.comm;
    return `${r.comm} ${c.split("/").pop()}`.slice(0, 44);
  };
  console.log(
    `\nactions: ${Object.entries(counts)
      .map(([k, v]) => `${k} ${v}`)
      .join(", ")}; failed: ${errors.length}`,
  );
  for (const e of errors.slice(0, 20)) console.log(`  ${e}`);
  console.log(`\nper process, minute ${base.t.toFixed(1)} → ${last.t.toFixed(1)}:`);
  console.log(
    "  process                                        pid      RSS MiB (growth)        fds      threads  children",
  );
  for (const r of last.rows) {
    const b = base.rows.find((x) => x.pid === r.pid);
    const first = samples.find((s) => s.rows.some((x) => x.pid === r.pid)).rows.find((x) => x.pid === r.pid);
    const from = b ?? first;
    const g = from.rssKb ? ((r.rssKb - from.rssKb) / from.rssKb) * 100 : 0;
    const peak = Math.max(
      ...samples.slice(samples.indexOf(base)).map((s) => s.rows.find((x) => x.pid === r.pid)?.rssKb ?? 0),
    );
    console.log(
      `  ${name(r).padEnd(46)} ${String(r.pid).padEnd(8)} ${(from.rssKb / 1024).toFixed(0).padStart(5)} → ${(r.rssKb / 1024).toFixed(0).padStart(5)} (${g >= 0 ? "+" : ""}${g.toFixed(1)} %, peak ${(peak / 1024).toFixed(0)})${b ? "" : " [new]"}  ${from.fds} → ${r.fds}  ${from.threads} → ${r.threads}  ${from.children} → ${r.children}`,
    );
    if (r.fonts && Object.keys(r.fonts).length) {
      const many = Object.entries(r.fonts)
        .filter(([, n]) => n > 1)
        .map(([f, n]) => `${f} ${from.fonts?.[f] ?? 0} → ${n}`);
      console.log(
        `      font mappings: ${Object.values(from.fonts ?? {}).reduce((a, n) => a + n, 0)} → ${Object.values(r.fonts).reduce((a, n) => a + n, 0)}${many.length ? `; mapped more than once: ${many.join(", ")}` : ""}`,
      );
    }
    // A process that gives memory back in releases saws up and down, so two single samples
    // can land on a tooth; the medians of the first and last five minutes after the warm-up
    // say whether the level moves.
    const span = (from, to) =>
      samples
        .filter((s) => s.t >= from && s.t <= to)
        .map((s) => s.rows.find((x) => x.pid === r.pid))
        .filter(Boolean);
    const median = (rows, key) => {
      const v = rows.map((x) => x[key]).sort((a, b) => a - b);
      return v.length ? v[Math.floor(v.length / 2)] : 0;
    };
    const head = span(base.t, base.t + 5);
    const tail = span(last.t - 5, last.t);
    if (r.rssKb > 100 * 1024 && head.length && tail.length && last.t - base.t > 10) {
      const m = (rows) =>
        `RSS ${(median(rows, "rssKb") / 1024).toFixed(0)}, anonymous ${(median(rows, "anonKb") / 1024).toFixed(0)}`;
      const g = ((median(tail, "rssKb") - median(head, "rssKb")) / median(head, "rssKb")) * 100;
      console.log(
        `      medians, the first / last 5 min: ${m(head)} / ${m(tail)} MiB (RSS ${g >= 0 ? "+" : ""}${g.toFixed(1)} %)`,
      );
    }
    // The line through every sample after the warm-up (least squares): the growth over the
    // run whatever phase of a tooth the end lands on.
    const points = samples
      .filter((s) => s.t >= base.t && s.t <= last.t)
      .flatMap((s) => s.rows.filter((x) => x.pid === r.pid).map((x) => ({ t: s.t, row: x })));
    if (r.rssKb > 10 * 1024 && points.length > 2 && last.t - base.t > 2) {
      const trend = (key) => {
        const ys = points.map((p) => p.row[key] / 1024);
        const mt = points.reduce((a, p) => a + p.t, 0) / points.length;
        const my = ys.reduce((a, y) => a + y, 0) / ys.length;
        const slope =
          points.reduce((a, p, i) => a + (p.t - mt) * (ys[i] - my), 0) /
          points.reduce((a, p) => a + (p.t - mt) ** 2, 0);
        const rise = slope * (last.t - base.t);
        return `${rise >= 0 ? "+" : ""}${rise.toFixed(1)} MiB (${rise >= 0 ? "+" : ""}${((rise / my) * 100).toFixed(1)} %)`;
      };
      console.log(
        `      trend over every sample after the warm-up: RSS ${trend("rssKb")}, anonymous ${trend("anonKb")}`,
      );
    }
    if (r.rssKb > 100 * 1024)
      console.log(
        `      anonymous ${(from.anonKb / 1024).toFixed(0)} → ${(r.anonKb / 1024).toFixed(0)}, file ${(from.fileKb / 1024).toFixed(0)} → ${(r.fileKb / 1024).toFixed(0)}, shared ${(from.shmemKb / 1024).toFixed(0)} → ${(r.shmemKb / 1024).toFixed(0)} MiB`,
      );
  }
  if (Object.keys(fontsBy).length)
    console.log(
      `  font mappings added during actions, by kind: ${Object.entries(fontsBy)
        .map(([k, n]) => `${k} ${n}`)
        .join(", ")}`,
    );
  const pageBase = pageSamples.find((s) => s.t >= warmup) ?? pageSamples[0];
  const pageLast = pageSamples.at(-1);
  if (pageBase && pageLast) {
    console.log(
      `  page, minute ${pageBase.t.toFixed(1)} → ${pageLast.t.toFixed(1)}: ${Object.keys(pageLast)
        .filter((k) => k !== "t")
        .map((k) => `${k} ${pageBase[k]} → ${pageLast[k]}`)
        .join(", ")}`,
    );
  }
  const gone = base.rows.filter((b) => !last.rows.some((r) => r.pid === b.pid));
  if (gone.length) console.log(`  ended since: ${gone.map((g) => `${name(g)} (${g.pid})`).join(", ")}`);
  console.log(`  processes: ${base.rows.length} → ${last.rows.length}`);
  console.log(
    `databases: ${(base.dbBytes / 1048576).toFixed(1)} → ${(last.dbBytes / 1048576).toFixed(1)} MiB; logs: ${last.logFiles} files, ${(base.logBytes / 1048576).toFixed(2)} → ${(last.logBytes / 1048576).toFixed(2)} MiB, biggest ${(last.biggestLog / 1048576).toFixed(2)} MiB`,
  );
  for (const [f, bytes] of Object.entries(last.files)) {
    const was = base.files[f] ?? 0;
    if (bytes !== was) console.log(`  ${f}: ${(was / 1024).toFixed(0)} → ${(bytes / 1024).toFixed(0)} KiB`);
  }
  const samplesPath = samplesFile ?? (QUICK ? join(home, "soak-samples.json") : join(buildDir, "soak-samples.json"));
  writeFileSync(
    samplesPath,
    JSON.stringify({
      seed: rng.seed,
      minutes,
      warmup,
      every,
      counts,
      errors,
      actionLog,
      fontsBy,
      samples,
      pageSamples,
    }),
  );
  console.log(`samples: ${samplesPath}`);
  if (QUICK && errors.length) process.exitCode = 1;
} finally {
  monitors?.stop();
  const before = homeProcesses(home).map((p) => p.pid);
  await run.cleanup({ keep: true });
  // Quit is the window closing (the harness's session end); what stays for this home after
  // it (the recognition worker outlives the program by design, reaped when idle) is listed.
  await new Promise((r) => setTimeout(r, sized(3000, 0)));
  const left = homeProcesses(home);
  // The browser bridge runs detached and the next start retires it; a recognition worker
  // stays until it has been idle long enough: both outlive the program on purpose.
  const meant = (p) => p.cmd.some((a) => a.includes("ostrel-chrome")) || p.comm.startsWith("sherpa-onnx");
  console.log(
    `after quit: ${before.length} processes before, ${left.length} left${left.length ? ": " + left.map((p) => `${p.comm} (${p.pid}) ${p.cmd.slice(0, 2).join(" ")}${meant(p) ? " [outlives the program by design]" : " [LEFT BEHIND]"}`).join("; ") : ""}`,
  );
  for (const p of left) {
    try {
      process.kill(p.pid, "SIGKILL");
    } catch {}
  }
  void programPids;
  model.stop();
  companion.process.kill("SIGTERM");
  target.close();
  rmSync(home, { recursive: true, force: true });
  rmSync(companion.state, { recursive: true, force: true });
}
