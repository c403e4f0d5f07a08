// What of the page store survives a restart: a whitelist, with the message cache cut to
// the last channels and their last messages. Sign-in is never among it.
import type { PersistStorage, StorageValue } from "zustand/middleware";

export const PERSIST_KEY = "pindle-state";
export const PERSIST_VERSION = 1;
export const KEPT_CHANNELS = 10;
export const KEPT_MESSAGES = 200;

export const PERSISTED_FIELDS = [
  "messages",
  "currentServerId",
  "currentChannelId",
  "lastCommunityChannelId",
  "lastDMChannelId",
  "viewMode",
  "dmMode",
  "memberSidebarOpen",
  "collapsedCategories",
  "titleBarColor",
  "appearance",
  "userStatus",
  "channelBotRules",
  "drafts",
] as const;

export function trimMessages<T>(messages: Record<string, T[]> | undefined | null): Record<string, T[]> {
  if (!messages || typeof messages !== "object") return {};
  const keys = Object.keys(messages).slice(-KEPT_CHANNELS);
  const out: Record<string, T[]> = {};
  for (const key of keys) {
    const list = messages[key];
    out[key] = Array.isArray(list) ? list.slice(-KEPT_MESSAGES) : [];
  }
  return out;
}

export function pickWhitelist(state: Record<string, unknown> | null | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!state || typeof state !== "object") return out;
  for (const field of PERSISTED_FIELDS) {
    if (!(field in state)) continue;
    out[field] = field === "messages" ? trimMessages(state.messages as Record<string, unknown[]>) : state[field];
  }
  return out;
}

// The store asks for its record after every change, and most changes (the link, dialogs,
// bot activity) touch none of the kept fields: the same record comes back until one of them
// changes. With `writeChanged` below, a full message cache (about 3 MB) is then not
// serialised and stored again after each of those.
export function whitelistMemo(): (state: Record<string, unknown>) => Record<string, unknown> {
  let seen: unknown[] | null = null;
  let record: Record<string, unknown> = {};
  return (state) => {
    const now = PERSISTED_FIELDS.map((field) => state[field]);
    if (seen && now.every((value, i) => value === seen![i])) return record;
    seen = now;
    record = pickWhitelist(state);
    return record;
  };
}

// Writes a record only when it is not the one this storage wrote last.
export function writeChanged<S>(storage: PersistStorage<S>): PersistStorage<S> {
  let written: { name: string; value: StorageValue<S> } | null = null;
  return {
    getItem: (name) => storage.getItem(name),
    setItem: (name, value) => {
      const last = written;
      if (last && last.name === name && last.value.state === value.state && last.value.version === value.version)
        return;
      written = { name, value };
      return storage.setItem(name, value);
    },
    removeItem: (name) => {
      written = null;
      return storage.removeItem(name);
    },
  };
}

// A record of another version: the same whitelist, nothing else.
export function migratePersisted(persisted: unknown): Record<string, unknown> {
  return pickWhitelist(persisted as Record<string, unknown>);
}

// Browser storage that never throws: a failed write is logged and dropped, a failed read
// counts as nothing stored.
export const safeStorage = {
  getItem(name: string): string | null {
    try {
      return globalThis.localStorage?.getItem(name) ?? null;
    } catch {
      return null;
    }
  },
  setItem(name: string, value: string) {
    try {
      globalThis.localStorage?.setItem(name, value);
    } catch (e) {
      console.warn("[Store] localStorage quota exceeded, giving up persist:", e);
    }
  },
  removeItem(name: string) {
    try {
      globalThis.localStorage?.removeItem(name);
    } catch {
      /* nothing stored */
    }
  },
};
