// The benchmark form of the whole-program kill loop: 200 trials by default, spread over the
// kinds of work in turn, and the counts per kind.
//   node bench/kill_program/main.mjs [build dir=build] [trials=200] [seed]
// BENCH_QUICK=1: one trial, 1 MiB imports.
import { realpathSync } from "node:fs";
import { join } from "node:path";
import { killLoop, KINDS } from "../../tests/e2e/kill_loop.mjs";
import { sized } from "../quick.mjs";

const buildDir = realpathSync(process.argv[2] ?? "build");
const trials = Number(process.argv[3] ?? sized(200, 1));
const seed = process.argv[4] === undefined ? undefined : Number(process.argv[4]);
const t0 = Date.now();
const r = await killLoop({
  binary: join(buildDir, "ostrelai"),
  buildDir,
  pindle: join(buildDir, "stand-ins", "pindle", "pindle-standin"),
  provider: join(buildDir, "stand-ins", "provider", "provider-standin"),
  trials,
  seed,
  bigMiB: sized(128, 1),
});
console.log(
  `\nkill_program: ${trials} SIGKILLs of the whole program, seed ${r.seed}, ${((Date.now() - t0) / 60000).toFixed(1)} min`,
);
console.log(
  `  trials that held: ${r.trials}; killed after the page was told: ${r.acknowledged}, before: ${r.killedBefore}`,
);
console.log(`  per kind: ${KINDS.map((k) => `${k} ${r.byKind[k] ?? 0}`).join(", ")}`);
console.log(`  daemon and tool-server processes of killed runs swept by the next start: ${r.swept}`);
console.log(`  starts where the web driver did not answer its first script (started again): ${r.driverStuck}`);
console.log(`  failed: ${r.failures.length}`);
for (const f of r.failures) console.log(`  ${f.split("\n")[0]}`);
