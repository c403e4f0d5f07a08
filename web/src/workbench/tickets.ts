// The page's ticket view model: the command wrappers, state texts, action rules, card
// lines and event texts, and the two refresh drivers of the tickets panel.
import { invoke, listen } from "../shell/shell";
import type { TicketEvent, Ticket, Dispatch, TicketListResult } from "../shell/command-results";
export type { TicketEvent, Ticket, Dispatch, TicketListResult };

export const LIST_LIMIT = 50;
export const MAX_CARDS = 30;
export const MAX_EVENTS = 50;
export const MAX_RETRIES = 5;
export const TOP_SLACK_PX = 4;

// command wrappers

export const ticketList = (limit = LIST_LIMIT) => invoke("ticket_list", { limit });
export const ticketDetail = (id: string) => invoke("ticket_detail", { id });
export const ticketRetry = (id: string) => invoke("ticket_retry", { id });
export const ticketCancel = (id: string) => invoke("ticket_cancel", { id });
export const ticketForceCancel = (id: string) => invoke("ticket_force_cancel", { id });
export const ticketAccept = (id: string) => invoke("ticket_accept", { id });
export const ticketReject = (id: string, reason: string) => invoke("ticket_reject", { id, reason });
export const ticketWaive = (id: string, actor: string, reason: string) => invoke("ticket_waive", { id, actor, reason });
export function onTicketChanged(callback: (id: string, state: string) => void) {
  return listen<{ id?: string; state?: string }>("ticket:changed", (e) => {
    if (e.payload?.id) callback(String(e.payload.id), String(e.payload.state ?? ""));
  });
}

// state and actions

export type Tone = "blue" | "orange" | "red" | "green" | "gray";
export const TONE_COLORS: Record<Tone, string> = {
  blue: "var(--tone-blue)",
  orange: "var(--tone-amber)",
  red: "var(--tone-coral)",
  green: "var(--tone-lime)",
  gray: "var(--tone-gray-deep)",
};

const waived = (t: Ticket) => t.waived_at !== null && t.waived_at !== undefined;

export function stateView(t: Ticket): { label: string; tone: Tone; hint?: string } {
  switch (t.state) {
    case "queued":
      return t.waiting_for_worker
        ? { label: "等待可用工人", tone: "orange", hint: "单子已经建好，但池子里现在没有能接单的机器人" }
        : { label: "排队中", tone: "blue", hint: "等工人来领" };
    case "running":
      return { label: "正在做", tone: "blue" };
    case "waiting":
      return {
        label: "等你核验",
        tone: "orange",
        hint: "工人把活交回来了，但有一项没能自动验（不支持/需人判断）。看清单后确认完成，或判未完成",
      };
    case "verifying":
      return { label: "验收中", tone: "blue" };
    case "ready":
      return waived(t)
        ? { label: "已作废", tone: "gray", hint: "验收作废，已转人工核验；这类单不发完成通知" }
        : { label: "已完成", tone: "green" };
    case "failed":
      if (t.last_error_code === "command_denied")
        return { label: "这张单做不了", tone: "red", hint: "工人要执行的命令被执行前拦截拦下，重试还是同一条命令" };
      if (t.last_error_code === "verify_failed")
        return {
          label: "验收没过",
          tone: "red",
          hint: "验收项没通过。验收条件建单后不可改，所以不会自动重试 —— 看过产物后可确认完成，或作废这次验收转人工核验",
        };
      return { label: "失败", tone: "red" };
    case "cancelled":
      return { label: "已取消", tone: "gray" };
    default:
      return { label: t.state, tone: "gray" };
  }
}

export type Action = "accept" | "reject" | "retry" | "cancel" | "waive";
export const ACTION_LABELS: Record<Action, string> = {
  accept: "确认完成",
  reject: "判未完成",
  retry: "重试",
  cancel: "取消",
  waive: "验收作废",
};

export function actionsFor(t: Ticket): Action[] {
  switch (t.state) {
    case "waiting":
      return ["accept", "reject", "retry", "cancel"];
    case "failed":
      return t.last_error_code === "command_denied" ? [] : ["accept", "waive"];
    case "ready":
    case "cancelled":
      return [];
    default:
      return ["cancel"];
  }
}
export const needsForceConfirm = (t: Ticket) => t.state === "running" || t.state === "verifying";
export const cancelLabel = (t: Ticket) => (needsForceConfirm(t) ? "强制中止" : ACTION_LABELS.cancel);

