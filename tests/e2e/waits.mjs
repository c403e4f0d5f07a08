// Waiting for a condition, shared by the window harness and the checks that open no window.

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
