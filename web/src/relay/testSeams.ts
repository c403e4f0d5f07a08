// Hooks that let the browser tests stand in for the shell bridge. They exist only in a
// test build (vite --mode test, vitest): a release page reads none of these globals.
const TEST_BUILD = import.meta.env.MODE === "test";

export type SeamName = "__BQ_INVOKE__" | "__BQ_LISTEN__" | "__VOICE_INVOKE__" | "__BQ_SEND_RETRY_WINDOW_MS__";

export function testSeam<T = unknown>(name: SeamName): T | undefined {
  if (!TEST_BUILD) return undefined;
  return (globalThis as Record<string, unknown>)[name] as T | undefined;
}
