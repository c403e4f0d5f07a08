// A member of a channel or a conversation, as the settings dialog and the member column
// show them, and the settings dialog's grouping.
import type { ChannelMemberRecord } from "../api/records";

// The colour of a group with none of its own, and of the ungrouped: the theme's, never stored.
export const DEFAULT_GROUP_COLOR = "var(--text-muted)";

export interface Member {
  id: string;
  name: string;
  memberType: string;
  status: string;
  avatar?: string;
  permissionLevel?: number;
  identityGroupId?: string;
  identityGroupName?: string;
  identityGroupColor?: string;
  identityGroupSortOrder?: number;
  deviceName?: string;
}

export function channelMember(m: ChannelMemberRecord): Member {
  return {
    id: String(m.member_id ?? m.user_id ?? ""),
    name: m.name && m.name !== "Unknown" ? m.name : m.username || "未知",
    memberType: (m.member_type ?? m.user_type) === "bot" ? "bot" : "user",
    status: m.online_status || "offline",
    avatar: m.avatar ?? undefined,
    permissionLevel: m.permission_level ?? undefined,
    identityGroupId: m.identity_group_id ?? undefined,
    identityGroupName: m.identity_group_name ?? undefined,
    identityGroupColor: m.identity_group_color ?? undefined,
    identityGroupSortOrder: m.identity_group_sort_order ?? undefined,
  };
}

const STATUS = ["online", "busy", "offline"];
const statusRank = (s: string) => (STATUS.indexOf(s) === -1 ? 2 : STATUS.indexOf(s));

// Owners first; then identity groups by their sort order (999 when missing), members
// online, busy, offline; those without a group last.
export function groupChannelMembers(list: Member[]) {
  const owners = list.filter((m) => m.permissionLevel === 5);
  const rest = list.filter((m) => m.permissionLevel !== 5);
  const byGroup = new Map<string, Member[]>();
  for (const m of rest.filter((m) => m.identityGroupId))
    byGroup.set(m.identityGroupId!, [...(byGroup.get(m.identityGroupId!) ?? []), m]);
  const order = (ms: Member[]) => Math.min(...ms.map((m) => m.identityGroupSortOrder ?? 999));
  const groups = [...byGroup.entries()]
    .sort((a, b) => order(a[1]) - order(b[1]))
    .map(([id, ms]) => ({
      id,
      name: ms[0].identityGroupName || id,
      color: ms[0].identityGroupColor || DEFAULT_GROUP_COLOR,
      members: [...ms].sort((a, b) => statusRank(a.status) - statusRank(b.status)),
    }));
  const ungrouped = rest.filter((m) => !m.identityGroupId).sort((a, b) => statusRank(a.status) - statusRank(b.status));
  return { owners, groups, ungrouped };
}
