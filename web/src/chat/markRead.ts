// An opened conversation is marked read up to its last message: the last one the page
// held when it was opened, else the last one the service hands back. `tag` names the list
// in the log.
import { api } from "../api/client";
import { useStore } from "../store/store";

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
// page came back with: it becomes the current channel, a one-to-one one's unread count goes,
// and it is marked read.
export function openConversation(id: string, kind: "dm" | "group") {
  const st = useStore.getState();
  st.setCurrentChannel(id);
  if (kind === "dm") st.setDmChannels(st.dmChannels.map((d) => (d.id === id ? { ...d, unreadCount: 0 } : d)));
  markReadToLast(id, st.serverMessages[id] ?? [], api.updateReadStatus, "DM");
}
