// What the monitor panes share: the client of the monitor commands, state names and
// colours, the fixed texts, the display texts of a monitor, and the dialog's store.
import { create } from "zustand";
import { invoke } from "../shell/shell";

// A monitor as the native side keeps it; every field is checked before it is shown.
export interface MonitorSpec {
  url?: string;
  command?: string;
  expect_status?: number | number[];
  expect_exit?: number;
  expect_body?: unknown;
  expect_stdout?: unknown;
  threshold?: number;
  warn_threshold?: number | null;
  op?: string;
  unit?: string;
}
export interface MonitorRecord {
  id: string;
  name: string;
  kind?: string;
  state: string;
  spec?: MonitorSpec;
  interval_secs?: number;
  consecutive_bad?: number;
  rule?: { consecutive_bad?: number };
  notify?: { mode?: string; dm_id?: string; quiet?: string };
  last_check_at?: string;
}
export interface MonitorCheck {
  id?: number | string;
  ts?: string;
  state: string;
  summary?: unknown;
  evidence?: string;
  metrics?: { value?: unknown; unit?: string; status?: unknown; exit?: unknown };
}
// A row of the monitor list, and the detail of one monitor.
export interface MonitorRow {
  monitor?: MonitorRecord;
  last_check?: MonitorCheck | null;
}
// What the list command answers: the rows, the count per state and the unread notes.
export interface MonitorList {
  monitors?: MonitorRow[];
  counts?: Record<string, number>;
  unread?: number;
}
export interface MonitorDetail extends MonitorRow {
  buckets?: unknown;
  checks?: unknown;
  consecutive_bad?: number;
  last_duration_ms?: unknown;
  notify_error?: string;
}
// One notice a monitor left when its state changed.
export interface MonitorNote {
  id: number | string;
  monitor_id: string;
  monitor_name?: string;
  state: string;
  summary?: string;
  created_at?: string;
  read_at?: string | null;
  send_error?: string | null;
}
type MaybeMonitor = MonitorRecord | Partial<MonitorRecord> | null | undefined;

export const monitorApi = {
  list: (filter = "all") => invoke("monitor_list", { filter }) as Promise<MonitorList>,
  get: (id: string) => invoke("monitor_get", { id }),
  pause: (id: string) => invoke("monitor_pause", { id }),
  resume: (id: string) => invoke("monitor_resume", { id }),
  remove: (id: string) => invoke("monitor_delete", { id }),
  mute: (id: string, hours = 8) => invoke("monitor_mute", { id, hours }),
  notifications: (limit = 50) => invoke("monitor_notifications", { limit }),
  unreadCount: () => invoke("monitor_notifications_unread"),
  markAllRead: () => invoke("monitor_notifications_read_all"),
};

// Each state's colour, the edge of its pill and the wash inside it: named in the theme.
const state = (name: string, key: string) => ({
  name,
  color: `var(--state-${key})`,
  border: `var(--state-${key}-a40)`,
  wash: `var(--state-${key}-a09)`,
});
export const STATES: Record<string, { name: string; color: string; border: string; wash: string }> = {
  ok: state("正常", "ok"),
  warn: state("注意", "warn"),
  bad: state("异常", "bad"),
  unknown: state("未知", "unknown"),
  paused: state("已停用", "paused"),
};
export const EMPTY_BUCKET = "var(--state-empty)";
export const stateName = (s: string | null | undefined) => (s && STATES[s] ? STATES[s].name : (s ?? ""));
export const stateColor = (s: string | null | undefined) => (s && STATES[s] ? STATES[s].color : STATES.unknown.color);

export const TEXTS = {
  empty: "还没有监控。跟机器人说一句：帮我监控 XXX，每 10 分钟看一次。",
  ruleHint: "监控由机器人创建；要改判定规则，直接跟机器人说",
  refreshFailed: "刷新失败，10 秒后重试",
  notifyHint: "要改通知方式，跟机器人说：把订单系统的告警发到私聊",
};
export const FILTERS = [
  { id: "all", label: "全部" },
  { id: "bad", label: "只看异常" },
  { id: "unknown", label: "只看未知" },
  { id: "paused", label: "只看已停用" },
];
export const NOTIFY_MODES: Record<string, string> = {
  ui: "只进界面（标题栏角标）",
  dm: "只发私聊",
  both: "界面 + 私聊",
};

