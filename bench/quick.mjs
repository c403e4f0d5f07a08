// BENCH_QUICK=1 runs a benchmark at its smallest sizes: the suite's check that it still
// runs through (bench/quick.cmake), whose figures mean nothing.
export const QUICK = process.env.BENCH_QUICK === "1";

// `full` in a measuring run, `small` in a quick one.
export const sized = (full, small) => (QUICK ? small : full);

// What a page script run through the driver answered, or the end of the run: a command
// that failed has measured nothing, so a quick run in the suite fails with it.
export function answered(what, r) {
  if (!r?.ok) throw new Error(`${what} failed: ${JSON.stringify(r?.error ?? r)}`);
  return r.value;
}
