// The member column beside a channel, and the profile card of a direct message.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { AvatarImg, BotGlyph } from "../widgets/AvatarImg";
import { api } from "../api/client";
import { useStore } from "../store/store";
import {
  absoluteAvatar,
  applyPresence,
  dmPeer,
  groupMembers,
  isGroupChannelId,
  isPresent,
  LEVEL_MARKS,
  memberInitial,
  MISSING_ACCOUNT,
  shapeChannelMember,
  shapeDmMember,
  STATUS_TEXT,
  withBotPresence,
} from "./memberRules";
import type { Member } from "../chat/channelMembers";
import { getMemberNameColor } from "../chat/MemberMenu";
import { levelInfo } from "../chat/communityPermissions";
import { Button } from "../widgets/Button";

export interface MemberListProps {
  onAddMembers?: () => void;
  className?: string;
  // The member context menu of the chat views; the canvas thumbnail of the canvas views.
  onMemberContextMenu?: (member: Member, e: React.MouseEvent) => void;
  canvasThumb?: ReactNode;
  // The last member-menu outcome, shown under the column head for a moment.
  feedback?: { text: string; kind: string } | null;
}

async function loadMembers(channelId: string, dm: boolean): Promise<Member[]> {
  const st = useStore.getState();
  let list: Member[];
  if (!dm || isGroupChannelId(channelId)) {
    const raw = (await api.getChannelMembers(channelId)) ?? [];
    st.setMemberAvatars(
      channelId,
      raw.map((m) => ({ user_id: String(m?.member_id ?? ""), avatar: m?.avatar })),
    );
    list = raw.map(shapeChannelMember);
  } else {
    list = ((await api.getDmChannelMembers(channelId)) ?? []).map(shapeDmMember);
  }
  const userIds = list.filter((m) => m.memberType !== "bot").map((m) => m.id);
  let presence: Record<string, string> | null = null;
  if (userIds.length) {
    try {
      const raw = (await api.batchGetOnlineStatus(userIds, [])) ?? {};
      presence = {};
      for (const [id, v] of Object.entries(raw))
        presence[id] = typeof v === "string" ? v : String(v?.status ?? "offline");
    } catch {
      presence = null;
    }
  }
  return applyPresence(list, presence, useStore.getState().botOnlineStatuses ?? {});
}

function MemberAvatar({ m, size }: { m: Member; size?: number }) {
  const src = absoluteAvatar(m.avatar, api.baseUrl);
  return (
    <span className="avatar-wrap">
      <span className="avatar" style={size ? { width: size, height: size } : undefined}>
        <AvatarImg
          src={src}
          fallback={m.memberType === "bot" ? <BotGlyph size={size ? Math.round(size / 2) : 16} /> : memberInitial(m)}
        />
      </span>
      <span
        className={`presence-dot presence-${m.status}`}
        data-testid="presence-dot"
        data-status={m.status}
        title={STATUS_TEXT[m.status] ?? "离线"}
      />
    </span>
  );
}

function MemberRow({ m, onMenu }: { m: Member; onMenu?: MemberListProps["onMemberContextMenu"] }) {
  const missing = m.name === MISSING_ACCOUNT;
  return (
    <Button
      kind="row"
      className="member-row as-box"
      data-testid="member-row"
      onClick={() => {
        if (!missing) window.dispatchEvent(new CustomEvent("insert-mention", { detail: { name: m.name, id: m.id } }));
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu?.(m, e);
      }}
    >
      <MemberAvatar m={m} />
      <span
        className="member-name"
        data-testid="member-name"
        style={{ color: getMemberNameColor(m.identityGroupColor, isPresent(m.status)) }}
      >
        {missing ? `${m.id} ${MISSING_ACCOUNT}` : m.name}
      </span>
      {m.memberType === "bot" && <span title="机器人">🤖</span>}
      {m.permissionLevel && LEVEL_MARKS[m.permissionLevel] && (
        <span data-testid="level-mark" title={levelInfo(m.permissionLevel)?.name}>
          {LEVEL_MARKS[m.permissionLevel]}
        </span>
      )}
    </Button>
  );
}

