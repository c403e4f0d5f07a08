// Waiting for a condition, shared by the window harness and the checks that open no window.
import assert from "node:assert/strict";
import { isDeepStrictEqual } from "node:util";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function within(ms, what, fn, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await fn();
      if (value !== undefined && value !== false && value !== null) return value;
    } catch (e) {
      last = e;
    }
    await sleep(every);
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
}

// A value the page fills in apart from what the check awaited before it (a list that loads
// after the count above it): read until it is the one expected, then asserted, so a reading
// that never settles fails showing what the page last had.
export async function settlesTo(what, read, want, ms = 20000) {
  let last;
  await within(ms, what, async () => isDeepStrictEqual((last = await read()), want)).catch(() => undefined);
  assert.deepStrictEqual(last, want, what);
}