export const badCount = (counts: { bad?: unknown } | null | undefined) =>
  typeof counts?.bad === "number" ? counts.bad : 0;
export const filterRows = (rows: MonitorRow[], filter: string) =>
  filter === "all" ? rows : rows.filter((r) => r?.monitor?.state === filter);
export const valueText = (v: unknown) => (v === null || v === undefined ? "—" : String(v));

const spec = (m: MaybeMonitor): MonitorSpec => (m?.spec && typeof m.spec === "object" ? m.spec : {});

export function ruleText(m: MaybeMonitor): string {
  const s = spec(m);
  if (m?.kind === "http") {
    const e = s.expect_status ?? 200;
    return `HTTP ${Array.isArray(e) ? e.join("/") : e}`;
  }
  if (m?.kind === "shell") return `期望 exit ${typeof s.expect_exit === "number" ? s.expect_exit : 0}`;
  if (m?.kind === "metric") {
    const unit = s.unit ?? "";
    const base = `${s.threshold}${unit} ${s.op ?? ">="}`;
    return s.warn_threshold !== undefined && s.warn_threshold !== null
      ? `${base}（接近 ${s.warn_threshold}${unit} 先注意）`
      : base;
  }
  return "";
}

export function targetText(m: MaybeMonitor): string {
  const s = spec(m);
  if (m?.kind === "http") return s.url || "（未设置 url）";
  if (m?.kind === "shell" || m?.kind === "metric") return s.command ? `$ ${s.command}` : "（未设置命令）";
  return "";
}

export function intervalLabel(seconds: unknown): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "";
  const n = Math.round(seconds);
  if (n <= 0) return "";
  if (n < 60) return `${n} 秒`;
  if (n % 86400 === 0) return `${n / 86400} 天`;
  if (n < 3600) return `${Math.round(n / 60)} 分钟`;
  if (n % 3600 === 0) return `${n / 3600} 小时`;
  return `${Math.round(n / 60)} 分钟`;
}

export function mainNumber(row: MonitorRow | null | undefined): { value: string; unit: string } {
  const lc = row?.last_check;
  if (!lc) return { value: "—", unit: "" };
  const m: NonNullable<MonitorCheck["metrics"]> = lc.metrics ?? {};
  const kind = row?.monitor?.kind;
  if (kind === "metric" && typeof m.value === "number") return { value: String(m.value), unit: m.unit ?? "" };
  if (kind === "http" && typeof m.status === "number") return { value: String(m.status), unit: "HTTP" };
  if (kind === "shell" && typeof m.exit === "number") return { value: String(m.exit), unit: "exit" };
  return { value: "—", unit: lc.state === "unknown" ? "没跑成" : "" };
}

const two = (n: number) => String(n).padStart(2, "0");
export function clockText(t: string | null | undefined): string {
  if (!t) return "—";
  const d = new Date(Date.parse(t));
  if (Number.isNaN(d.getTime())) return t.slice(11, 16) || t;
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}
export function stampText(t: string | null | undefined): string {
  if (!t) return "—";
  const d = new Date(Date.parse(t));
  if (Number.isNaN(d.getTime())) return t;
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}
export const lastCheckText = (row: MonitorRow | null | undefined) =>
  clockText(row?.last_check?.ts || row?.monitor?.last_check_at || "");
export const isPaused = (m: MaybeMonitor) => m?.state === "paused";

