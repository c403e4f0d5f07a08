// "我的好友": friends and the block list, with the direct-message shortcut.
import { useState } from "react";
import { api } from "../../api/client";
import { useAsyncData } from "../../lib/useAsyncData";
import { absoluteAvatar } from "../../members/memberRules";
import { useStore } from "../../store/store";
import { AddFriendModal } from "../../chat/AddFriendModal";
import { Menu, MenuItem } from "../../widgets/Menu";
import { toast } from "../../widgets/toast";
import { initialOf, matchesQuery, shapeBlocked, shapeFriends, type Blocked, type Friend } from "./friendRules";
import { showDm } from "../openDm";
import "../account.css";
import { Button } from "../../widgets/Button";
import { messageOf } from "../../lib/errorText";

function PersonCard({
  name,
  id,
  avatar,
  online,
  selected,
  blocked,
  onClick,
  onMenu,
}: {
  name: string;
  id: string;
  avatar?: string;
  online: boolean;
  selected: boolean;
  blocked?: boolean;
  onClick: () => void;
  onMenu: (e: React.MouseEvent) => void;
}) {
  const src = absoluteAvatar(avatar, api.baseUrl);
  return (
    <Button
      kind="tile"
      className={`card as-box${selected ? " on" : ""}`}
      data-testid={blocked ? "blocked-card" : "friend-card"}
      onClick={onClick}
      onContextMenu={onMenu}
    >
      <span className="avatar-wrap">
        <span className="avatar">{src ? <img src={src} alt="" /> : initialOf(name)}</span>
        <span className={`dot${online ? " dot-online" : ""}`} />
      </span>
      <div className="card-main">
        <div className="card-name">{name}</div>
        <div className="card-sub">{id}</div>
        {blocked && <span className="chip chip-warn">已拉黑</span>}
      </div>
    </Button>
  );
}

const NO_LISTS: { friends: Friend[]; blocked: Blocked[] } = { friends: [], blocked: [] };

// Either list that fails to load shows empty; the other still shows.
async function loadLists(uid: string) {
  const [f, b] = await Promise.all([api.getFriends(uid).catch(() => []), api.getBlockedUsers(uid).catch(() => [])]);
  return { friends: shapeFriends(f), blocked: shapeBlocked(b) };
}

