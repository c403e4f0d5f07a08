import { useEffect, useState } from "react";
import { Dialog } from "../widgets/Dialog";
import { api } from "../api/client";
import type { NoticeFields } from "../api/records";
import { API_BASE } from "../api/base";
import { useStore, type Notification } from "../store/store";
import type { DmChannel } from "../store/types";
import { countBadge } from "./monitors";
import { Button } from "../widgets/Button";
import { AvatarImg } from "../widgets/AvatarImg";
import { PAGE_LOCALE } from "../lib/locale";

// The fields sit under `data`, or on the record itself as the companion lists them.
const data = (n: Notification): NoticeFields => {
  const d: NoticeFields = n.data && typeof n.data === "object" ? n.data : n;
  return { ...d, from_user_name: d.from_user_name ?? d.from_username };
};

// A time as milliseconds or as text; nothing when it does not parse.
export function notificationTime(v: unknown): string {
  if (v === undefined || v === null || v === "") return "";
  const d = typeof v === "number" ? new Date(v) : /^\d+$/.test(String(v)) ? new Date(Number(v)) : new Date(String(v));
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleString(PAGE_LOCALE);
}

function avatarOf(n: Notification): { src?: string; letter: string } {
  if (n.type !== "friend_request") return { letter: "?" };
  const d = data(n);
  const a = typeof d.from_user_avatar === "string" ? d.from_user_avatar : "";
  // The letter stands in for a picture that cannot be loaded, too.
  const letter =
    String(d.from_user_name ?? "?")
      .slice(0, 1)
      .toUpperCase() || "?";
  if (a)
    return {
      src: /^https?:\/\//i.test(a) ? a : `${API_BASE.replace(/\/+$/, "")}${a.startsWith("/") ? "" : "/"}${a}`,
      letter,
    };
  return { letter };
}

export function NotificationBell() {
  const [open, setOpen] = useState(false);
  const unread = useStore((s) => s.notifications.filter((n) => !n.isRead).length);
  return (
    <div className="bell-wrap">
      <Button
        kind="plain"
        type="button"
        className="titlebar-action"
        title="通知"
        data-testid="bell"
        onClick={() => setOpen((o) => !o)}
      >
        🔔{unread > 0 && <span className="count-badge red">{countBadge(unread)}</span>}
      </Button>
      {open && <NotificationPanel onClose={() => setOpen(false)} />}
    </div>
  );
}

export function NotificationPanel({ onClose }: { onClose(): void }) {
  const list = useStore((s) => s.notifications);
  const user = useStore((s) => s.serverUser);
  const [local, setLocal] = useState<Notification[]>(list);
  const [shown, setShown] = useState<Notification | null>(null);
  useEffect(() => setLocal(list), [list]);
  const unread = local.filter((n) => !n.isRead).length;
  const remove = (id: string) => {
    setLocal((l) => l.filter((n) => n.id !== id));
    useStore.getState().removeNotification(id);
  };
  return (
    <>
      <Dialog beside onClose={onClose} backdropClassName="bell-backdrop" className="bell-panel" label="通知">
        <div className="bell-head">
          <span>通知</span>
          {unread > 0 && <span className="count-badge red">{countBadge(unread)}</span>}
          <span className="grow" />
          {unread > 0 && (
            <Button
              type="button"
              size="small"
              onClick={() => {
                useStore.getState().markAllNotificationsAsRead();
                setLocal((l) => l.map((n) => ({ ...n, isRead: true })));
              }}
            >
              全部已读
            </Button>
          )}
          {local.length > 0 && (
            <Button
              type="button"
              size="small"
              onClick={async () => {
                if (user) await api.clearAllNotifications(String(user.id)).catch(() => undefined);
                useStore.getState().clearNotifications();
                setLocal([]);
              }}
            >
              清空
            </Button>
          )}
          <Button type="button" kind="icon" title="关闭" onClick={onClose}>
            ×
          </Button>
        </div>
        <div className="bell-list">
          {local.length === 0 && <div className="muted center">暂无通知</div>}
          {local.map((n) => {
            const d = data(n);
            const fr = n.type === "friend_request";
            const av = avatarOf(n);
            return (
              <div key={n.id} className={`bell-item${n.isRead ? " read" : ""}`}>
                <Button type="button" kind="plain" className="row-main" onClick={() => setShown(n)}>
                  <AvatarImg
                    className="bell-avatar"
                    src={av.src}
                    fallback={<span className="bell-avatar letter">{av.letter}</span>}
                  />
                  <div className="bell-item-main">
                    <div className="bell-item-title">
                      {fr ? String(d.from_user_name ?? "") : "系统通知"}
                      {fr && <span className="friend-badge">好友</span>}
                    </div>
                    <div className="bell-item-text">{String(d.message || (fr ? "请求添加你为好友" : "系统通知"))}</div>
                    <div className="bell-item-time">{notificationTime(n.createdAt ?? d.created_at)}</div>
                  </div>
                </Button>
                <Button
                  type="button"
                  kind="icon"
                  title="删除"
                  onClick={async () => {
                    if (user) await api.deleteNotification(String(user.id), n.id).catch(() => undefined);
                    remove(n.id);
                  }}
                >
                  ×
                </Button>
              </div>
            );
          })}
        </div>
      </Dialog>
      {shown && user && (
        <NotificationDetailModal
          notification={shown}
          onClose={() => setShown(null)}
          onRemove={() => remove(shown.id)}
        />
      )}
    </>
  );
}

