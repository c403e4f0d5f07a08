// An opened conversation is marked read up to its last message: the last one the page
// held when it was opened, else the last one the service hands back. `tag` names the list
// in the log.
import { api } from "../api/client";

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
