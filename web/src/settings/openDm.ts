// Leaving the settings for a conversation, and starting one with a single other party.
import { api } from "../api/client";
import { useStore } from "../store/store";
import type { DmChannel } from "../store/types";

// DmChannel but its id; Omit would drop the named fields behind its index signature.
type DmEntry = Pick<
  DmChannel,
  "friendId" | "friendName" | "avatar" | "lastMessage" | "lastMessageAt" | "unreadCount" | "creator_id" | "member_count"
>;

// The conversation becomes the current one, on the messages page, and the settings close.
export function showDm(id: string) {
  const st = useStore.getState();
  st.setCurrentChannel(id);
  st.setDmMode(true);
  st.setUserSettingsOpen(false);
}

// A new conversation with `peerId`, listed first with what the caller knows of the peer. The
// server answers the id bare or under `data`; an answer without one throws.
export async function createDmWith(meId: string, peerId: string, entry: DmEntry): Promise<string> {
  const answer: { id?: unknown; data?: { id?: unknown } } | null = await api.createDM(meId, [peerId]);
  const id = String(answer?.id ?? answer?.data?.id ?? "");
  if (!id) throw new Error("no channel id");
  const now = useStore.getState();
  now.setDmChannels([{ id, ...entry }, ...now.dmChannels.filter((c) => c.id !== id)]);
  return id;
}