export function NotificationDetailModal({
  notification: n,
  onClose,
  onRemove,
}: {
  notification: Notification;
  onClose(): void;
  onRemove(): void;
}) {
  const user = useStore((s) => s.serverUser);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const d = data(n);
  const av = avatarOf(n);
  const finish = (text: string) => {
    setResult({ ok: true, text });
    setTimeout(() => {
      onRemove();
      onClose();
    }, 1500);
  };
  // An answer to the request, sent as the signed-in user; its failure shows in the dialog.
  const answer = async (send: (uid: string) => Promise<void>) => {
    if (!user) return;
    setBusy(true);
    try {
      await send(String(user.id));
    } catch (e) {
      setResult({ ok: false, text: (e as Error)?.message || "操作失败" });
    } finally {
      setBusy(false);
    }
  };
  const accept = () =>
    answer(async (uid) => {
      await api.acceptFriendRequest(uid, String(d.request_id ?? ""));
      finish(`已添加 ${d.from_user_name ?? ""} 为好友`);
      try {
        const fresh: DmChannel[] = await api.getDMs(uid);
        const known = useStore.getState().dmChannels;
        const ids = new Set(known.map((x) => x.id));
        useStore.getState().setDmChannels([...fresh.filter((x) => !ids.has(x.id)), ...known]);
      } catch {
        /* the next refresh brings it */
      }
    });
  const reject = () =>
    answer(async (uid) => {
      await api.rejectFriendRequest(String(d.request_id ?? ""), uid);
      finish("已拒绝好友请求");
    });
  return (
    <Dialog onClose={onClose} backdropClassName="wb-dialog-backdrop" className="wb-dialog" label="好友请求">
      <div className="wb-dialog-title">好友请求</div>
      <div className="bell-detail-who">
        <AvatarImg
          className="bell-avatar"
          src={av.src}
          fallback={<span className="bell-avatar letter">{av.letter}</span>}
        />
        <div>
          <div className="bell-item-title">{String(d.from_user_name ?? "")}</div>
          <div className="muted">{`ID: ${d.from_user_id ?? ""}`}</div>
          <div className="muted">{notificationTime(d.created_at)}</div>
        </div>
      </div>
      {d.message && <div className="wb-dialog-text">{String(d.message)}</div>}
      {result && <div className={result.ok ? "ok-line" : "error-line"}>{result.text}</div>}
      {n.type === "friend_request" && !result && (
        <div className="wb-dialog-buttons">
          <Button type="button" disabled={busy} onClick={() => void reject()}>
            拒绝
          </Button>
          <Button type="button" kind="primary" disabled={busy} onClick={() => void accept()}>
            同意
          </Button>
        </div>
      )}
    </Dialog>
  );
}
