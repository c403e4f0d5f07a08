// The rows of the direct-message list: one-to-one and group chats together, newest first.
import type { DmChannel } from "../store/types";

export interface Entry extends DmChannel {
  kind: "dm" | "group";
}

export const unreadBadge = (n: number) => (!n ? "" : n > 99 ? "99+" : String(n));

export function listEntries(dmChannels: DmChannel[], groupChannels: DmChannel[]): Entry[] {
  return [
    ...groupChannels.map((g) => ({ ...g, kind: "group" as const })),
    ...dmChannels.map((d) => ({ ...d, kind: "dm" as const })),
  ]
    .filter((e) => e.id)
    .sort((a, b) => (b.lastMessageAt ?? 0) - (a.lastMessageAt ?? 0));
}