export function statusBadge(t: Ticket): { mark?: string; color: string; text?: string; label: string } {
  const label = stateView(t).label;
  // A waived ticket is not done: it says so instead of showing the check mark.
  if (t.state === "ready" && waived(t)) return { text: label, color: "var(--tone-gray)", label };
  if (t.state === "ready") return { mark: "✔︎", color: "var(--tone-lime)", label };
  if (t.state === "failed") return { mark: "✘︎", color: "var(--tone-coral)", label };
  if (t.state === "running") return { text: label, color: "var(--tone-sky)", label };
  if (t.state === "queued" && !t.waiting_for_worker) return { text: label, color: "var(--tone-orange)", label };
  return { text: label, color: "var(--tone-gray)", label };
}

// card lines

export const displayName = (alias: string, labels: Record<string, string>) => labels[alias] || alias;

export function assigneeText(t: Ticket, labels: Record<string, string>): string {
  if (t.assignee) return displayName(t.assignee, labels);
  return t.state === "queued" || t.state === "waiting" ? "等工人" : "未派发";
}

export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s} 秒`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} 分`;
  const h = Math.floor(m / 60);
  if (h < 24) return m % 60 ? `${h} 小时 ${m % 60} 分` : `${h} 小时`;
  const d = Math.floor(h / 24);
  return h % 24 ? `${d} 天 ${h % 24} 小时` : `${d} 天`;
}

export function relativeTime(at: string | null | undefined, now = Date.now()): string {
  if (!at) return "";
  const t = Date.parse(at);
  if (Number.isNaN(t)) return "";
  const s = (now - t) / 1000;
  if (s < 45) return "刚刚";
  const m = s / 60;
  if (m < 60) return `${Math.max(1, Math.floor(m))} 分钟前`;
  const h = m / 60;
  if (h < 24) return `${Math.floor(h)} 小时前`;
  return `${Math.floor(h / 24)} 天前`;
}

