// Benchmark, not a test: asset_list of a 10,000-asset folder through the real program
// under Xvfb, timed in the page from the call until it holds the parsed answer (median
// and p99 of the runs, answer size).
//   node page.mjs <ostrelai binary> <build dir> [runs]
// BENCH_QUICK=1: 100 assets, one run.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startProgram, within } from "../../tests/e2e/harness.mjs";
import { answered, sized } from "../quick.mjs";

const [binary, buildDir, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? sized(20, 1));
const ASSETS = sized(10000, 100);
const prepared = mkdtempSync(join(tmpdir(), "ostrel-bench-"));
const lib = join(prepared, "lib");
mkdirSync(join(lib, "素材", "物品", "big"), { recursive: true });

// The root as the user picked it in an earlier run: the page cannot name one itself.
const { driver, cleanup } = await startProgram({ binary, buildDir, keepHome: prepared, materialRoot: lib });
try {
  await within(30000, "the page", () => driver.exec("return document.readyState === 'complete' || null"));
  const set = await driver.call("return await shell.invoke('work_settings_set', { materialRoot: arguments[0] })", [
    lib,
  ]);
  answered("work_settings_set", set);
  // ASSETS rows straight into the work database the program has just created.
  const rows = [];
  for (let i = 0; i < ASSETS; i++) {
    const id = `as-${i.toString(16).padStart(8, "0")}`;
    const stored = `${i.toString(16).padStart(8, "0")}-img${i}.png`;
    const rel = `素材/物品/big/${stored}`;
    rows.push(
      `('${id}','prop','big','img${i}.png','${stored}','${rel}','${join(lib, rel)}','${i.toString(16).padStart(64, "0")}',100,'image',64,64,'2026-01-01T00:00:00+00:00')`,
    );
  }
  const sql = join(prepared, "rows.sql");
  writeFileSync(
    sql,
    `BEGIN;\nINSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, width, height, created_at) VALUES\n${rows.join(",\n")};\nCOMMIT;\n`,
  );
  execFileSync("sqlite3", [join(lib, ".ostrel-work", "index.db"), `.read ${sql}`]);
  const times = [];
  let bytes = 0;
  for (let r = 0; r < runs; r++) {
    const t = await driver.call(`
      const start = performance.now();
      const answer = await shell.invoke('asset_list', { category: 'prop', folder: 'big' });
      const took = performance.now() - start;
      return { took, bytes: JSON.stringify(answer).length, count: answer.assets.length };`);
    answered("the timed listing", t);
    if (t.value.count !== ASSETS) throw new Error(`asset_list gave ${t.value.count} of ${ASSETS} assets`);
    times.push(t.value.took);
    bytes = t.value.bytes;
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  console.log(
    `asset_list of ${ASSETS} from the page   median ${at(0.5).toFixed(1)} ms   p99 ${at(0.99).toFixed(1)} ms   answer ${bytes} bytes   (${runs} runs)`,
  );
} finally {
  await cleanup();
}