export function MemberList({ onAddMembers, className, onMemberContextMenu, canvasThumb, feedback }: MemberListProps) {
  const open = useStore((s) => s.memberSidebarOpen);
  const channelId = useStore((s) => s.currentChannelId);
  const serverId = useStore((s) => s.currentServerId);
  const dmMode = useStore((s) => s.dmMode);
  const version = useStore((s) => s.membersVersion);
  const stored = useStore((s) => s.members) as Member[];
  // Bots take their presence from the store's one table, live: the presence loop may
  // answer after the members were read.
  const botStatus = useStore((s) => s.botOnlineStatuses);
  const members = useMemo(() => withBotPresence(stored ?? [], botStatus ?? {}), [stored, botStatus]);
  const me = useStore((s) => s.serverUser);
  const dmChannels = useStore((s) => s.dmChannels);
  const [search, setSearch] = useState("");
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    if (!open || !channelId) return;
    if (!dmMode && !serverId) return;
    let live = true;
    setLoaded(false);
    loadMembers(channelId, dmMode)
      .then((list) => live && useStore.getState().setMembers(list))
      .catch((e) => console.warn("[Members] 读取成员失败：", e))
      .finally(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, [open, channelId, serverId, dmMode, version]);

  const grouped = useMemo(() => groupMembers(members ?? [], search), [members, search]);
  if (!open) return null;

  if (dmMode && channelId && !isGroupChannelId(channelId)) {
    const peer = dmPeer(members ?? [], me?.id);
    const friend = dmChannels.find((c) => c.id === channelId);
    return (
      <aside className={`member-col ${className ?? ""}`} data-testid="member-list">
        {canvasThumb}
        {!peer && !friend ? (
          <div className="empty">加载中...</div>
        ) : (
          <div className="profile-card" data-testid="profile-card">
            <div className="sec-block-title">资料卡</div>
            {peer ? (
              <MemberAvatar m={peer} size={64} />
            ) : (
              <span className="avatar avatar-lg">{(friend?.friendName ?? "?").charAt(0).toUpperCase()}</span>
            )}
            <div className="sec-row-label" style={{ marginTop: 8 }}>
              {peer?.name || friend?.friendName || "未知"}
              <span className="chip">{peer?.memberType === "bot" ? "机器人" : "用户"}</span>
            </div>
            <div className="sec-row-desc">{STATUS_TEXT[peer?.status ?? "offline"] ?? "离线"}</div>
            <div className="kv">
              <span className="kv-k">用户 ID</span>
              <span className="kv-v mono">{peer?.id ?? friend?.friendId ?? ""}</span>
              <span className="kv-k">类型</span>
              <span className="kv-v">{peer?.memberType === "bot" ? "AI 机器人" : "普通用户"}</span>
              {peer?.memberType === "bot" && peer.deviceName && (
                <>
                  <span className="kv-k">所在电脑</span>
                  <span className="kv-v">{peer.deviceName}</span>
                </>
              )}
            </div>
          </div>
        )}
      </aside>
    );
  }

  const empty = !grouped.owner && grouped.groups.length === 0;
  return (
    <aside className={`member-col ${className ?? ""}`} data-testid="member-list">
      {canvasThumb}
      <div className="member-head">
        <span>成员列表</span>
        <Button kind="ghost" style={{ padding: "2px 8px" }} title="增加成员" onClick={onAddMembers}>
          ＋
        </Button>
      </div>
      {feedback && (
        <div className={`member-feedback member-feedback-${feedback.kind}`} role="status" data-testid="member-feedback">
          {feedback.text}
        </div>
      )}
      <div className="member-search">
        <input placeholder="搜索成员" value={search} onChange={(e) => setSearch(e.target.value)} />
        {search && (
          <Button kind="plain" title="清除" onClick={() => setSearch("")}>
            ×
          </Button>
        )}
      </div>
      <div className="member-scroll">
        {empty && loaded && <div className="empty">{search ? "未找到匹配的成员" : "还没有成员，请添加成员"}</div>}
        {grouped.owner && <MemberRow m={grouped.owner} onMenu={onMemberContextMenu} />}
        {grouped.groups.map((g) => (
          <div key={g.id || "_none"} data-testid="member-group">
            <div className="member-group-title" style={{ color: g.color }}>
              {g.title}
            </div>
            {g.members.map((m) => (
              <MemberRow key={m.id} m={m} onMenu={onMemberContextMenu} />
            ))}
          </div>
        ))}
      </div>
    </aside>
  );
}