const two = (n: number) => String(n).padStart(2, "0");
export function clockOf(at: string | null | undefined, now = Date.now()): string {
  const d = at ? new Date(Date.parse(at)) : new Date(now);
  if (Number.isNaN(d.getTime())) return "--:--:--";
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function waitingNotes(t: Ticket): string[] {
  const out: string[] = [];
  const secs = Number(t.waiting_delay_secs ?? 0);
  if (secs > 0) out.push(secs >= 60 ? `${Math.ceil(secs / 60)} 分钟后派发` : `${secs} 秒后派发`);
  const dep = (t.depends_on_title ?? "").trim();
  if (dep) out.push(`等「${dep}」做完`);
  return out;
}

export function formatShortNo(n: unknown): string {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return "";
  return `GD-${String(Math.trunc(n)).padStart(5, "0")}`;
}

export function cardLines(t: Ticket, labels: Record<string, string>, now = Date.now()) {
  const assignee = assigneeText(t, labels);
  const requester = (t.requester ?? "").trim();
  const route = requester ? `${displayName(requester, labels)} 派给 ${assignee}` : assignee;
  const timing = [
    (t.attempt ?? 0) > 0 ? `${t.attempt}次` : "",
    formatDuration(t.duration_ms),
    t.last_event ? relativeTime(t.last_event.at, now) : "",
  ]
    .filter(Boolean)
    .join(" · ");
  return { title: t.title || t.id, route, timing, notes: waitingNotes(t).join(" · ") };
}

// A ticket's acceptance item and one check of it, as the ticket store keeps them.
export interface AcceptanceItem {
  kind?: string;
  arg?: unknown;
  path?: unknown;
  expect?: unknown;
  needle?: unknown;
  program?: unknown;
  args?: unknown;
  cmd?: unknown;
}
export interface AcceptanceCheck {
  idx?: unknown;
  attempt?: number;
  id?: number;
  ok?: unknown;
}
// What `ticket_detail` answers: the ticket, its acceptance items, their checks, its events.
export interface TicketDetail {
  ticket?: Ticket;
  acceptance?: unknown;
  checks?: unknown;
  events?: unknown;
}
type EventDetail = Record<string, unknown>;

// event texts

const str = (v: unknown) => (typeof v === "string" ? v : "");
function pick(detail: EventDetail | null | undefined, key: string): string {
  const direct = str(detail?.[key]);
  if (direct) return direct;
  const inner = detail?.detail as EventDetail | null | undefined;
  return str(inner?.[key]);
}
const posNum = (v: unknown) => typeof v === "number" && Number.isFinite(v) && v > 0;

// `labels` (agent alias → bot name) lets a worker read the same everywhere as on its card.
export function eventText(e: TicketEvent, labels: Record<string, string> = {}): string {
  const d = (e.detail && typeof e.detail === "object" ? e.detail : {}) as EventDetail;
  switch (e.kind) {
    case "created":
      return "建单";
    case "dispatched":
      return str(d.assignee) ? `派给 ${displayName(str(d.assignee), labels)}` : "派人去做";
    case "progress": {
      const m = str(d.message) || str(d.text);
      if (m) return m;
      if (posNum(d.i) && posNum(d.n)) return `${str(d.phase) || "正在做"}（第 ${d.i}/${d.n} 步）`;
      return "有进展";
    }
    case "waiting":
      return "工人停下来等人";
    case "done":
      return "做完了，进入验收";
    case "ready":
      return "验收通过";
    case "failed":
    case "blocked":
      return str(d.error) || "失败";
    case "cancelled":
      return str(d.reason) || "取消";
    case "cancel_abort_failed": {
      const n = Array.isArray(d.failures) ? d.failures.length : 0;
      return n ? `已取消，但打断工人那一轮没成功（${n} 个会话）` : "已取消，但打断工人那一轮没成功";
    }
    case "retried":
      return `重试（从 ${str(d.from) || "上次"}）`;
    case "command_denied":
      return `执行前拦截：${str(d.pattern) || "命令"}`;
    case "approval_unparsed":
      return "命令解析不出，被执行前拦截拦下";
    case "queued":
      return d.retry ? "重新排队" : "排队";
    case "run_finished_after_terminated":
      return "工人跑完时这张单已取消（结果未采用）";
    case "dep_widened":
      return str(d.depends_on) ? `依赖单未完成，已放宽提前派发（依赖 ${d.depends_on}）` : "依赖未完成，已放宽提前派发";
    case "approval_required":
      return "需要人工批准（本版工单不代为批准）";
    case "attached":
      return `附了材料：${str(d.name) || "一个文件"}`;
    case "check": {
      const code = pick(d, "code");
      if (!code) return "验收项过了";
      if (code === "check_spawn_failed") return "验收命令起不来（程序不存在或不可执行）";
      if (code === "check_timeout") return "验收超时（时间到还没跑完）";
      if (code === "verify_failed") return "验收项没过";
      return `验收项没过：${code}`;
    }
    case "check_denied":
      return `验收项被拒：${pick(d, "reason") || "没给原因"}`;
    case "check_pending":
      return `验收项还没定论：${pick(d, "reason") || "没给原因"}`;
    case "verified":
      return typeof d.checks === "number" ? `验收跑完（${d.checks} 项）` : "验收跑完";
    case "acceptance_tampered":
      return "验收条件在建单后被改过";
    case "source_session_stamped":
      return "记下了这张单来自哪个会话";
    case "relayed":
      return "已经转达给对方";
    case "relay_failed":
      return `转达失败：${pick(d, "error") || "链路没通"}`;
    case "relay_giveup":
      return "连续转达失败，已放弃";
    case "relay_fallback":
      return "找不到原收件人，改发备用会话";
    case "relay_requester_unknown":
      return "找不到要转达的人";
    case "relay_waiting_session":
      return "等对方会话连上再转达";
    case "wake_aborted":
      return "唤醒已中止";
    case "wake_check_gaveup":
      return "唤醒检查放弃";
    case "wake_resent":
      return "已重新转达";
    case "reap_grace_expired":
      return "旧会话超时没退出，已放手还名额";
    case "dm_reported":
      return "结果已直接发到主私聊";
    case "session_woken":
      return "结果已汇报总管";
    case "dm_failed":
      return `主私聊没发出去，改发会话：${pick(d, "reason") || "链路没通"}`;
    case "dm_unlinked":
      return `还没有记录主私聊，先改发会话：${pick(d, "reason") || "App 启动时会补建"}`;
    case "accepted": {
      const n = Array.isArray(d.waived) ? d.waived.length : 0;
      return n ? `人工确认完成（${n} 项未执行的验收被放行）` : "人工确认完成";
    }
    case "rejected":
      return `人工判为未完成：${pick(d, "reason") || "没给原因"}`;
    case "retry_suppressed":
      return str(d.reason) ? `验收没过，按规则不重试：${d.reason}` : "验收没过，按规则不重试";
    case "verification_waived":
      return `验收已作废（${str(d.actor) || "总管"}）：${str(d.reason) || "没给原因"}`;
    default:
      return "一条事件";
  }
}

export function commandText(item: AcceptanceItem | null | undefined): string {
  const program = str(item?.program);
  if (program) {
    if (!item) return program;
    if (item.args === undefined || item.args === null) return program;
    if (Array.isArray(item.args)) return [program, ...item.args.map(String)].join(" ");
    return `${program}（参数形状不认识）`;
  }
  return str(item?.cmd);
}

export function checkText(item: AcceptanceItem | null | undefined): string {
  switch (item?.kind) {
    case "file_exists":
      return `文件存在：${str(item.arg) || str(item.path)}`;
    case "exit_code":
      return `命令退出码 ${item.expect ?? 0}：${commandText(item)}`;
    case "output_contains":
      return `输出里包含「${str(item.needle)}」`;
    case "human_confirm":
      return "需要人确认";
    default:
      return item?.kind ? `一条验收项（${item.kind}）` : "一条验收项";
  }
}

// A line's mark comes from its newest attempt (then the newest row).
export function checkMarks(checks: unknown): Map<number, boolean | null> {
  const best = new Map<number, AcceptanceCheck>();
  for (const c of (Array.isArray(checks) ? checks : []) as (AcceptanceCheck | null | undefined)[]) {
    if (typeof c?.idx !== "number") continue;
    const old = best.get(c.idx);
    const newer =
      !old ||
      (c.attempt ?? 0) > (old.attempt ?? 0) ||
      ((c.attempt ?? 0) === (old.attempt ?? 0) && (c.id ?? 0) > (old.id ?? 0));
    if (newer) best.set(c.idx, c);
  }
  const out = new Map<number, boolean | null>();
  for (const [idx, c] of best)
    out.set(idx, c.ok === true || c.ok === 1 ? true : c.ok === false || c.ok === 0 ? false : null);
  return out;
}

export function actorText(actor: string | null | undefined, labels: Record<string, string> = {}): string {
  const a = actor ?? "";
  if (a.startsWith("worker:")) return `工人 ${displayName(a.slice(7), labels)}`;
  switch (a) {
    case "user":
      return "你";
    case "system":
      return "系统";
    case "dispatcher":
      return "调度";
    case "verifier":
      return "验收";
    case "relay":
      return "转达";
    case "runner":
      return "执行";
    default:
      return a;
  }
}

// Level names as the permission settings name them.
export function levelName(level: string): string {
  if (level === "full") return "完全放行";
  if (level === "supervised") return "需审批";
  if (level === "readonly") return "只读";
  return level;
}

export interface EmptyState {
  title: string;
  body: string;
  primary: string;
  secondary?: string;
  agent?: string;
}

export function emptyState(dispatch: Partial<Dispatch> | null | undefined): EmptyState | null {
  if (dispatch?.reason === "no_worker") {
    return {
      title: "还没有工人",
      body: "工单建好之后没人接。先在「设置 → 机器人」里加一个能干活的机器人，它才能领单。建议创建 5 个以上机器人以备用。",
      primary: "去添加机器人",
    };
  }
  if (dispatch?.reason === "no_capable_worker") {
    const b = Array.isArray(dispatch.blocked) ? dispatch.blocked[0] : undefined;
    const body = !b
      ? `现有机器人的权限档都不接工单。把其中至少一个的权限提到「${levelName("full")}」才能领活。`
      : b.level === "full"
        ? `「${b.agent}」的权限档已是「${levelName("full")}」，但「拦截高风险命令」还开着 —— 开着这个开关的机器人不领工单。把它关掉才能领活。`
        : `「${b.agent}」现在的权限档是「${levelName(b.level)}」，这个档位下不接工单。把它的权限提到「${levelName("full")}」才能领活。`;
    return {
      title: "有工人，但都接不了单",
      body,
      primary: "打开机器人设置",
      ...(b ? { secondary: `看「${b.agent}」的权限`, agent: b.agent } : {}),
    };
  }
  return null;
}

// ordering

export function compareTickets(a: Ticket, b: Ticket): number {
  const ca = a.created_at ?? "";
  const cb = b.created_at ?? "";
  if (ca !== cb) return ca < cb ? 1 : -1;
  return a.id < b.id ? 1 : a.id > b.id ? -1 : 0;
}
export function mergeTickets(old: Ticket[], fresh: Ticket[]): Ticket[] {
  const byId = new Map<string, Ticket>();
  for (const t of old) byId.set(t.id, t);
  for (const t of fresh) byId.set(t.id, t);
  return [...byId.values()].sort(compareTickets);
}
export function filterTickets(tickets: Ticket[], mode: "all" | "supervisor", alias: string): Ticket[] {
  if (mode === "all") return tickets.slice(0, MAX_CARDS);
  const a = (alias ?? "").trim();
  if (!a) return [];
  return tickets.filter((t) => (t.requester ?? "").trim() === a).slice(0, MAX_CARDS);
}
export const recentEvents = (events: TicketEvent[]) =>
  [...(events ?? [])].sort((a, b) => (b.id ?? 0) - (a.id ?? 0)).slice(0, MAX_EVENTS);
export const newTicketsText = (n: number) => `有 ${n} 条新工单 ↑`;
export const freshIds = (tickets: Ticket[], seen: Set<string>) =>
  tickets.map((t) => t.id).filter((id) => !seen.has(id));
export const unionIds = (a: Iterable<string>, b: Iterable<string>) => new Set([...a, ...b]);
export const isAnchoredAtTop = (openId: string | null, scrollTop: number) =>
  openId === null && scrollTop <= TOP_SLACK_PX;
export const pendingRows = (ids: Set<string>, rows: Map<string, Ticket>) =>
  [...rows.values()].filter((t) => ids.has(t.id)).sort(compareTickets);

// refresh drivers

// Loads on a change at once, unless a load is still on its way (then once more when it is
// back) or the last one began less than `gapMs` ago (then when that time is up): a busy
// board, with runs moving tickets through their states, still shows each change within
// one gap and one load, and never asks more than once a gap.
export function createTicketFeed({
  load,
  listen: subscribe,
  gapMs = 50,
  now = () => Date.now(),
}: {
  load: () => unknown;
  listen: (cb: () => void) => Promise<() => void>;
  gapMs?: number;
  now?: () => number;
}) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let busy = false;
  let owed = false;
  let lastStart = -Infinity;
  let stopped = false;
  let off: (() => void) | null = null;
  const start = () => {
    timer = null;
    if (stopped) return;
    owed = false;
    busy = true;
    lastStart = now();
    void Promise.resolve()
      .then(load)
      .catch(() => undefined)
      .finally(() => {
        busy = false;
        if (owed) poke();
      });
  };
  const poke = () => {
    if (stopped || timer) return;
    if (busy) {
      owed = true;
      return;
    }
    const wait = lastStart + gapMs - now();
    if (wait <= 0) start();
    else timer = setTimeout(start, wait);
  };
  subscribe(poke).then(
    (u) => (stopped ? u() : (off = u)),
    () => undefined,
  );
  return {
    poke,
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      timer = null;
      owed = false;
      off?.();
      off = null;
    },
  };
}

