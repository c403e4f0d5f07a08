// Texts and the grant order of the system-permission section.
import type { ConfirmRequest } from "../../widgets/confirm";

export const SCOPES = [
  { id: "apt", label: "安装 / 卸载软件包", desc: "apt、apt-get、dpkg" },
  { id: "systemctl", label: "系统服务管理", desc: "systemctl 启停服务" },
  { id: "nmcli", label: "网络配置", desc: "nmcli、networksetup" },
  { id: "fs", label: "文件系统操作", desc: "系统目录 mkdir / chown / chmod / cp / mv" },
  { id: "all", label: "其他所有管理员命令", desc: "高级选项：机器人可执行任意 sudo 命令" },
];
export const DEFAULT_SCOPES = ["apt", "systemctl", "nmcli", "fs"];
export const DURATIONS = [
  { id: "hour1", label: "1 小时" },
  { id: "day1", label: "1 天" },
  { id: "week1", label: "1 星期" },
  { id: "month1", label: "1 个月" },
  { id: "forever", label: "不过期" },
];

const pad = (n: number) => String(n).padStart(2, "0");

// The administrator grant as the native side reports it, and one line of its command log.
export interface SyspermStatus {
  platform?: string;
  username?: string;
  granted?: boolean;
  scopes?: unknown;
  expires_at?: number | null;
  installed?: boolean;
  can_prompt?: boolean;
  prompt_blocked_reason?: string;
  message?: string;
}
export interface SyspermAuditEntry {
  time?: string;
  kind?: string;
  command?: string;
}

export function formatTs(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "—";
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function remainingText(seconds: number | null | undefined, nowMs: number = Date.now()): string {
  if (seconds === null || seconds === undefined) return "永久有效";
  const left = Math.floor(seconds - nowMs / 1000);
  if (left <= 0) return "已到期";
  const d = Math.floor(left / 86400);
  const h = Math.floor((left % 86400) / 3600);
  const m = Math.floor((left % 3600) / 60);
  if (d >= 1) return `剩 ${d} 天 ${h} 小时`;
  if (h >= 1) return `剩 ${h} 小时 ${m} 分`;
  return `剩 ${m} 分钟`;
}

export const platformLabel = (p: string | undefined) =>
  ({ linux: "Linux", macos: "macOS", windows: "Windows" })[p ?? ""] ?? "不支持";

export const FOREVER_CONFIRM = {
  title: "选择「不过期」",
  message: "永久授权后，机器人将长期拥有该权限，直到你手动撤销。确定继续吗？",
  confirmText: "确定",
};
export const ALL_CONFIRM = {
  title: "高风险授权",
  message:
    "你勾选了「其他所有管理员命令」。这意味着机器人可以执行任意 sudo 命令，一旦被误用或被提示词注入，可能危及整台电脑。仍要继续吗？",
  confirmText: "我了解风险，继续",
  danger: true,
};

// Both confirmations, the duration's first; the grant only when every one was accepted.
export async function confirmGrant(
  scopes: string[],
  duration: string,
  confirm: (r: ConfirmRequest) => Promise<boolean>,
): Promise<boolean> {
  if (duration === "forever" && !(await confirm(FOREVER_CONFIRM))) return false;
  if (scopes.includes("all") && !(await confirm(ALL_CONFIRM))) return false;
  return true;
}

export function grantFailureText(error: string): string {
  if (error.includes("SYSPERM_CANCELLED")) return "已取消授权";
  if (error.includes("SYSPERM_NO_AGENT"))
    return "无法弹出系统密码框：Ostrel是从终端或 SSH 启动的，没有图形会话。请退出后从桌面图标重新打开。";
  if (error.includes("取消")) return "已取消授权";
  return `授权失败：${error}`;
}
