// "[timing]" lines to the console and the front-end log, sent one after another so the
// log keeps their order; and a loader that runs each key's work once per page life.
import { invoke } from "../bridge/shell";

let chain: Promise<unknown> = Promise.resolve();

export function timingLine(label: string, data: Record<string, unknown> = {}): string {
  return `[timing] ${label} ${JSON.stringify(data)}`;
}

export function timingLog(label: string, data: Record<string, unknown> = {}): Promise<unknown> {
  const line = timingLine(label, data);
  console.log(line);
  chain = chain.then(
    () => invoke("log_frontend_error", { message: line, stack: null, componentStack: null }).catch(() => undefined),
    () => undefined,
  );
  return chain;
}

const loads = new Map<string, Promise<unknown>>();

// The first caller of a key runs `work`; later callers share its promise. A failed run
// is forgotten so that the next caller tries again.
export function once<T>(key: string, work: () => Promise<T>): Promise<T> {
  const held = loads.get(key);
  if (held) return held as Promise<T>;
  const run = Promise.resolve().then(work);
  loads.set(key, run);
  run.catch(() => {
    if (loads.get(key) === run) loads.delete(key);
  });
  return run;
}

export const peekOnce = <T>(key: string): Promise<T> | undefined => loads.get(key) as Promise<T> | undefined;
export const forgetOnce = (key?: string) => (key === undefined ? loads.clear() : void loads.delete(key));
export const onceKey = {
  dmList: (userId: string) => `dm-list:${userId}`,
  channelHistory: (channelId: string) => `history:${channelId}`,
  members: (channelId: string) => `members:${channelId}`,
};
