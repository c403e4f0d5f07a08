// The ids of the bots bound to this machine, for views that subscribe to changes. The
// list itself is kept by bots/localBots.ts; this copy is what the store and views read.
type Listener = () => void;

function initialIds(): string[] {
  try {
    const raw = globalThis.localStorage?.getItem("local_bot_ids");
    const parsed = raw ? JSON.parse(raw) : null;
    return Array.isArray(parsed) ? parsed.filter((x) => typeof x === "string") : [];
  } catch {
    return [];
  }
}

let ids: string[] = initialIds();
const idListeners = new Set<Listener>();
const readyListeners = new Set<Listener>();

function callAll(set: Set<Listener>) {
  for (const fn of [...set]) {
    try {
      fn();
    } catch (e) {
      console.warn("[localBots] subscriber failed:", e);
    }
  }
}

export const getLocalBotIds = (): string[] => [...ids];
export const getLocalBotIdsKey = (): string => ids.join(",");
// The same list until it changes, for a view's snapshot of it.
export const localBotIdsSnapshot = (): readonly string[] => ids;
export function updateLocalBotIdsCache(next: string[]) {
  ids = [...next];
  callAll(idListeners);
}
export function subscribeLocalBotIds(fn: Listener): () => void {
  idListeners.add(fn);
  return () => idListeners.delete(fn);
}
export function subscribeIdentityReady(fn: Listener): () => void {
  readyListeners.add(fn);
  return () => readyListeners.delete(fn);
}
export function notifyIdentityReady() {
  callAll(readyListeners);
}
