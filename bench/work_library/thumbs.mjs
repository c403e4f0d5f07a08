// Benchmark, not a test: the real program under Xvfb decodes 60 twelve-megapixel JPEGs
// of the material root through asset addresses, as the page's thumbnails do; prints the
// time until every <img> has decoded (median and p99 of the runs) and the web process's
// resident memory afterwards.
//   node thumbs.mjs <ostrelai binary> <build dir> [runs]
// BENCH_QUICK=1: 2 small JPEGs, one run.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within } from "../../tests/e2e/harness.mjs";
import { answered, sized } from "../quick.mjs";

const [binary, buildDir, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? sized(5, 1));
const PICTURES = sized(60, 2);
const prepared = mkdtempSync(join(tmpdir(), "ostrel-bench-"));
const lib = join(prepared, "lib");
const folder = join(lib, "素材", "人物");
mkdirSync(folder, { recursive: true });
execFileSync("ffmpeg", [
  "-hide_banner",
  "-loglevel",
  "error",
  "-nostdin",
  "-y",
  "-f",
  "lavfi",
  "-i",
  `testsrc2=size=${sized("4000x3000", "400x300")}:rate=1`,
  "-frames:v",
  "1",
  "-q:v",
  "3",
  join(folder, "base.jpg"),
]);
const files = [];
for (let i = 0; i < PICTURES; i++) {
  const file = join(folder, `p${i}.jpg`);
  execFileSync("cp", [join(folder, "base.jpg"), file]);
  files.push(file);
}

// Resident memory of the web processes started under the program.
function webProcessRss() {
  let total = 0;
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      if (!cmd.includes("WebKitWebProcess")) continue;
      const env = readFileSync(`/proc/${name}/environ`, "utf8");
      if (!env.includes(prepared)) continue;
      const m = readFileSync(`/proc/${name}/status`, "utf8").match(/VmRSS:\s+(\d+) kB/);
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

// The root as the user picked it in an earlier run: the page cannot name one itself.
const { driver, cleanup } = await startProgram({ binary, buildDir, keepHome: prepared, materialRoot: lib });
try {
  await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
  const set = await driver.call("return await shell.invoke('work_settings_set', { materialRoot: arguments[0] })", [
    lib,
  ]);
  answered("work_settings_set", set);
  const times = [];
  for (let r = 0; r < runs; r++) {
    const t = await driver.call(
      `
      document.querySelectorAll('img.thumb').forEach((i) => i.remove());
      const start = performance.now();
      await Promise.all(arguments[0].map((f) => {
        const img = document.createElement('img');
        img.className = 'thumb';
        img.width = 160;
        img.src = shell.convertFileSrc(f) + '?run=' + arguments[1];
        document.body.appendChild(img);
        return img.decode();
      }));
      return performance.now() - start;`,
      [files, r],
    );
    answered("the timed listing", t);
    times.push(t.value);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(
    `${PICTURES} thumbnails decoded   median ${at(0.5).toFixed(1)} ms   p99 ${at(0.99).toFixed(1)} ms   (${runs} runs)`,
  );
  console.log(`web process resident memory afterwards: ${(webProcessRss() / 1024).toFixed(1)} MiB`);
} finally {
  await cleanup();
}
