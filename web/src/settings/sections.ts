// The settings dialog's navigation, in order; "troubleshoot" opens only by id.
export const SECTIONS = [
  { id: "profile", label: "个人资料" },
  { id: "account", label: "账号设备" },
  { id: "bots", label: "我的机器人" },
  { id: "friends", label: "我的好友" },
  { id: "support", label: "客服团队" },
  { id: "velmorahub", label: "Velmora中枢" },
  { id: "version", label: "版本升级" },
  { id: "modelconfig", label: "模型配置" },
  { id: "voice", label: "语音交互" },
  { id: "sysperm", label: "系统权限" },
  { id: "chromebridge", label: "浏览器控件" },
  { id: "identity", label: "身份" },
  { id: "appearance", label: "外观" },
  { id: "advanced", label: "高级" },
] as const;

export type SectionId = (typeof SECTIONS)[number]["id"] | "troubleshoot";

export const sectionLabel = (id: string): string | undefined =>
  id === "troubleshoot" ? "异常处理" : SECTIONS.find((s) => s.id === id)?.label;

export function statusDotColor(status: string | undefined): string {
  if (status === "online") return "var(--status-online)";
  if (status === "busy") return "var(--status-busy)";
  if (status === "idle") return "var(--status-idle)";
  return "var(--status-offline)";
}

export function avatarView(
  user: { username?: string; avatar?: string } | null,
  base: string,
): { src?: string; letter: string } {
  const avatar = typeof user?.avatar === "string" ? user.avatar.trim() : "";
  const letter = (user?.username?.trim()?.[0] ?? "U").toUpperCase();
  if (!avatar) return { letter };
  if (/^(https?:|data:|blob:)/i.test(avatar)) return { src: avatar, letter };
  return { src: base.replace(/\/+$/, "") + (avatar.startsWith("/") ? avatar : "/" + avatar), letter };
}