export function FriendsSection({ userId }: { userId?: string }) {
  const me = useStore((s) => s.serverUser);
  const uid = userId || me?.id || "";
  const [tab, setTab] = useState<"friends" | "blocked">("friends");
  const lists = useAsyncData(() => loadLists(uid), uid, { enabled: Boolean(uid) });
  const { friends, blocked } = lists.data ?? NO_LISTS;
  const loading = lists.loading;
  const setFriends = (f: (l: Friend[]) => Friend[]) =>
    lists.setData((d) => ({ ...(d ?? NO_LISTS), friends: f((d ?? NO_LISTS).friends) }));
  const setBlocked = (f: (l: Blocked[]) => Blocked[]) =>
    lists.setData((d) => ({ ...(d ?? NO_LISTS), blocked: f((d ?? NO_LISTS).blocked) }));
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; friend?: Friend; blocked?: Blocked } | null>(null);
  const [adding, setAdding] = useState(false);

  const unfriend = async (f: Friend) => {
    try {
      if (f.friendshipId) await api.deleteFriend(uid, f.friendshipId);
      else if (f.id) await api.deleteFriend(uid, undefined, f.id);
      else throw new Error("No friend identifier");
      setFriends((l) => l.filter((x) => x !== f));
      if (selected === f.id) setSelected(null);
    } catch {
      toast("操作失败，请重试", "error");
    }
  };
  const block = async (f: Friend) => {
    try {
      await api.blockUser(uid, f.userId);
      setFriends((l) => l.filter((x) => x !== f));
      setBlocked((l) => [...l, { id: f.userId, username: f.username, avatar: f.avatar, isOnline: false }]);
    } catch {
      toast("操作失败，请重试", "error");
    }
  };
  const unblock = async (b: Blocked) => {
    try {
      await api.unblockUser(uid, b.id);
      setBlocked((l) => l.filter((x) => x !== b));
    } catch {
      toast("操作失败，请重试", "error");
    }
  };
  const dm = async (f: Friend) => {
    if (!me) return;
    try {
      const answer: { dm_id?: string | number } | null = await api.sendFriendDM(f.userId);
      const dmId = answer?.dm_id;
      if (!dmId) throw new Error("获取 DM 失败");
      const st = useStore.getState();
      if (!st.dmChannels.some((c) => c.id === String(dmId))) {
        st.setDmChannels([
          {
            id: String(dmId),
            friendId: f.userId,
            friendName: f.username,
            avatar: f.avatar,
            unreadCount: 0,
            member_count: 2,
          },
          ...st.dmChannels,
        ]);
      }
      showDm(String(dmId));
    } catch (e) {
      toast(messageOf(e) || "发送私信失败，请确认好友关系是否存在", "error");
    }
  };
  const copy = (id: string) => void navigator.clipboard?.writeText(id).catch(() => undefined);

  const shownFriends = friends.filter((f) => matchesQuery(query, f.username, f.userId || f.id));
  const shownBlocked = blocked.filter((b) => matchesQuery(query, b.username, b.id));
  const count = (n: number) => (n ? `· ${n}` : "");
  return (
    <div className="sec" data-testid="friends-section">
      <div style={{ display: "flex", alignItems: "center", gap: 12 }}>
        <h2 className="sec-title" style={{ flex: 1 }}>
          我的好友{friends.length ? `（${friends.length}）` : ""}
        </h2>
        <Button kind="primary" onClick={() => setAdding(true)}>
          添加好友
        </Button>
      </div>
      <div className="tabs" style={{ marginTop: 12 }}>
        {(["friends", "blocked"] as const).map((t) => (
          <Button
            kind="tab"
            key={t}
            className={`tab${tab === t ? " on" : ""}`}
            onClick={() => {
              setTab(t);
              setSelected(null);
            }}
          >
            {t === "friends" ? `好友 ${count(friends.length)}` : `黑名单 ${count(blocked.length)}`}
          </Button>
        ))}
      </div>
      <input
        className="field"
        placeholder="搜索好友..."
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        style={{ marginBottom: 12 }}
      />
      {loading && <div className="empty">加载中...</div>}
      {!loading &&
        tab === "friends" &&
        (shownFriends.length === 0 ? (
          <div className="empty">{query ? "未找到匹配的好友" : "暂无好友，点击上方按钮添加"}</div>
        ) : (
          <div className="cards cards-5">
            {shownFriends.map((f, i) => (
              <PersonCard
                key={f.id || `k${i}`}
                name={f.username}
                id={f.userId || f.id}
                avatar={f.avatar}
                online={f.isOnline}
                selected={selected === f.id}
                onClick={() => setSelected(f.id)}
                onMenu={(e) => {
                  e.preventDefault();
                  setMenu({ x: e.clientX, y: e.clientY, friend: f });
                }}
              />
            ))}
          </div>
        ))}
      {!loading &&
        tab === "blocked" &&
        (shownBlocked.length === 0 ? (
          <div className="empty">{query ? "未找到匹配的用户" : "黑名单为空"}</div>
        ) : (
          <div className="cards cards-5">
            {shownBlocked.map((b) => (
              <PersonCard
                key={b.id}
                blocked
                name={b.username}
                id={b.id}
                avatar={b.avatar}
                online={false}
                selected={selected === b.id}
                onClick={() => setSelected(b.id)}
                onMenu={(e) => {
                  e.preventDefault();
                  setMenu({ x: e.clientX, y: e.clientY, blocked: b });
                }}
              />
            ))}
          </div>
        ))}
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          {menu.friend && (
            <>
              <MenuItem onClick={() => (setMenu(null), void dm(menu.friend!))}>发送私信</MenuItem>
              <MenuItem danger onClick={() => (setMenu(null), void unfriend(menu.friend!))}>
                解除好友
              </MenuItem>
              <MenuItem danger onClick={() => (setMenu(null), void block(menu.friend!))}>
                拉黑
              </MenuItem>
              <MenuItem onClick={() => (setMenu(null), copy(menu.friend!.userId || menu.friend!.id))}>复制ID</MenuItem>
            </>
          )}
          {menu.blocked && (
            <>
              <MenuItem onClick={() => (setMenu(null), void unblock(menu.blocked!))}>取消拉黑</MenuItem>
              <MenuItem onClick={() => (setMenu(null), copy(menu.blocked!.id))}>复制ID</MenuItem>
            </>
          )}
        </Menu>
      )}
      <AddFriendModal isOpen={adding} onClose={() => setAdding(false)} />
    </div>
  );
}
