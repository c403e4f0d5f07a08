// The page-wide cache of bot display names, and the names shown for direct messages.
import type { BotDevice } from "../api/records";
import type { DmChannel } from "../store/types";
let names: Record<string, string> = {};
const listeners = new Set<() => void>();

const notify = () => {
  for (const l of [...listeners]) {
    try {
      l();
    } catch {
      /* a listener's failure stays its own */
    }
  }
};

export const getBotNames = () => names;
export function subscribeBotNames(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function setBotNames(map: Record<string, unknown>) {
  const next: Record<string, string> = {};
  for (const [k, v] of Object.entries(map ?? {})) {
    const id = String(k).trim();
    const name = typeof v === "string" ? v.trim() : "";
    if (id && name) next[id] = name;
  }
  const keys = Object.keys(next);
  const same = keys.length === Object.keys(names).length && keys.every((k) => names[k] === next[k]);
  if (same) return;
  names = next;
  notify();
}

export function updateBotName(botId: string, name: string) {
  const id = String(botId ?? "").trim();
  const n = String(name ?? "").trim();
  if (!id || !n || names[id] === n) return;
  names = { ...names, [id]: n };
  notify();
}

export function botNameByIdFrom(devices: BotDevice[] | null | undefined): Record<string, string> {
  const out: Record<string, string> = {};
  for (const d of devices ?? []) {
    for (const b of d?.bots ?? []) {
      const id = String(b?.bot_id ?? "").trim();
      const name = typeof b?.name === "string" ? b.name.trim() : "";
      if (id && name && !(id in out)) out[id] = name;
    }
  }
  return out;
}

export function resolveDmPeerName({
  friendId,
  friendName,
  botNameById,
}: {
  friendId?: unknown;
  friendName?: unknown;
  botNameById: Record<string, string>;
}): string {
  const id = String(friendId ?? "").trim();
  if (id && botNameById[id]) return botNameById[id];
  const name = typeof friendName === "string" ? friendName.trim() : "";
  return name || "未命名";
}

export function resolveDmTitleForChannel({
  channelId,
  dmChannels,
  groupChannels,
  botNameById,
}: {
  channelId: string | null | undefined;
  dmChannels: DmChannel[];
  groupChannels: DmChannel[];
  botNameById: Record<string, string>;
}): string | null {
  const id = String(channelId ?? "").trim();
  if (!id) return null;
  const channel =
    (dmChannels ?? []).find((c) => String(c?.id).trim() === id) ??
    (groupChannels ?? []).find((c) => String(c?.id).trim() === id);
  if (!channel || !channel.friendId) return null;
  return resolveDmPeerName({ friendId: channel.friendId, friendName: channel.friendName, botNameById });
}

export function resetBotNamesForTests() {
  names = {};
  listeners.clear();
}
