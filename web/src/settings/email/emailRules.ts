// Mail providers, list rows and the form's checks of the e-mail block.
import { matchWebmail, secretKindFor } from "../../email/webmail";
import { PAGE_LOCALE } from "../../lib/locale";

export { SECRET_MASK } from "../mask";

export interface MailProvider {
  id: string;
  label: string;
  short: string;
  siteHost: string;
  imapHost: string;
  smtpHost: string;
  imapPort: number;
  smtpPort: number;
  credential: "authcode" | "password" | "oauth";
}

export const mailProviders: MailProvider[] = [
  {
    id: "qq",
    label: "QQ 邮箱",
    short: "QQ",
    siteHost: "mail.qq.com",
    imapHost: "imap.qq.com",
    smtpHost: "smtp.qq.com",
    imapPort: 993,
    smtpPort: 465,
    credential: "authcode",
  },
  {
    id: "163",
    label: "163 邮箱",
    short: "163",
    siteHost: "mail.163.com",
    imapHost: "imap.163.com",
    smtpHost: "smtp.163.com",
    imapPort: 993,
    smtpPort: 465,
    credential: "authcode",
  },
  {
    id: "126",
    label: "126 邮箱",
    short: "126",
    siteHost: "mail.126.com",
    imapHost: "imap.126.com",
    smtpHost: "smtp.126.com",
    imapPort: 993,
    smtpPort: 465,
    credential: "authcode",
  },
  {
    id: "sina",
    label: "新浪邮箱",
    short: "新浪",
    siteHost: "mail.sina.com.cn",
    imapHost: "imap.sina.com",
    smtpHost: "smtp.sina.com",
    imapPort: 993,
    smtpPort: 465,
    credential: "authcode",
  },
  {
    id: "aliyun",
    label: "阿里邮箱",
    short: "阿里",
    siteHost: "qiye.aliyun.com",
    imapHost: "imap.qiye.aliyun.com",
    smtpHost: "smtp.qiye.aliyun.com",
    imapPort: 993,
    smtpPort: 465,
    credential: "authcode",
  },
  {
    id: "gmail",
    label: "Gmail",
    short: "Gmail",
    siteHost: "mail.google.com",
    imapHost: "imap.gmail.com",
    smtpHost: "smtp.gmail.com",
    imapPort: 993,
    smtpPort: 587,
    credential: "password",
  },
  {
    id: "outlook",
    label: "Outlook / Hotmail",
    short: "Outlook",
    siteHost: "outlook.office365.com",
    imapHost: "outlook.office365.com",
    smtpHost: "smtp.office365.com",
    imapPort: 993,
    smtpPort: 587,
    credential: "oauth",
  },
  {
    id: "custom",
    label: "自定义 IMAP",
    short: "自定义",
    siteHost: "",
    imapHost: "",
    smtpHost: "",
    imapPort: 993,
    smtpPort: 465,
    credential: "password",
  },
];

export const KIND_LABEL: Record<string, string> = { authcode: "授权码", password: "应用专用密码", oauth: "OAuth" };

export const providerById = (id: string) => mailProviders.find((p) => p.id === id);

export const loginUrlFor = (value: unknown) => matchWebmail(value)?.loginUrl;

export function noticeKindOf(p: MailProvider | undefined): "authcode" | "oauth" | "none" {
  if (!p?.siteHost) return "none";
  const k = secretKindFor(p.siteHost);
  return k === "authcode" ? "authcode" : k === "password" ? "oauth" : "none";
}

export interface EmailAccountRow {
  id: string;
  alias: string;
  address: string;
  provider: string;
  username: string;
  authKind: string;
  imapHost: string;
  imapPort: number;
  smtpHost: string;
  smtpPort: number;
  hasSecret: boolean;
  secretSavedAt: number | null;
  imapStatus: string | null;
  smtpStatus: string | null;
  lastSyncAt: number | null;
}

// An email account as the native side lists it.
export interface EmailAccountRecord {
  alias?: unknown;
  address?: unknown;
  provider?: unknown;
  username?: unknown;
  imap_host?: unknown;
  imap_port?: unknown;
  smtp_host?: unknown;
  smtp_port?: unknown;
  has_secret?: unknown;
  last_error?: unknown;
}

