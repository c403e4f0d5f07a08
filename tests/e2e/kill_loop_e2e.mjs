// The whole program SIGKILLed mid-work, 20 trials over every kind of work (see kill_loop.mjs);
// a seed from the command line or OSTREL_KILL_SEED replays a run.
//   node kill_loop_e2e.mjs <ostrelai> <build dir> <pindle-standin> <provider-standin> [trials] [seed]
import { killLoop } from "./kill_loop.mjs";

const [binary, buildDir, pindle, provider, trials = "20", seed = process.env.OSTREL_KILL_SEED] = process.argv.slice(2);
const r = await killLoop({
  binary,
  buildDir,
  pindle,
  provider,
  trials: Number(trials),
  kinds: process.env.OSTREL_KILL_KINDS?.split(",") ?? undefined,
  seed: seed === undefined ? undefined : Number(seed),
  bigMiB: 16,
});
console.log(
  `${r.trials} of ${Number(trials)} trials held (${r.acknowledged} killed after the page was told, ${r.killedBefore} before); ${r.driverStuck} starts without an answer from the web driver; seed ${r.seed}`,
);
if (r.failures.length) {
  console.log(`${r.failures.length} failed`);
  process.exit(1);
}
