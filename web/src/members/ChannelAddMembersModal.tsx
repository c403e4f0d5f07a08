import { useEffect, useState } from "react";
import { AvatarImg } from "../widgets/AvatarImg";
import { api } from "../api/client";
import { useStore } from "../store/store";
import { Modal } from "../widgets/Modal";
import {
  checkedIds,
  deviceGroups,
  friendRows,
  sortFriends,
  type DeviceGroup,
  type FriendRow,
} from "../chat/pickerRules";
import { toast } from "../widgets/toast";
import { absoluteAvatar } from "./memberRules";
import { Button } from "../widgets/Button";
import { toggled } from "../lib/toggled";

function RowAvatar({ name, avatar }: { name: string; avatar?: string }) {
  const src = absoluteAvatar(avatar, api.baseUrl);
  const initial = name.trim().charAt(0).toUpperCase() || "?";
  return (
    <span className="picker-avatar">
      <AvatarImg src={src} fallback={initial} />
    </span>
  );
}

export function ChannelAddMembersModal({
  isOpen,
  onClose,
  channelId,
  channelName,
  onSuccess,
}: {
  isOpen: boolean;
  onClose: () => void;
  channelId: string;
  channelName?: string;
  onSuccess?: () => void;
}) {
  const user = useStore((s) => s.serverUser);
  const machineHash = useStore((s) => s.deviceInfo?.machineHash);
  const [tab, setTab] = useState<"friends" | "bots">("friends");
  const [friends, setFriends] = useState<FriendRow[]>([]);
  const [devices, setDevices] = useState<DeviceGroup[]>([]);
  const [members, setMembers] = useState<Set<string>>(new Set());
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [query, setQuery] = useState("");

  const userId = user ? String(user.id) : null;
  // Read again once this machine's hash is known, so its own bots are told apart.
  useEffect(() => {
    if (!isOpen || userId === null) return;
    setChosen(new Set());
    let live = true;
    void (async () => {
      let f: FriendRow[] = [];
      let d: DeviceGroup[] = [];
      try {
        f = friendRows(await api.getFriends(userId));
      } catch (e) {
        console.warn("[AddMembers] 好友加载失败:", e);
      }
      try {
        d = deviceGroups((await api.getBots(userId))?.devices ?? [], machineHash);
      } catch (e) {
        console.warn("[AddMembers] 机器人加载失败:", e);
      }
      if (!live) return;
      setFriends(f);
      setDevices(d);
      try {
        const checked = await api.checkChannelMembers(
          channelId,
          f.map((x) => x.id),
          d.flatMap((g) => g.bots.map((b) => b.bot_id)),
        );
        if (live) setMembers(checkedIds(checked));
      } catch (e) {
        console.warn("[AddMembers] 成员检查失败:", e);
      }
    })();
    return () => {
      live = false;
    };
  }, [isOpen, channelId, userId, machineHash]);

  const toggle = (id: string) => {
    if (members.has(id)) return;
    setChosen((s) => toggled(s, id));
  };
  const botIds = new Set(devices.flatMap((g) => g.bots.map((b) => b.bot_id)));
  const confirm = async () => {
    if (chosen.size === 0) return onClose();
    const ids = [...chosen];
    try {
      await api.addChannelMembers(channelId, {
        user_ids: ids.filter((i) => !botIds.has(i)),
        bot_ids: ids.filter((i) => botIds.has(i)),
        role_ids: [],
      });
      setMembers((m) => new Set([...m, ...ids]));
      onSuccess?.();
      onClose();
    } catch (e) {
      toast(`添加失败：${e instanceof Error && e.message ? e.message : "请重试"}`, "error");
    }
  };
  const q = query.trim().toLowerCase();
  const shownFriends = sortFriends(friends, members, query);
  return (
    <Modal
      isOpen={isOpen}
      onClose={onClose}
      title={
        <>
          添加成员<div className="muted"># {channelName}</div>
        </>
      }
      size="md"
    >
      <div className="tabs">
        <Button kind="tab" className={`tab${tab === "friends" ? " tab-active" : ""}`} onClick={() => setTab("friends")}>
          我的好友
        </Button>
        <Button kind="tab" className={`tab${tab === "bots" ? " tab-active" : ""}`} onClick={() => setTab("bots")}>
          我的机器人
        </Button>
      </div>
      <input
        className="field"
        placeholder={tab === "friends" ? "搜索好友..." : "搜索机器人..."}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <div className="picker-list">
        {tab === "friends" &&
          (shownFriends.length === 0 ? (
            <div className="muted">{q ? "未找到匹配的好友" : "暂无好友"}</div>
          ) : (
            shownFriends.map((f) => (
              <Button
                kind="row"
                key={f.id}
                className={`picker-row${members.has(f.id) ? " picker-member" : ""}${chosen.has(f.id) ? " picker-chosen" : ""}`}
                disabled={members.has(f.id)}
                onClick={() => toggle(f.id)}
                data-testid="add-member-row"
              >
                <RowAvatar name={f.name} avatar={f.avatar} />
                {f.name}
              </Button>
            ))
          ))}
        {tab === "bots" &&
          (devices.every((g) => g.bots.every((b) => q && !b.name.toLowerCase().includes(q))) ? (
            <div className="muted">{q ? "未找到匹配的机器人" : "暂无机器人"}</div>
          ) : (
            devices.map((g) => (
              <div key={g.deviceId}>
                <div className="field-label">
                  {g.name} {g.local && <span className="picker-badge">本机</span>}{" "}
                  {g.status === "online" ? "● 在线" : "○ 离线"}
                </div>
                {g.bots
                  .filter((b) => !q || b.name.toLowerCase().includes(q))
                  .map((b) => (
                    <Button
                      kind="row"
                      key={b.bot_id}
                      className={`picker-row${members.has(b.bot_id) ? " picker-member" : ""}${chosen.has(b.bot_id) ? " picker-chosen" : ""}`}
                      disabled={members.has(b.bot_id)}
                      onClick={() => toggle(b.bot_id)}
                      data-testid="add-member-row"
                    >
                      <RowAvatar name={b.name ?? ""} avatar={b.avatar_url} />
                      {b.name}
                    </Button>
                  ))}
              </div>
            ))
          ))}
      </div>
      <div className="picker-foot">
        <span className="muted">{chosen.size ? `已选 ${chosen.size} 位` : "未选择"}</span>
        <Button shape="dialog" onClick={onClose}>
          取消
        </Button>
        <Button kind="primary" shape="dialog" disabled={chosen.size === 0} onClick={() => void confirm()}>
          确定
        </Button>
      </div>
    </Modal>
  );
}
