// The messages of one channel, oldest first; every text is a text node.
import { useStore } from "../store/store";

const NONE: never[] = [];

export function MessageList({ channelId }: { channelId: string }) {
  const list = useStore((s) => s.serverMessages[channelId] ?? s.messages[channelId] ?? NONE);
  return (
    <div className="message-list" data-testid="message-list">
      {list.map((m) => (
        <div key={m.id} className="message-item">
          <span className="message-sender">{m.senderName ?? m.senderId}</span>
          <span className="message-text">{m.content}</span>
        </div>
      ))}
    </div>
  );
}
