// The channel settings dialog: name and topic, members grouped by identity group, the
// bot-mention rule, and deleting (owner) or leaving the channel.
import { useEffect, useState } from "react";
import { api } from "../api/client";
import { useStore } from "../store/store";
import { isCategory, type Channel } from "../store/types";
import { showConfirm } from "../widgets/confirm";
import { Modal } from "../widgets/Modal";
import { toast } from "../widgets/toast";
import { levelInfo } from "./communityPermissions";
import { MemberContextMenu, type MenuMember } from "./MemberMenu";
import { errorText } from "../lib/errorText";
import { safeUrl } from "./MessageContent";
import "./chat.css";
import { Button } from "../widgets/Button";

type Json = any;

export interface ChannelMember {
  id: string;
  name: string;
  memberType: "bot" | "user";
  status: string;
  avatar?: string;
  permissionLevel?: number;
  identityGroupId?: string;
  identityGroupName?: string;
  identityGroupColor?: string;
  identityGroupSortOrder?: number;
}

export function channelMember(m: Json): ChannelMember {
  return {
    id: String(m.member_id ?? m.user_id ?? ""),
    name: m.name && m.name !== "Unknown" ? m.name : m.username || "未知",
    memberType: (m.member_type ?? m.user_type) === "bot" ? "bot" : "user",
    status: m.online_status || "offline",
    avatar: m.avatar,
    permissionLevel: m.permission_level,
    identityGroupId: m.identity_group_id ?? undefined,
    identityGroupName: m.identity_group_name,
    identityGroupColor: m.identity_group_color,
    identityGroupSortOrder: m.identity_group_sort_order,
  };
}

const STATUS = ["online", "busy", "offline"];
const statusRank = (s: string) => (STATUS.indexOf(s) === -1 ? 2 : STATUS.indexOf(s));

// Owners first; then identity groups by their sort order (999 when missing), members
// online, busy, offline; those without a group last.
export function groupChannelMembers(list: ChannelMember[]) {
  const owners = list.filter((m) => m.permissionLevel === 5);
  const rest = list.filter((m) => m.permissionLevel !== 5);
  const byGroup = new Map<string, ChannelMember[]>();
  for (const m of rest.filter((m) => m.identityGroupId))
    byGroup.set(m.identityGroupId!, [...(byGroup.get(m.identityGroupId!) ?? []), m]);
  const order = (ms: ChannelMember[]) => Math.min(...ms.map((m) => m.identityGroupSortOrder ?? 999));
  const groups = [...byGroup.entries()]
    .sort((a, b) => order(a[1]) - order(b[1]))
    .map(([id, ms]) => ({
      id,
      name: ms[0].identityGroupName || id,
      color: ms[0].identityGroupColor || "#72767D",
      members: [...ms].sort((a, b) => statusRank(a.status) - statusRank(b.status)),
    }));
  const ungrouped = rest.filter((m) => !m.identityGroupId).sort((a, b) => statusRank(a.status) - statusRank(b.status));
  return { owners, groups, ungrouped };
}

function findIn(list: Channel[], id: string): Channel | undefined {
  for (const c of list) {
    if (c.id === id) return c;
    const inner = c.channels && findIn(c.channels, id);
    if (inner) return inner;
  }
}

const firstGroupChannel = (list: Channel[]) => list.find((c) => !isCategory(c) && (c.type ?? "group") === "group");

