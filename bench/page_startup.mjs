// Benchmark, not a test: program start → the sign-in form on screen under Xvfb (median
// of 5, each run on a fresh home with a configured model, the time counted from the start
// of Xvfb and the driver), and the page bundle's raw and brotli sizes.
//   node bench/page_startup.mjs <ostrelai binary> <build dir>
import { readdirSync, readFileSync, realpathSync, statSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { configuredHome, startProgram, within } from "../tests/e2e/harness.mjs";

const binary = realpathSync(process.argv[2] ?? "build/ostrelai");
const buildDir = realpathSync(process.argv[3] ?? "build");
const RUNS = 5;

const samples = [];
for (let i = 0; i < RUNS; i++) {
  const t0 = performance.now();
  const { driver, cleanup } = await startProgram({ binary, buildDir, keepHome: configuredHome() });
  try {
    await within(60000, "the sign-in form", () => driver.exec("return !!document.querySelector('[data-testid=signin-account]')"), 20).catch(async (e) => {
      throw new Error(`${e.message}; the page shows: ${await driver.exec("return document.body.innerText.slice(0, 300)")}`);
    });
    samples.push(performance.now() - t0);
  } finally {
    await cleanup();
  }
}
samples.sort((a, b) => a - b);
console.log(`page_startup: program start → sign-in form, ${RUNS} runs`);
console.log(`  median ${samples[Math.floor(RUNS / 2)].toFixed(0)} ms (min ${samples[0].toFixed(0)}, max ${samples.at(-1).toFixed(0)})`);

const assets = join(buildDir, "web", "dist", "assets");
let raw = 0;
let brotli = 0;
for (const name of readdirSync(assets, { recursive: true })) {
  if (!statSync(join(assets, name)).isFile()) continue;
  const bytes = readFileSync(join(assets, name));
  raw += statSync(join(assets, name)).size;
  brotli += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
}
console.log(`  bundle: ${raw} bytes raw, ${brotli} bytes brotli (${assets})`);
