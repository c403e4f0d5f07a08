// The known webmail services and how a mail host is matched to one: which kind of
// secret a mail client needs there.
export interface WebmailPreset {
  host: string;
  label: string;
  loginUrl: string;
  kind: "authcode" | "password";
  secretHint: string;
}

export const webmailPresets: WebmailPreset[] = [
  {
    host: "mail.qq.com",
    label: "QQ 邮箱",
    loginUrl: "https://mail.qq.com/",
    kind: "authcode",
    secretHint: "客户端授权码（网页版「设置 → 账户 → POP3/SMTP/IMAP 服务」里生成的一串字母数字）",
  },
  {
    host: "mail.163.com",
    label: "网易邮箱（163）",
    loginUrl: "https://mail.163.com/",
    kind: "authcode",
    secretHint: "客户端授权码（网页版「设置 → POP3/SMTP/IMAP 服务」开启后生成）",
  },
  {
    host: "mail.126.com",
    label: "网易邮箱（126）",
    loginUrl: "https://mail.126.com/",
    kind: "authcode",
    secretHint: "客户端授权码（与 163 同体系，在同一处设置里生成）",
  },
  {
    host: "mail.yeah.net",
    label: "网易 Yeah 邮箱",
    loginUrl: "https://mail.yeah.net/",
    kind: "authcode",
    secretHint: "客户端授权码（网易邮箱设置里生成，与 163/126 同源）",
  },
  {
    host: "mail.sina.com.cn",
    label: "新浪邮箱",
    loginUrl: "https://mail.sina.com.cn/",
    kind: "authcode",
    secretHint: "客户端授权码（新浪邮箱「设置 → 客户端收信」里生成的一串）",
  },
  {
    host: "qiye.aliyun.com",
    label: "阿里邮箱",
    loginUrl: "https://qiye.aliyun.com/",
    kind: "authcode",
    secretHint: "客户端授权码（阿里邮箱「设置 → 账户」里开启并生成）",
  },
  {
    host: "mail.google.com",
    label: "Gmail",
    loginUrl: "https://mail.google.com/",
    kind: "password",
    secretHint: "应用专用密码（先开两步验证，再在「Google 账号 → 安全 → 应用专用密码」生成，16 位）",
  },
  {
    host: "outlook.live.com",
    label: "Outlook（Microsoft 账户）",
    loginUrl: "https://outlook.live.com/",
    kind: "password",
    secretHint: "应用密码（Microsoft 账户「安全 → 高级安全选项 → 应用密码」生成）",
  },
  {
    host: "outlook.office.com",
    label: "Outlook 网页版（新版）",
    loginUrl: "https://outlook.office.com/",
    kind: "password",
    secretHint: "应用密码（同 Microsoft 账户，在「安全 → 应用密码」生成）",
  },
  {
    host: "outlook.office365.com",
    label: "Outlook 网页版（office365 别名）",
    loginUrl: "https://outlook.office365.com/",
    kind: "password",
    secretHint: "应用密码（在 Microsoft 账户安全设置里生成）",
  },
];

export function normalizeWebmailHost(value: unknown): string {
  if (typeof value !== "string") return "";
  let s = value.trim().toLowerCase();
  if (!s) return "";
  const scheme = s.indexOf("://");
  if (scheme >= 0) s = s.slice(scheme + 3);
  if (s.startsWith("//")) s = s.slice(2);
  const at = s.lastIndexOf("@");
  if (at >= 0) s = s.slice(at + 1);
  for (const cut of ["/", "?", "#"]) {
    const i = s.indexOf(cut);
    if (i >= 0) s = s.slice(0, i);
  }
  return s.replace(/:\d+$/, "").replace(/\.+$/, "");
}

export function matchWebmail(value: unknown): WebmailPreset | null {
  const host = normalizeWebmailHost(value);
  if (!host) return null;
  const exact = webmailPresets.find((p) => p.host === host);
  if (exact) return exact;
  let best: WebmailPreset | null = null;
  for (const p of webmailPresets) {
    if (host.endsWith(`.${p.host}`) && (!best || p.host.length > best.host.length)) best = p;
  }
  return best;
}

export const secretKindFor = (value: unknown): "authcode" | "password" | null => matchWebmail(value)?.kind ?? null;
