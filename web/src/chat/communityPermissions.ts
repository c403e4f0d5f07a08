// The five permission levels of a community and the rights the page mirrors from them
// (the service enforces them; the page only enables and explains).
export enum PermissionLevel {
  Observer = 1,
  Member = 2,
  ChannelAdmin = 3,
  GuildAdmin = 4,
  Owner = 5,
}

export interface LevelInfo {
  level: number;
  name: string;
  glyph: string;
  summary: string;
  rules: string[];
}

export const LEVELS: LevelInfo[] = [
  {
    level: 5,
    name: "团主",
    glyph: "👑",
    summary: "全部权限，包括解散社团、转让社团",
    rules: [
      "社团唯一最高权限者，必须是用户账户",
      "可解散社团（不可逆，所有数据永久删除）",
      "可转让社团给其他成员（转让后降为社团管理员）",
      "默认加入所有频道，不可退出任何频道",
      "可管理所有成员，包括其他社团管理员",
      "可增删分类和频道",
    ],
  },
  {
    level: 4,
    name: "社团管理员",
    glyph: "🎖️",
    summary: "除解散、转让社团外的其他全部权限",
    rules: [
      "除解散和转让外，拥有全部管理权限",
      "默认加入所有频道，但可退出",
      "可管理权限低于自己的成员",
      "可增删分类和频道",
      "可删除任何人的消息",
      "可将成员权限设置为低于自己的级别",
    ],
  },
  {
    level: 3,
    name: "频道管理员",
    glyph: "🛡️",
    summary: "不能添加和删除频道及分类，但可以管理自己所在频道的成员及信息",
    rules: [
      "可管理自己所在频道的成员",
      "不可增删频道及分类",
      "可删除权限低于自己的成员的消息",
      "可将成员权限设置为低于自己的级别（仅限 2、1）",
      "无法管理社团管理员和团主",
    ],
  },
  {
    level: 2,
    name: "普通成员",
    glyph: "👤",
    summary: "没有管理权限，但能收发信息",
    rules: [
      "可在有权限的频道收发消息",
      "无任何管理权限",
      "添加好友和机器人进社团需经管理员同意",
      "机器人权限固定为此级别，不可更改",
    ],
  },
  {
    level: 1,
    name: "观察员",
    glyph: "👁️",
    summary: "只能看，不能发消息",
    rules: ["仅可查看频道消息，不可发送", "无任何管理权限", "（占位功能，暂不限制发送）"],
  },
];

export const levelInfo = (level: number | null | undefined): LevelInfo | undefined =>
  LEVELS.find((l) => l.level === level);

export const canManageMember = (actor: number, target: number, isSelf: boolean) => isSelf || actor > target;
export const getAssignableLevels = (actor: number) => [5, 4, 3, 2, 1].filter((l) => l < actor);
export const canDissolveOrTransfer = (level: number) => level === 5;
export const canManageChannels = (level: number) => level > 3;
export const canInviteMembers = (level: number) => level >= 2;
export const hasManagementPower = (level: number) => level > 2;
export const canRemoveFromChannel = (actor: number, target: number) => hasManagementPower(actor) && actor > target;
export const canRemoveFromGuild = canRemoveFromChannel;
export const canMute = canRemoveFromChannel;

export function roleToPermissionLevel(role: string | null | undefined): number {
  if (role === "owner") return 5;
  if (role === "admin") return 4;
  return 2;
}

// The user's level in a community as the client merged it.
export function communityLevel(server: { permission_level?: number; role?: string } | null | undefined): number {
  if (!server) return 2;
  if (typeof server.permission_level === "number" && server.permission_level >= 1 && server.permission_level <= 5)
    return server.permission_level;
  return server.role === "owner" ? 5 : 2;
}

// A member's level in the settings dialog: its own, else by role (bots are members).
export function memberLevel(m: { permission_level?: number; role?: string; user_type?: string }): number {
  if (typeof m.permission_level === "number") return m.permission_level;
  if (m.user_type === "bot" || m.role === "bot") return 2;
  return roleToPermissionLevel(m.role);
}

export function operatorLevel(role: string | null | undefined): number {
  return role === "owner" ? 5 : role === "admin" ? 4 : 2;
}

// Levels offered in a picker: below the operator's, the member's current one left out.
export const offeredLevels = (operator: number, current: number) =>
  getAssignableLevels(operator).filter((l) => l !== current);

export const IDENTITY_COLOURS: [string, string][] = [
  ["红色", "#EF4444"],
  ["橙色", "#F97316"],
  ["黄色", "#EAB308"],
  ["绿色", "#22C55E"],
  ["蓝色", "#3B82F6"],
  ["紫色", "#A855F7"],
  ["黑色", "#9CA3AF"],
  ["褐色", "#92400E"],
  ["白色", "#F2F3F5"],
];

// The checks on a new identity group's name, in order; null when it may be created.
export function identityGroupNameProblem(name: string, existing: { name: string }[]): string | null {
  const n = name.trim();
  if (!n) return "请输入身份组名称";
  if (n === "机器人" || n === "未分组") return "该名称为默认身份组，不可使用";
  if (existing.some((g) => g.name === n)) return "身份组名称不可重复";
  return null;
}

const ROLE_ORDER = ["owner", "admin", "member", "bot"];
const STATUS_ORDER = ["online", "busy", "offline"];
const rank = (list: string[], v: string | undefined) => {
  const i = list.indexOf(v ?? "");
  return i === -1 ? list.length : i;
};

// Owner, admin, member, bot, others; then online, busy, offline, others; else as received.
export function sortCommunityMembers<T extends { role?: string; online_status?: string }>(list: T[]): T[] {
  return list
    .map((m, i) => ({ m, i }))
    .sort(
      (a, b) =>
        rank(ROLE_ORDER, a.m.role) - rank(ROLE_ORDER, b.m.role) ||
        rank(STATUS_ORDER, a.m.online_status) - rank(STATUS_ORDER, b.m.online_status) ||
        a.i - b.i,
    )
    .map((x) => x.m);
}

export function memberCounts(list: { user_type?: string; role?: string; online_status?: string }[]) {
  const isBot = (m: { user_type?: string; role?: string }) => m.user_type === "bot" || m.role === "bot";
  return {
    online: list.filter((m) => !isBot(m) && m.online_status === "online").length,
    offline: list.filter(
      (m) => !isBot(m) && m.online_status !== undefined && m.online_status !== null && m.online_status !== "online",
    ).length,
    bots: list.filter(isBot).length,
    total: list.length,
  };
}

export const DATABASE_ERROR_TEXT =
  "服务端数据库异常，请联系后端开发者检查 community_members 表的 joined_at 列以及 user_bot 表的 online_status 列是否存在";
export const membersLoadError = (text: string) => (text.includes("Database error") ? DATABASE_ERROR_TEXT : text);