export function fromBackend(e: EmailAccountRecord | null | undefined): EmailAccountRow {
  return {
    id: String(e?.alias ?? ""),
    alias: String(e?.alias ?? ""),
    address: String(e?.address ?? ""),
    provider: String(e?.provider ?? ""),
    username: String(e?.username ?? ""),
    authKind: providerById(String(e?.provider ?? ""))?.credential ?? "password",
    imapHost: String(e?.imap_host ?? ""),
    imapPort: Number(e?.imap_port) || 0,
    smtpHost: String(e?.smtp_host ?? ""),
    smtpPort: Number(e?.smtp_port) || 0,
    hasSecret: Boolean(e?.has_secret),
    secretSavedAt: null,
    imapStatus: e?.last_error ? "auth_failed" : null,
    smtpStatus: null,
    lastSyncAt: null,
  };
}

export function humanizeAgo(ms: number | null | undefined, now: number = Date.now()): string {
  if (ms === null || ms === undefined) return "—";
  const s = Math.max(0, Math.floor((now - ms) / 1000));
  if (s < 60) return `${s} 秒前`;
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  if (s < 30 * 86400) return `${Math.floor(s / 86400)} 天前`;
  return new Date(ms).toLocaleDateString(PAGE_LOCALE);
}

export const humanizeSavedAt = (ms: number | null | undefined) =>
  ms === null || ms === undefined ? "保存时间未知" : humanizeAgo(ms);

export interface EmailForm {
  address: string;
  alias: string;
  provider: string;
  username: string;
  secret: string;
  saveSecret: boolean;
  imapHost: string;
  imapPort: string;
  smtpHost: string;
  smtpPort: string;
}

const ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const ALIAS = /^[a-z0-9][a-z0-9_]{0,63}$/;
const port = (t: string) => /^\s*\d+\s*$/.test(t) && Number(t) > 0;

export function existingSecretFor(
  form: EmailForm,
  editing: EmailAccountRow | null,
  rows: EmailAccountRow[],
): EmailAccountRow | null {
  if (editing?.hasSecret) return editing;
  const a = form.address.trim().toLowerCase();
  return rows.find((r) => r.hasSecret && r.address.trim().toLowerCase() === a) ?? null;
}

// The first problem, in the order the user is told; or the save input.
export function checkEmailForm(
  form: EmailForm,
  existing: EmailAccountRow | null,
): { error: string } | { input: Record<string, unknown> } {
  const address = form.address.trim();
  if (!address) return { error: "请填写邮箱地址" };
  if (!ADDRESS.test(address)) return { error: "邮箱地址格式不对（形如 12345678@qq.com）" };
  const alias = form.alias.trim();
  if (!alias) return { error: "请填写别名（本地标识，用于区分多个邮箱）" };
  if (!ALIAS.test(alias)) return { error: "别名只能含小写字母/数字/下划线，首字符须字母或数字，最长 64" };
  if (form.provider === "custom") {
    if (!form.imapHost.trim() || !form.smtpHost.trim())
      return { error: "自定义 IMAP 需要在「高级设置」里填 IMAP 与 SMTP 主机" };
    if (!port(form.imapPort) || !port(form.smtpPort)) return { error: "IMAP / SMTP 端口要填数字" };
  }
  const secret = form.secret.trim();
  if (!secret && !existing) return { error: "请填写授权码（钥匙串里已有这条记录时可以留空）" };
  const input: Record<string, unknown> = {
    address,
    alias,
    provider: form.provider,
    username: form.username.trim() || address,
    imap_host: form.imapHost.trim(),
    imap_port: Number(form.imapPort) || 0,
    smtp_host: form.smtpHost.trim(),
    smtp_port: Number(form.smtpPort) || 0,
    save_secret: form.saveSecret,
  };
  if (secret) input.secret = secret;
  return { input };
}

export function keyringLabel(p: MailProvider | undefined, id: string): string {
  const name = p?.label ?? id;
  return p?.credential === "oauth" ? `${name}（OAuth）` : `${name}${KIND_LABEL[p?.credential ?? "password"]}`;
}
