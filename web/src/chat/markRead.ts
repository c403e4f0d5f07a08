// An opened conversation is marked read up to its last message: the last one the page
// held when it was opened, else the last one the service hands back. `tag` names the list
// in the log.
import { api } from "../api/client";
import { useStore } from "../store/store";
import type { DmChannel } from "../store/types";
import { isOnMessagesPage } from "./navigation";

export function markReadToLast(
  channelId: string,
  held: { id: string }[],
  mark: (channelId: string, messageId: string) => Promise<unknown>,
  tag: string,
) {
  const to = (id: string) => void mark(channelId, id).catch((e) => console.warn(`[${tag}] 标记已读失败:`, e));
  if (held.length) to(held[held.length - 1].id);
  else
    void api.syncMessages(channelId).then(
      (r) => r.messages.length && to(String(r.messages[r.messages.length - 1].id)),
      (e) => console.warn(`[${tag}] 同步失败:`, e),
    );
}

// Opening a conversation of the direct-message list, by a click on its row or as the one the
// 消息 page shows: it becomes the current channel, a one-to-one one's unread count goes, and
// it is marked read.
export function openConversation(id: string, kind: "dm" | "group") {
  const st = useStore.getState();
  st.setCurrentChannel(id);
  if (kind === "dm") st.setDmChannels(st.dmChannels.map((d) => (d.id === id ? { ...d, unreadCount: 0 } : d)));
  markReadToLast(id, st.serverMessages[id] ?? [], api.updateReadStatus, "DM");
}

export interface ShownInput {
  dmMode: boolean;
  workbenchOpen: boolean;
  workOpen: boolean;
  userSettingsOpen: boolean;
  currentChannelId: string | null;
  dmChannels: DmChannel[];
  groupChannels: DmChannel[];
}

// The conversation the 消息 page shows as the current one, with its messages: none while
// the workbench, the work page or settings cover the chat, or while the lists lack it.
export function shownConversation(s: ShownInput): { id: string; kind: "dm" | "group" } | null {
  const id = s.currentChannelId;
  if (!id || !isOnMessagesPage({ ...s, settingsOpen: s.userSettingsOpen })) return null;
  if (s.dmChannels.some((d) => d.id === id)) return { id, kind: "dm" };
  if (s.groupChannels.some((g) => g.id === id)) return { id, kind: "group" };
  return null;
}

// What a conversation coming on screen does, as a click on its row would, except for the
// supervisor's: 消息 reached on purpose stays where it is (a click on its row opens the
// workbench), and the supervisor's is never marked read from here.
export function showAction(id: string, supervisorId: string | null) {
  return id === supervisorId ? ("none" as const) : ("open" as const);
}