export function createTicketPoller({
  load,
  intervalMs = 10_000,
  document: doc = globalThis.document,
  window: win = globalThis.window,
}: {
  load: () => void;
  intervalMs?: number;
  document?: Document;
  window?: Window;
}) {
  const every = Math.max(10_000, intervalMs);
  let interval: ReturnType<typeof setInterval> | null = null;
  let started = false;
  const visible = () => !doc || doc.visibilityState !== "hidden";
  const stopInterval = () => {
    if (interval) clearInterval(interval);
    interval = null;
  };
  const startInterval = () => {
    stopInterval();
    interval = setInterval(load, every);
  };
  const onVisibility = () => {
    if (visible()) {
      load();
      startInterval();
    } else stopInterval();
  };
  const onFocus = () => {
    if (visible()) load();
  };
  return {
    start() {
      if (started) return;
      started = true;
      doc?.addEventListener("visibilitychange", onVisibility);
      win?.addEventListener("focus", onFocus);
      if (visible()) startInterval();
    },
    stop() {
      started = false;
      stopInterval();
      doc?.removeEventListener("visibilitychange", onVisibility);
      win?.removeEventListener("focus", onFocus);
    },
    pokeNow() {
      if (started && visible()) load();
    },
    triggers: { onVisibility, onFocus },
  };
}
