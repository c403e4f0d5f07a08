// Benchmark, not a test: 2,000 invokes of a trivial command from the page, and the
// program's resident memory once the page has loaded. WebKit's page clock ticks in whole
// milliseconds, below one round trip, so calls are timed in runs of BATCH back-to-back
// invokes and each run gives one per-call sample; the mean covers all calls.
//   node bench/ipc_roundtrip.mjs <ostrelai binary> [count]
// BENCH_QUICK=1: 20 invokes.
import { readdirSync, readFileSync, readlinkSync, realpathSync } from "node:fs";
import { startProgram, within } from "../tests/e2e/harness.mjs";
import { answered, sized } from "./quick.mjs";

const binary = realpathSync(process.argv[2] ?? "build/ostrelai");
const count = Number(process.argv[3] ?? sized(2000, 20));
const BATCH = 20;

// A process that ended since it was listed (a WebKit helper the engine let go) holds none.
function rssKiB(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    return Number(status.match(/^VmRSS:\s+(\d+)/m)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

function processes() {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      out.push({ pid: Number(name), ppid, exe: readlinkSync(`/proc/${name}/exe`) });
    } catch {}
  }
  return out;
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const { driver, cleanup } = await startProgram({ binary, buildDir: "." });
try {
  await within(30000, "the page", () =>
    driver.exec("return document.querySelector('[data-testid=app-version]')?.textContent ?? null"),
  );
  // Warm the path first, then time each call on its own.
  const r = await driver.call(
    `const [n, batch] = arguments;
     for (let i = 0; i < 50; i++) await shell.invoke('get_app_version');
     const samples = [];
     const start = performance.now();
     for (let done = 0; done < n; done += batch) {
       const t0 = performance.now();
       for (let i = 0; i < batch; i++) await shell.invoke('get_app_version');
       samples.push((performance.now() - t0) / batch);
     }
     return { samples, total: performance.now() - start };`,
    [count, BATCH],
  );
  answered("get_app_version from the page", r);
  const micros = r.value.samples.map((ms) => ms * 1000).sort((a, b) => a - b);
  const mean = (r.value.total * 1000) / count;
  const all = processes();
  const program = all.find((p) => p.exe === binary);
  const helpers = program ? all.filter((p) => p.ppid === program.pid) : [];
  console.log(`ipc_roundtrip: ${count} invokes of get_app_version`);
  console.log(
    `  round trip: mean ${mean.toFixed(0)} µs; per-call over runs of ${BATCH}: median ${percentile(micros, 50).toFixed(0)} µs, p99 ${percentile(micros, 99).toFixed(0)} µs`,
  );
  if (program) {
    const web = helpers.reduce((sum, p) => sum + rssKiB(p.pid), 0);
    console.log(
      `  resident memory: program ${(rssKiB(program.pid) / 1024).toFixed(1)} MiB, its WebKit processes ${(web / 1024).toFixed(1)} MiB (${helpers.length})`,
    );
  } else {
    console.log("  resident memory: the program's process was not found");
  }
} finally {
  await cleanup();
}
