// Sends a text message to one channel through the companion service.
import { useState } from "react";
import { api, generateMessageId } from "../api/client";
import { useStore } from "../store/store";

export function MessageInput({ channelId }: { channelId: string }) {
  const [text, setText] = useState("");
  const user = useStore((s) => s.serverUser);
  const send = async () => {
    const content = text.trim();
    if (!content || !user) return;
    setText("");
    const id = generateMessageId();
    useStore.getState().addServerMessage(channelId, { id, senderId: String(user.id), senderName: user.username, content, timestamp: Date.now(), status: "pending" });
    try {
      await api.sendMessage(channelId, { id, content, sender_id: String(user.id), sender_name: user.username ?? "", sender_type: "user" });
    } catch (e) {
      useStore.getState().updateServerMessageStatus(channelId, id, "failed", (e as Error)?.message);
    }
  };
  return (
    <div className="message-input">
      <textarea
        data-testid="message-input"
        placeholder="发消息…"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey) {
            e.preventDefault();
            void send();
          }
        }}
      />
    </div>
  );
}