export function ChannelSetting({
  isOpen,
  onClose,
  serverId,
  channelId,
  channelName,
}: {
  isOpen: boolean;
  onClose(): void;
  serverId: string;
  channelId: string;
  channelName: string;
}) {
  const server = useStore((s) => s.servers.find((x) => x.id === serverId));
  const rule = useStore((s) => s.channelBotRules[channelId]);
  const [tab, setTab] = useState<"profile" | "members" | "rules">("profile");
  const [name, setName] = useState(channelName);
  const [description, setDescription] = useState("");
  const [saving, setSaving] = useState(false);
  const [members, setMembers] = useState<ChannelMember[]>([]);
  const [search, setSearch] = useState("");
  const [menu, setMenu] = useState<{ x: number; y: number; member: MenuMember } | null>(null);
  const [version, setVersion] = useState(0);
  useEffect(() => {
    if (!isOpen) return;
    setName(channelName);
    setDescription(String((server && findIn(server.channels, channelId)?.description) ?? ""));
  }, [isOpen, channelId]);
  useEffect(() => {
    if (!isOpen || tab !== "members") return;
    api.getChannelMembers(channelId).then(
      (list: Json[]) => setMembers((Array.isArray(list) ? list : []).map(channelMember)),
      () => setMembers([]),
    );
  }, [isOpen, tab, channelId, version]);
  const allow = rule?.allowBotAtMembers !== false;
  const owner = server?.role === "owner";

  const save = async () => {
    setSaving(true);
    try {
      await api.updateChannel(channelId, { name: name.trim(), description });
      useStore.getState().renameChannel(serverId, channelId, name.trim());
      useStore.getState().setChannelDescription(serverId, channelId, description);
    } catch (e) {
      toast(`保存失败：${errorText(e)}`);
    } finally {
      setSaving(false);
    }
  };
  const moveAway = () => {
    const st = useStore.getState();
    if (st.currentChannelId !== channelId) return;
    const s = st.servers.find((x) => x.id === serverId);
    const next = s && firstGroupChannel(s.channels);
    st.setCurrentChannel(next?.id ?? null);
  };
  const remove = async () => {
    if (
      !(await showConfirm({
        title: "删除频道",
        message: "删除后将无法恢复频道及其所有消息。此操作不可逆！",
        confirmText: "确认删除",
        danger: true,
      }))
    )
      return;
    try {
      await api.deleteChannel(channelId);
      useStore.getState().deleteChannel(serverId, channelId);
      moveAway();
    } catch (e) {
      console.warn("[ChannelSetting] 删除频道失败:", e);
    }
    onClose();
  };
  const leave = async () => {
    try {
      await api.removeChannelMember(channelId, String(useStore.getState().serverUser?.id ?? ""));
      moveAway();
    } catch (e) {
      console.warn("[ChannelSetting] 退出频道失败:", e);
    }
    onClose();
  };

  const shown = members.filter((m) => m.name.toLowerCase().includes(search.toLowerCase()));
  const { owners, groups, ungrouped } = groupChannelMembers(shown);
  const online = members.filter((m) => m.status === "online").length;
  const row = (m: ChannelMember, inOwner = false) => (
    <div
      key={m.id}
      className="member-row"
      data-testid="channel-member"
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu({
          x: e.clientX,
          y: e.clientY,
          member: {
            id: m.id,
            name: m.name,
            memberType: m.memberType,
            permissionLevel: m.permissionLevel,
            identityGroupId: m.identityGroupId,
          },
        });
      }}
    >
      <span className="member-avatar">
        {m.avatar ? (
          <img src={safeUrl(m.avatar, api.baseUrl) ?? ""} alt="" />
        ) : m.memberType === "bot" ? (
          "🤖"
        ) : (
          m.name[0]?.toUpperCase()
        )}
      </span>
      <span className={`status-dot${m.status === "online" ? " online" : ""}`} />
      <span className="member-name" style={{ color: m.identityGroupColor || "#808080" }}>
        {m.name}
      </span>
      {m.memberType === "bot" && <span className="member-bot">🤖</span>}
      {!inOwner && (
        <span title={levelInfo(m.permissionLevel ?? 2)?.name}>{levelInfo(m.permissionLevel ?? 2)?.glyph}</span>
      )}
      <span className="member-id">{m.id}</span>
    </div>
  );

  return (
    <Modal isOpen={isOpen} onClose={onClose} title="频道设置" size="lg">
      <div className="settings-layout" data-testid="channel-settings">
        <div className="settings-tabs">
          {(
            [
              ["profile", "频道资料"],
              ["members", "频道成员"],
              ["rules", "规则管理"],
            ] as const
          ).map(([k, label]) => (
            <button
              key={k}
              className={`settings-tab${tab === k ? " settings-tab-active" : ""}`}
              onClick={() => setTab(k)}
            >
              {label}
            </button>
          ))}
          <div className="settings-tab-gap" />
          {owner ? (
            <button className="settings-tab settings-danger" onClick={() => void remove()}>
              删除频道
            </button>
          ) : (
            <button className="settings-tab settings-danger" onClick={() => void leave()}>
              退出频道
            </button>
          )}
        </div>
        <div className="settings-pane">
          {tab === "profile" && (
            <>
              <div className="field-group">
                <label className="field-label">频道名称</label>
                <input className="field" value={name} onChange={(e) => setName(e.target.value)} />
              </div>
              <div className="field-group">
                <label className="field-label">主题规则描述</label>
                <textarea
                  className="field field-area"
                  rows={5}
                  placeholder="描述此频道的主题和规则..."
                  value={description}
                  onChange={(e) => setDescription(e.target.value)}
                />
              </div>
              <Button kind="primary" shape="dialog" disabled={!name.trim() || saving} onClick={() => void save()}>
                {saving ? "保存中..." : "保存修改"}
              </Button>
            </>
          )}
          {tab === "members" && (
            <>
              <div className="member-counts muted">
                {online} 在线 · {members.length - online} 离线 · 共 {members.length} 名
              </div>
              <input
                className="field"
                placeholder="搜索成员"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
              />
              <div className="member-scroll">
                {shown.length === 0 && <div className="muted">{members.length ? "未找到" : "暂无成员"}</div>}
                {owners.length > 0 && (
                  <>
                    <div className="member-group-head">
                      <span title="团主">👑</span> 团主
                    </div>
                    {owners.map((m) => row(m, true))}
                  </>
                )}
                {groups.map((g) => (
                  <div key={g.id}>
                    <div className="member-group-head" style={{ color: g.color }}>
                      {g.name}
                    </div>
                    {g.members.map((m) => row(m))}
                  </div>
                ))}
                {ungrouped.length > 0 && (
                  <>
                    <div className="member-group-head">未分组</div>
                    {ungrouped.map((m) => row(m))}
                  </>
                )}
              </div>
            </>
          )}
          {tab === "rules" && (
            <label className="rule-row">
              <div>
                <div>允许机器人 @ 其他机器人</div>
                <div className="muted">开启后，群聊中的机器人可以 @ 提及其他机器人</div>
              </div>
              <input
                type="checkbox"
                className="switch"
                data-testid="rule-bot-at"
                checked={allow}
                onChange={(e) => {
                  useStore.getState().setChannelBotRule(channelId, { allowBotAtMembers: e.target.checked });
                  void api.updateChannel(channelId, { allow_bot_at_members: e.target.checked }).catch(() => undefined);
                }}
              />
            </label>
          )}
        </div>
      </div>
      {menu && (
        <MemberContextMenu
          x={menu.x}
          y={menu.y}
          member={menu.member}
          onClose={() => setMenu(null)}
          onFeedback={(f) => {
            if (f.type === "removedChannel" || f.type === "identityGroupChanged" || f.type === "permissionChanged")
              setVersion((v) => v + 1);
            else if (f.type === "noPermission") toast("权限不足", "info");
            else if (f.type === "error" || f.type === "info") toast(f.message, f.type);
            else if (f.type === "copied") toast("已复制", "success");
          }}
        />
      )}
    </Modal>
  );
}
