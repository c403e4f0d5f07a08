// Input rules and shapes of the account section: codes, contacts, sessions and their icons.
import type { LoginSession, UserContact } from "../../api/records";
import { PAGE_LOCALE } from "../../lib/locale";

type MaybeSession = LoginSession | null | undefined;

export const CODE_LENGTH = 6;
export const COUNTDOWN_S = 60;

export const codeDigits = (v: string) => v.replace(/\D/g, "").slice(0, CODE_LENGTH);
export const isFullCode = (v: string) => new RegExp(`^\\d{${CODE_LENGTH}}$`).test(v);

export function canSendBindCode(kind: "phone" | "email", value: string, countdown: number): boolean {
  if (countdown > 0) return false;
  return kind === "phone" ? value.length === 11 : value.includes("@");
}

export const canSubmitBind = (value: string, code: string) => value.length > 0 && isFullCode(code);

export function canChangePassword(
  mode: "code" | "old_password",
  proof: string,
  next: string,
  confirm: string,
): boolean {
  const hasProof = mode === "code" ? isFullCode(proof) : proof.length > 0;
  return hasProof && next.length > 0 && next === confirm;
}

export type OsIconKind = "desktop" | "linux" | "phone" | "device";

export function osIcon(system: string | null | undefined): OsIconKind {
  const s = String(system ?? "").toLowerCase();
  if (s.includes("windows") || s.includes("win") || s.includes("mac") || s.includes("darwin")) return "desktop";
  if (s.includes("linux") || s.includes("ubuntu") || s.includes("debian")) return "linux";
  if (s.includes("android") || s.includes("ios") || s.includes("iphone")) return "phone";
  return "device";
}

export const OS_GLYPH: Record<OsIconKind, string> = { desktop: "🖥️", linux: "🐧", phone: "📱", device: "💻" };

export const sessionName = (s: MaybeSession) => s?.device_name || s?.device || "未知设备";
export const sessionSubline = (s: MaybeSession) =>
  [s?.brand, s?.model].filter(Boolean).join(" · ") || s?.os || "未知系统";
export const isCurrentSession = (s: MaybeSession, machineHash: string | undefined) =>
  Boolean(s?.is_current) || (Boolean(machineHash) && s?.machine_hash === machineHash);
export const sessionIconText = (s: MaybeSession) => s?.os || s?.device || "";

export function passwordCodeTarget(
  contact: UserContact | null | undefined,
): { method: "phone" | "email"; label: string } | null {
  if (contact?.has_phone) return { method: "phone", label: contact.phone || "绑定手机" };
  if (contact?.has_email) return { method: "email", label: contact.email || "绑定邮箱" };
  return null;
}

export function localTime(t: string | number | null | undefined): string {
  if (t === null || t === undefined || t === "") return "-";
  const d = new Date(typeof t === "number" && t < 1e12 ? t * 1000 : t);
  return Number.isNaN(d.getTime()) ? String(t) : d.toLocaleString(PAGE_LOCALE);
}

// The service logs actions as codes; the known ones read as what happened, any other as it came.
const SECURITY_ACTIONS: Record<string, string> = {
  login: "登录",
  login_new_device: "新设备登录",
  register: "注册账号",
  bind_phone: "绑定手机",
  bind_email: "绑定邮箱",
  change_password: "修改密码",
  reset_password: "重置密码",
  logout: "退出登录",
};
export const securityActionText = (action: unknown) => {
  const code = String(action ?? "").trim();
  return SECURITY_ACTIONS[code] ?? code;
};
