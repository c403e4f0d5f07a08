// One row of the direct-message list: avatar (a grid of members' pictures for a group),
// online dot for a bot, name, last message and unread badge.
import { useEffect, useState, type MouseEvent } from "react";
import { Crown } from "lucide-react";
import { api } from "../api/client";
import { API_BASE } from "../api/base";
import { once, onceKey, peekOnce } from "../timing/timing";
import { AvatarImg, BotGlyph } from "../widgets/AvatarImg";
import { unreadBadge, type Entry } from "./dmEntries";
import { safeUrl } from "./MessageContent";
import { Button } from "../widgets/Button";

const imageSrc = (a: string | undefined) => (a ? safeUrl(a, API_BASE) : null);

function GroupAvatar({ entry }: { entry: Entry }) {
  const [avatars, setAvatars] = useState<string[] | undefined>(() =>
    peekOnce<string[]>(onceKey.groupAvatars(entry.id)),
  );
  useEffect(() => {
    if (avatars) return;
    let live = true;
    once(onceKey.groupAvatars(entry.id), async () => {
      const members = await api.getChannelMembers(entry.id);
      return (Array.isArray(members) ? members : []).slice(0, 4).map((m) => String(m.avatar ?? ""));
    }).then(
      (r) => live && setAvatars(r.skipped ? (peekOnce<string[]>(onceKey.groupAvatars(entry.id)) ?? []) : r.value),
      () => live && setAvatars([]),
    );
    return () => {
      live = false;
    };
  }, [entry.id, avatars]);
  const name = entry.friendName || "";
  return (
    <div className="dm-avatar dm-grid">
      {[0, 1, 2, 3].map((i) => {
        const src = imageSrc(avatars?.[i]);
        const letter = i < name.length ? name[i].toUpperCase() : i === 0 && !name ? "?" : "";
        return <AvatarImg key={i} src={src} fallback={<span className={`avatar-cell-${i + 1}`}>{letter}</span>} />;
      })}
    </div>
  );
}

export function DmRow({
  entry: e,
  self,
  active,
  online,
  onOpen,
  onMenu,
}: {
  entry: Entry;
  // The signed-in user's id ("" when signed out).
  self: string;
  active: boolean;
  online: boolean;
  onOpen(): void;
  onMenu(ev: MouseEvent): void;
}) {
  const name = e.friendName || "未命名";
  const bot = e.kind === "dm" && String(e.friendId).length === 9;
  const crown = e.kind === "dm" && (e.creator_id ? String(e.creator_id) !== self : self && !e.id.startsWith(self));
  const src = imageSrc(e.avatar);
  return (
    <Button
      kind="row"
      className={`dm-row as-box${active ? " dm-row-active" : ""}`}
      data-testid="dm-row"
      data-channel-id={e.id}
      onClick={onOpen}
      onContextMenu={(ev) => {
        ev.preventDefault();
        onMenu(ev);
      }}
    >
      <div className="dm-avatar-wrap">
        <AvatarImg
          className="dm-avatar"
          src={src}
          fallback={
            e.kind === "group" ? (
              <GroupAvatar key={e.id} entry={e} />
            ) : (
              <div className="dm-avatar dm-initial">
                {bot ? <BotGlyph size={20} /> : (name[0]?.toUpperCase() ?? "?")}
              </div>
            )
          }
        />
        {bot && <span className={`dm-dot${online ? " dm-dot-on" : ""}`} />}
      </div>
      <div className="dm-text">
        <div className="dm-name">
          {name}
          {crown && (
            <span className="dm-crown" title="对方是群主" aria-label="👑">
              <Crown size={12} />
            </span>
          )}
        </div>
        <div className="dm-last">{e.lastMessage ?? ""}</div>
      </div>
      {unreadBadge(e.unreadCount) && <span className="badge">{unreadBadge(e.unreadCount)}</span>}
    </Button>
  );
}