export function ruleLines(m: MaybeMonitor): { k: string; v: string }[] {
  const s = spec(m);
  const out: { k: string; v: string }[] = [];
  if (m?.kind === "metric") {
    const unit = s.unit ?? "";
    out.push({ k: "指标", v: targetText(m) }, { k: "条件", v: `${s.threshold}${unit} ${s.op ?? ">="}` });
    if (s.warn_threshold !== undefined && s.warn_threshold !== null)
      out.push({ k: "提醒（注意）", v: `接近 ${s.warn_threshold}${unit}` });
  } else if (m?.kind === "http") {
    out.push({ k: "目标", v: targetText(m) }, { k: "期望状态", v: String(s.expect_status ?? 200) });
    if (typeof s.expect_body === "string" && s.expect_body) out.push({ k: "响应需包含", v: s.expect_body });
  } else {
    out.push({ k: "检查命令", v: targetText(m) }, { k: "期望退出码", v: String(s.expect_exit ?? 0) });
    if (typeof s.expect_stdout === "string" && s.expect_stdout) out.push({ k: "输出需包含", v: s.expect_stdout });
  }
  out.push(
    { k: "检查频次", v: intervalLabel(m?.interval_secs) },
    { k: "连续次数", v: `${m?.rule?.consecutive_bad ?? 1} 次` },
  );
  return out;
}

export const notifyMode = (m: MaybeMonitor): string =>
  m?.notify?.mode && NOTIFY_MODES[m.notify.mode] ? m.notify.mode : "ui";
export function own(map: Record<string, unknown> | null | undefined, key: string): string | undefined {
  const v = map && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined;
  return typeof v === "string" ? v : undefined;
}

export interface NotifyCtx {
  dmToAlias: Record<string, string>;
  labels: Record<string, string>;
}
export function notifyTargetText(m: MaybeMonitor, ctx: NotifyCtx | null | undefined): { text: string; muted: boolean } {
  const mode = notifyMode(m);
  const id = typeof m?.notify?.dm_id === "string" ? m.notify.dm_id.trim() : "";
  try {
    if (mode === "ui") return { text: "", muted: false };
    if (!id) return { text: "主私聊", muted: true };
    const alias = own(ctx?.dmToAlias, id);
    if (alias) {
      const label = own(ctx?.labels, alias)?.trim();
      return label ? { text: label, muted: false } : { text: alias, muted: true };
    }
    return { text: id, muted: true };
  } catch {
    return mode === "ui" ? { text: "", muted: false } : { text: id || "主私聊", muted: true };
  }
}

export function notifyLines(m: MaybeMonitor): { k: string; v: string }[] {
  return [
    { k: "通知方式", v: NOTIFY_MODES[notifyMode(m)] },
    { k: "私聊目标", v: m?.notify?.dm_id || "默认（主私聊）" },
    { k: "推送时机", v: "状态变化才推" },
    { k: "静默时段", v: m?.notify?.quiet || "未设置" },
    { k: "防抖", v: `连续 ${m?.rule?.consecutive_bad ?? 1} 次才推` },
  ];
}

export const notificationTitle = (t: unknown) => (typeof t === "string" && t.split("\n")[0].trim()) || "（没有正文）";
export const bucketColor = (s: string | null | undefined) => (s ? stateColor(s) : EMPTY_BUCKET);
export const hasEvidence = (c: MonitorCheck | null | undefined) =>
  typeof c?.evidence === "string" && c.evidence.trim() !== "";
export function checkSummary(c: MonitorCheck | null | undefined): string {
  const s = typeof c?.summary === "string" ? c.summary.trim() : "";
  if (s) return s;
  return c?.state === "ok" ? "检查通过" : stateName(c?.state);
}
export const countBadge = (n: number) => (n > 99 ? "99+" : String(n));

// the dialog's store

export interface MonitorDialogState {
  open: boolean;
  detailId: string | null;
  counts: Record<string, number> | null;
  unread: number;
  notifOpen: boolean;
  openModal(): void;
  closeModal(): void;
  showDetail(id: string): void;
  backToList(): void;
  openNotifications(): void;
  setCounts(c: Record<string, number> | null): void;
  setUnread(n: number): void;
}
export const useMonitorDialog = create<MonitorDialogState>((set) => ({
  open: false,
  detailId: null,
  counts: null,
  unread: 0,
  notifOpen: false,
  openModal: () => set({ open: true, detailId: null, notifOpen: false }),
  closeModal: () => set({ open: false, detailId: null, notifOpen: false }),
  showDetail: (id) => set({ detailId: id, notifOpen: false }),
  backToList: () => set({ detailId: null, notifOpen: false }),
  openNotifications: () => set({ notifOpen: true, detailId: null }),
  setCounts: (counts) => set({ counts }),
  setUnread: (unread) => set({ unread }),
}));
