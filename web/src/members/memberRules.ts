// How a channel's or a conversation's members are shaped, coloured, grouped and ordered.
import { DEFAULT_GROUP_COLOR, type Member } from "../chat/channelMembers";
import type { MenuFeedback } from "../chat/MemberMenu";
import type { ChannelMemberRecord, DmMemberRecord } from "../api/records";

export const MISSING_ACCOUNT = "账号不存在";
export const UNGROUPED_TITLE = "— 未分组 —";
export const LEVEL_MARKS: Record<number, string> = { 5: "👑", 4: "🎖️", 3: "🛡️", 2: "👤", 1: "👁️" };
export const STATUS_TEXT: Record<string, string> = {
  online: "在线",
  busy: "忙碌",
  idle: "离开",
  invisible: "隐身",
  offline: "离线",
};
const STATUS_ORDER: Record<string, number> = { online: 0, busy: 1, idle: 2 };

export const statusRank = (s: string | undefined) => STATUS_ORDER[s ?? ""] ?? 3;
export const isGroupChannelId = (id: string | null | undefined) => String(id ?? "").includes("95");
export const isBotId = (id: string) => /^\d{9}$/.test(id);

const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));

export function shapeChannelMember(m: ChannelMemberRecord | null | undefined): Member {
  const raw = text(m?.name);
  return {
    id: text(m?.member_id),
    name: raw && raw !== "Unknown" ? raw : MISSING_ACCOUNT,
    memberType: m?.member_type || "user",
    status: "online",
    avatar: m?.avatar || undefined,
    permissionLevel: m?.permission_level ?? undefined,
    identityGroupId: m?.identity_group_id ? text(m.identity_group_id) : undefined,
    identityGroupName: m?.identity_group_name || undefined,
    identityGroupColor: m?.identity_group_color || undefined,
    identityGroupSortOrder: typeof m?.identity_group_sort_order === "number" ? m.identity_group_sort_order : undefined,
  };
}

export function shapeDmMember(m: DmMemberRecord | null | undefined): Member {
  const id = text(m?.user_id);
  const bot = m?.member_type === "bot" || isBotId(id);
  return {
    id,
    name: m?.name || m?.username || "未知用户",
    memberType: bot ? "bot" : m?.member_type || "user",
    status: bot ? "online" : "offline",
    avatar: m?.avatar || undefined,
    deviceName: m?.device_name || undefined,
  };
}

// Presence: users from the one batch answer (missing means offline), bots from the store.
export function applyPresence(
  members: Member[],
  users: Record<string, string> | null,
  bots: Record<string, string>,
): Member[] {
  return members.map((m) => {
    if (m.name === MISSING_ACCOUNT) return { ...m, status: "offline" };
    if (m.memberType === "bot") return { ...m, status: bots[m.id] ?? "offline" };
    if (!users) return m;
    return { ...m, status: users[m.id] ?? "offline" };
  });
}

// The store's bot presence over members read earlier; a bot it does not know keeps its own.
export function withBotPresence(members: Member[], bots: Record<string, string>): Member[] {
  let changed = false;
  const out = members.map((m) => {
    if (m.memberType !== "bot" || m.name === MISSING_ACCOUNT || !bots[m.id] || bots[m.id] === m.status) return m;
    changed = true;
    return { ...m, status: bots[m.id] };
  });
  return changed ? out : members;
}

export interface MemberGroup {
  id: string;
  title: string;
  color: string;
  members: Member[];
}

export function groupMembers(all: Member[], search: string): { owner: Member | null; groups: MemberGroup[] } {
  const q = search.trim().toLowerCase();
  const list = q ? all.filter((m) => m.name.toLowerCase().includes(q)) : all;
  const owner = list.find((m) => m.permissionLevel === 5) ?? null;
  const byId = new Map<string, { group: MemberGroup; order: number; first: number }>();
  const ungrouped: Member[] = [];
  list.forEach((m, i) => {
    if (m === owner) return;
    if (!m.identityGroupId) {
      ungrouped.push(m);
      return;
    }
    let entry = byId.get(m.identityGroupId);
    if (!entry) {
      entry = {
        group: {
          id: m.identityGroupId,
          title: m.identityGroupName || m.identityGroupId,
          color: m.identityGroupColor || DEFAULT_GROUP_COLOR,
          members: [],
        },
        order: m.identityGroupSortOrder ?? 999,
        first: i,
      };
      byId.set(m.identityGroupId, entry);
    }
    entry.group.members.push(m);
  });
  const sorted = [...byId.values()].sort((a, b) => a.order - b.order || a.first - b.first).map((e) => e.group);
  if (ungrouped.length) sorted.push({ id: "", title: UNGROUPED_TITLE, color: DEFAULT_GROUP_COLOR, members: ungrouped });
  // Array.prototype.sort is stable: equal statuses keep their order.
  for (const g of sorted) g.members = [...g.members].sort((a, b) => statusRank(a.status) - statusRank(b.status));
  return { owner, groups: sorted };
}

export function memberInitial(m: { name?: string; memberType?: string }): string {
  if (m.memberType === "bot") return "🤖";
  const c = (m.name ?? "").trim().charAt(0);
  return c ? c.toUpperCase() : "?";
}

// The profile card's other party: the first member that is not me, else the first.
export function dmPeer(members: Member[], myId: string | undefined): Member | undefined {
  return members.find((m) => m.id !== myId) ?? members[0];
}

export function absoluteAvatar(path: string | undefined | null, base: string): string | undefined {
  if (!path) return undefined;
  if (/^https?:\/\//i.test(path) || path.startsWith("data:image/")) return path;
  if (/^[a-z][a-z0-9+.-]*:/i.test(path)) return undefined;
  return base.replace(/\/+$/, "") + (path.startsWith("/") ? path : `/${path}`);
}

// Present members: the presence dot is lit for these, and their name takes the group colour.
export const isPresent = (status: string | undefined) => status === "online" || status === "busy" || status === "idle";

export const MEMBER_FEEDBACK_MS = 2500;
export interface FeedbackLine {
  text: string;
  kind: "error" | "success" | "info";
  // The member list is read again after the change.
  reload: boolean;
}

// What the member column says after a member-menu action.
export function memberFeedback(f: MenuFeedback): FeedbackLine {
  switch (f.type) {
    case "noPermission":
      return { text: "您的权限不足！", kind: "error", reload: false };
    case "copied":
      return { text: "成员ID已复制", kind: "success", reload: false };
    case "copyFailed":
      return { text: "复制失败", kind: "error", reload: false };
    case "removedChannel":
      return { text: "已移出频道", kind: "success", reload: true };
    case "removedCommunity":
      return { text: "已移出社团", kind: "success", reload: true };
    case "identityGroupChanged":
      return { text: "身份组已更改", kind: "success", reload: true };
    case "permissionChanged":
      return { text: "权限已更改", kind: "success", reload: true };
    case "profile":
      return { text: "成员资料功能开发中", kind: "info", reload: false };
    case "error":
      return { text: f.message || "操作失败", kind: "error", reload: false };
    case "info":
      return { text: f.message, kind: "info", reload: false };
  }
}

// A changed identity group shows at once when the menu knows the group's colour.
export function withIdentityGroup(
  members: Member[],
  f: Extract<MenuFeedback, { type: "identityGroupChanged" }>,
): Member[] {
  if (!f.identityGroupColor) return members;
  return members.map((m) =>
    m.id === f.memberId
      ? {
          ...m,
          identityGroupId: f.identityGroupId,
          identityGroupName: f.identityGroupName,
          identityGroupColor: f.identityGroupColor,
        }
      : m,
  );
}
