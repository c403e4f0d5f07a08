// The server-message rules, as pure functions over one channel's two lists (the
// synchronised list and the display list).
import type { ChatMessage } from "./types";

export interface Lists {
  server: ChatMessage[];
  display: ChatMessage[];
}

function normalise(message: ChatMessage, localBotIds: string[]): ChatMessage {
  const senderType = localBotIds.includes(message.senderId) ? "bot" : (message.senderType ?? "user");
  return { ...message, senderType, status: message.status ?? "confirmed" };
}

// An incoming message: the same id replaces; else it confirms this page's own pending
// message with the same content (one echo per pending message); else it is appended.
// Another sender repeating a text, or a repeat of a confirmed one, is a new message.
export function addServerMessageTo(
  lists: Lists,
  incoming: ChatMessage,
  ctx: { localBotIds: string[]; selfId: string | null },
): Lists {
  const message = normalise(incoming, ctx.localBotIds);
  const sameId = (m: ChatMessage) => m.id === message.id;
  if (lists.server.some(sameId)) {
    return {
      server: lists.server.map((m) => (sameId(m) ? message : m)),
      display: lists.display.map((m) => (sameId(m) ? message : m)),
    };
  }
  if (ctx.selfId && message.senderId === ctx.selfId) {
    const pending = (m: ChatMessage) =>
      m.status === "pending" &&
      m.senderId === ctx.selfId &&
      m.content === message.content &&
      (m.channelId === undefined || message.channelId === undefined || m.channelId === message.channelId);
    const own = lists.server.find(pending) ?? lists.display.find(pending);
    if (own) {
      const confirm = (m: ChatMessage) => (m.id === own.id ? { ...m, ...message, status: "confirmed" } : m);
      const server = lists.server.some((m) => m.id === own.id)
        ? lists.server.map(confirm)
        : [...lists.server, { ...message }];
      return { server, display: lists.display.map(confirm) };
    }
  }
  return { server: [...lists.server, message], display: [...lists.display, message] };
}

export function batchAddTo(server: ChatMessage[], list: ChatMessage[], localBotIds: string[]): ChatMessage[] {
  const seen = new Set(server.map((m) => m.id));
  const out = [...server];
  for (const m of list) {
    if (seen.has(m.id)) continue;
    seen.add(m.id);
    out.push(normalise(m, localBotIds));
  }
  return out;
}

export const shouldCancelQueuedMessage = (m: ChatMessage) =>
  m.status === "pending" && !m.isBot && m.senderType !== "bot";
export const markCancelled = (m: ChatMessage): ChatMessage => ({ ...m, status: "cancelled" });
export const CANCELLED_TEXT = "已取消（随本轮停止丢弃）";
export const abortDroppedQueue = (map: Record<string, string>) => Object.values(map ?? {}).includes("aborted");
export const reconcileWithEcho = (m: ChatMessage): ChatMessage => ({ ...m, status: "confirmed" });
