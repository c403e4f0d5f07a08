// WeCom and official-account rules of the hub section.
export interface WecomAccount {
  accountId: string;
  name: string;
  botId: string;
  secret: string;
  boundBotId: string;
  boundAgentId: string;
}

export interface WecomStatus {
  connected: boolean;
  lifecycle: string;
  lastError: string;
}

// The gateway's channel status: the WeCom accounts under `channelAccounts`, at the top or in `payload`.
interface ChannelStatus {
  channelAccounts?: { wecom?: unknown };
  channelOrder?: unknown;
  payload?: ChannelStatus | null;
}
interface WecomAccountStatus {
  accountId?: string;
  running?: boolean;
  lifecycle?: string;
  healthState?: string;
  lastError?: string;
}

export function readWecomStatus(answer: ChannelStatus | null | undefined): Record<string, WecomStatus> {
  const payload = answer && (answer.channelAccounts || answer.channelOrder) ? answer : (answer?.payload ?? answer);
  const list = payload?.channelAccounts?.wecom;
  const out: Record<string, WecomStatus> = {};
  for (const e of (Array.isArray(list) ? list : []) as (WecomAccountStatus | null | undefined)[]) {
    const id = e?.accountId || "default";
    out[id] = {
      connected: e?.running === true,
      lifecycle: e?.lifecycle || e?.healthState || (e?.running ? "running" : "not-running"),
      lastError: e?.lastError || "",
    };
  }
  return out;
}

export const statusOf = (map: Record<string, WecomStatus>, id: string): WecomStatus =>
  map[id] ?? { connected: false, lifecycle: "unknown", lastError: "" };

export function statusView(s: WecomStatus): { color: "green" | "yellow" | "grey"; label: string } {
  if (s.connected) return { color: "green", label: "已连接" };
  if (s.lifecycle === "recovering" || s.lifecycle === "starting") return { color: "yellow", label: "连接中…" };
  return { color: "grey", label: s.lastError ? "连接失败" : "未连接" };
}

const ACCOUNT_ID = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;

// What the add form asks for: the agent is found from the bound bot afterwards.
export type WecomFields = Omit<WecomAccount, "boundAgentId">;

export function checkWecom(f: WecomFields): string | null {
  if (!f.accountId.trim()) return "请填写账号 ID";
  if (!ACCOUNT_ID.test(f.accountId.trim())) return "账号 ID 只能含字母/数字/下划线/连字符，首字符须字母或数字，最长 64";
  if (!f.name.trim()) return "请填写企业微信名字";
  if (!f.botId.trim() || !f.secret.trim()) return "请填写 Bot ID 和 Secret";
  if (!f.boundBotId) return "请选择要绑定的Ostrel机器人";
  return null;
}

export function upsertAccount(list: WecomAccount[], next: WecomAccount): WecomAccount[] {
  return list.some((a) => a.accountId === next.accountId)
    ? list.map((a) => (a.accountId === next.accountId ? next : a))
    : [...list, next];
}

export function checkMp(f: { name: string; appid: string; appSecret: string; botId: string }): string | null {
  if (!f.name.trim()) return "请填写公众号名字";
  if (!f.appid.trim()) return "请填写 AppID";
  if (!f.appSecret.trim()) return "请填写 AppSecret";
  if (!f.botId) return "请选择要绑定的Ostrel机器人";
  return null;
}
