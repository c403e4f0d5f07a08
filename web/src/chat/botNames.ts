// The page's cache of bot display names. (Only the names the chat views need.)
type Json = any;
let names: Record<string, string> = {};
const listeners = new Set<() => void>();

export const getBotNames = () => names;
export function subscribeBotNames(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export function setBotNames(map: Record<string, string>) {
  const next: Record<string, string> = {};
  for (const [k, v] of Object.entries(map ?? {})) {
    const id = String(k).trim();
    const name = String(v ?? "").trim();
    if (id && name) next[id] = name;
  }
  const keys = Object.keys(next);
  if (keys.length === Object.keys(names).length && keys.every((k) => names[k] === next[k])) return;
  names = next;
  listeners.forEach((l) => l());
}

export function botNameByIdFrom(devices: Json[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const d of devices ?? [])
    for (const b of d?.bots ?? []) {
      const id = String(b?.bot_id ?? "").trim();
      const name = String(b?.name ?? "").trim();
      if (id && name && !(id in out)) out[id] = name;
    }
  return out;
}

export function resolveDmPeerName({ friendId, friendName, botNameById }: { friendId?: string; friendName?: string; botNameById: Record<string, string> }) {
  return botNameById[String(friendId ?? "").trim()] || String(friendName ?? "").trim() || "未命名";
}

export function resolveDmTitleForChannel({ channelId, dmChannels, groupChannels, botNameById }: { channelId: string | null; dmChannels: Json[]; groupChannels: Json[]; botNameById: Record<string, string> }) {
  const id = String(channelId ?? "").trim();
  const c = dmChannels.find((d) => d.id === id) ?? groupChannels.find((g) => g.id === id);
  if (!c || !c.friendId) return null;
  return resolveDmPeerName({ friendId: c.friendId, friendName: c.friendName, botNameById });
}
