// BENCH_QUICK=1 runs a benchmark at its smallest sizes: the suite's check that it still
// runs through (bench/quick.cmake), whose figures mean nothing.
export const QUICK = process.env.BENCH_QUICK === "1";

// `full` in a measuring run, `small` in a quick one.
export const sized = (full, small) => (QUICK ? small : full);
