import { useState } from "react";
import { thrownText } from "../lib/errorText";
import { api } from "../api/client";
import type { FriendRequestAnswer } from "../api/records";
import { useStore } from "../store/store";
import { Modal } from "../widgets/Modal";
import { Button } from "../widgets/Button";

interface Found {
  id: string;
  username?: string;
  avatar?: string;
}
interface Sent extends Found {
  requestId: string | null;
}

// The id the service gave the request, if it gave one: cancelling needs that id, and a
// request without one offers no "取消".
export function requestIdOf(answer: FriendRequestAnswer | null | undefined): string | null {
  const id = answer?.id ?? answer?.request_id ?? answer?.data?.id ?? answer?.data?.request_id;
  return id === undefined || id === null || id === "" ? null : String(id);
}

function Initial({ name, avatar }: { name?: string; avatar?: string }) {
  if (avatar)
    return <img className="friend-avatar" src={/^https?:/.test(avatar) ? avatar : api.baseUrl + avatar} alt="" />;
  return <span className="friend-avatar friend-initial">{(name ?? "?").charAt(0).toUpperCase() || "?"}</span>;
}

export function AddFriendModal({ isOpen, onClose }: { isOpen: boolean; onClose: () => void }) {
  const user = useStore((s) => s.serverUser);
  const [query, setQuery] = useState("");
  const [searching, setSearching] = useState(false);
  const [found, setFound] = useState<Found | null>(null);
  const [notFound, setNotFound] = useState("");
  const [note, setNote] = useState("");
  const [sending, setSending] = useState(false);
  const [message, setMessage] = useState("");
  const [sent, setSent] = useState<Sent[]>([]);

  const search = async () => {
    if (!query.trim()) return;
    setSearching(true);
    setNotFound("");
    setFound(null);
    try {
      const list = await api.searchUsers(query.trim());
      const first = Array.isArray(list) ? list[0] : Array.isArray(list?.data) ? list.data[0] : null;
      if (first) setFound({ id: String(first.id), username: first.username, avatar: first.avatar });
      else setNotFound("未找到该用户");
    } catch {
      setNotFound("搜索失败，请重试");
    } finally {
      setSearching(false);
    }
  };

  const add = async () => {
    if (!found) return;
    setSending(true);
    setMessage("");
    try {
      const answer = await api.sendFriendRequest(found.id, note);
      setSent((list) => [...list, { ...found, requestId: requestIdOf(answer) }]);
      setMessage("好友请求已发送！");
      setTimeout(() => setMessage((m) => (m === "好友请求已发送！" ? "" : m)), 3000);
      setQuery("");
      setFound(null);
      setNote("");
    } catch (e) {
      const text = thrownText(e);
      setMessage(
        text.includes("already exists") || text.includes("已存在")
          ? "已发送过好友请求，请等待对方通过"
          : text || "发送请求失败，请重试",
      );
    } finally {
      setSending(false);
    }
  };

  const cancel = async (entry: Sent) => {
    if (!entry.requestId || !user) return;
    try {
      await api.cancelFriendRequest(entry.requestId, String(user.id));
      setSent((list) => list.filter((x) => x !== entry));
    } catch {
      setMessage("取消请求失败，请重试");
    }
  };

  return (
    <Modal isOpen={isOpen} onClose={onClose} title="添加好友" size="sm">
      <div className="code-row">
        <input
          className="field"
          placeholder="输入用户名或ID搜索"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && void search()}
        />
        <Button kind="primary" shape="dialog" disabled={searching} onClick={() => void search()}>
          {searching ? "搜索中..." : "搜索"}
        </Button>
      </div>
      {notFound && <div className="field-error">{notFound}</div>}
      {found && (
        <div className="friend-found">
          <div className="friend-row">
            <Initial name={found.username} avatar={found.avatar} />
            <div>
              <div>{found.username}</div>
              <div className="muted">ID: {found.id}</div>
            </div>
          </div>
          <label className="field-label">添加附言（可选）</label>
          <textarea
            className="field friend-note"
            placeholder="你好，我想添加你为好友..."
            value={note}
            onChange={(e) => setNote(e.target.value.slice(0, 100))}
          />
          <div className="field-note">{note.length}/100</div>
          <Button kind="primary" shape="dialog" disabled={sending} onClick={() => void add()}>
            {sending ? "发送中..." : "添加"}
          </Button>
        </div>
      )}
      {message && <div className="auth-note">{message}</div>}
      {sent.length > 0 && (
        <div className="friend-sent">
          <div className="field-label">已发送的请求</div>
          {sent.map((entry) => (
            <div className="friend-row" key={`${entry.id}-${entry.requestId}`}>
              <Initial name={entry.username} avatar={entry.avatar} />
              <div className="friend-grow">
                <div>{entry.username}</div>
                <div className="muted">ID: {entry.id}</div>
              </div>
              {entry.requestId && (
                <Button shape="dialog" onClick={() => void cancel(entry)}>
                  取消
                </Button>
              )}
            </div>
          ))}
        </div>
      )}
    </Modal>
  );
}
