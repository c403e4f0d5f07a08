// The channel settings' members tab: counts, a search, and the members grouped by owner
// and identity group, each with its context menu.
import { api } from "../api/client";
import { toast } from "../widgets/toast";
import { levelInfo } from "./communityPermissions";
import { MemberContextMenu, type MenuMember } from "./MemberMenu";
import { safeUrl } from "./MessageContent";
import { groupChannelMembers, type Member } from "./channelMembers";
import { AvatarImg } from "../widgets/AvatarImg";

function ChannelMemberRow({
  member: m,
  inOwner,
  onMenu,
}: {
  member: Member;
  inOwner: boolean;
  onMenu(x: number, y: number, member: MenuMember): void;
}) {
  return (
    <div
      className="member-row"
      data-testid="channel-member"
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(e.clientX, e.clientY, {
          id: m.id,
          name: m.name,
          memberType: m.memberType,
          permissionLevel: m.permissionLevel,
          identityGroupId: m.identityGroupId,
        });
      }}
    >
      <span className="member-avatar">
        <AvatarImg
          src={m.avatar ? safeUrl(m.avatar, api.baseUrl) : null}
          fallback={m.memberType === "bot" ? "🤖" : m.name[0]?.toUpperCase()}
        />
      </span>
      <span className={`status-dot${m.status === "online" ? " online" : ""}`} />
      <span className="member-name" style={{ color: m.identityGroupColor || "var(--text-muted)" }}>
        {m.name}
      </span>
      {m.memberType === "bot" && <span className="member-bot">🤖</span>}
      {!inOwner && (
        <span title={levelInfo(m.permissionLevel ?? 2)?.name}>{levelInfo(m.permissionLevel ?? 2)?.glyph}</span>
      )}
      <span className="member-id">{m.id}</span>
    </div>
  );
}

export type MemberMenuAt = { x: number; y: number; member: MenuMember };

export function ChannelMembersPane({
  members,
  search,
  onSearch,
  onMenu,
}: {
  members: Member[];
  search: string;
  onSearch(v: string): void;
  onMenu(at: MemberMenuAt): void;
}) {
  const shown = members.filter((m) => m.name.toLowerCase().includes(search.toLowerCase()));
  const { owners, groups, ungrouped } = groupChannelMembers(shown);
  const online = members.filter((m) => m.status === "online").length;
  const open = (x: number, y: number, member: MenuMember) => onMenu({ x, y, member });
  const row = (m: Member, inOwner = false) => (
    <ChannelMemberRow key={m.id} member={m} inOwner={inOwner} onMenu={open} />
  );
  return (
    <>
      <div className="member-counts muted">
        {online} 在线 · {members.length - online} 离线 · 共 {members.length} 名
      </div>
      <input className="field" placeholder="搜索成员" value={search} onChange={(e) => onSearch(e.target.value)} />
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
  );
}

// A member's menu; `onChanged` runs after an action changed who is in the channel or
// their standing.
export function ChannelMemberMenu({
  at,
  onClose,
  onChanged,
}: {
  at: MemberMenuAt;
  onClose(): void;
  onChanged(): void;
}) {
  return (
    <MemberContextMenu
      x={at.x}
      y={at.y}
      member={at.member}
      onClose={onClose}
      onFeedback={(f) => {
        if (f.type === "removedChannel" || f.type === "identityGroupChanged" || f.type === "permissionChanged")
          onChanged();
        else if (f.type === "noPermission") toast("权限不足", "info");
        else if (f.type === "error" || f.type === "info") toast(f.message, f.type);
        else if (f.type === "copied") toast("已复制", "success");
      }}
    />
  );
}
