// Work jobs: state from the matched ticket, ticket matching, the job view and the texts.
import { eventText, formatShortNo, stateView, type Ticket } from "../../workbench/tickets";

type MaybeTicket = Ticket | null | undefined;
// A chat message as either the page or the companion spells its sender and time.
export interface ReplyMessage {
  timestamp?: unknown;
  senderId?: unknown;
  sender_id?: unknown;
}

export interface Job {
  id: string;
  projectId: string;
  projectName?: string;
  alias: string;
  channelId: string;
  messageId: string | null;
  state: string;
  handoverText: string;
  ticketId: string | null;
  error: string | null;
  createdAt: string;
  updatedAt: string;
}

export const STALE_MS = 30_000;
export const REPLY_SLACK_MS = 10_000;
export const MATCH_WINDOW_MS = 60_000;
export const ASSIGNEE_KEY = "ostrel.work.assignee.v1";

const time = (t: unknown) => {
  const v = typeof t === "string" || typeof t === "number" ? new Date(t).getTime() : NaN;
  return Number.isFinite(v) ? v : NaN;
};

export function resolveJobState(job: Job, ticket?: MaybeTicket): string {
  if (job.error) return "failed";
  if (!ticket) return job.state;
  switch (ticket.state) {
    case "queued":
    case "waiting":
      return "accepted";
    case "running":
    case "verifying":
      return "running";
    case "ready":
      return "ready";
    case "failed":
    case "cancelled":
      return "failed";
    default:
      return job.state;
  }
}

export function ticketAffinity(ticket: MaybeTicket, job: Job, projectName?: string): number {
  const alias = String(job.alias ?? "").trim();
  if (!alias) return 0;
  let score = 0;
  if (String(ticket?.assignee ?? "").trim() === alias) score = 20;
  else if (String(ticket?.requester ?? "").trim() === alias) score = 10;
  if (!score) return 0;
  const title = String(ticket?.title ?? "");
  if (job.id && title.includes(job.id)) score += 1000;
  const name = projectName || job.projectName || "";
  if (name && title.includes(name)) score += 100;
  return score;
}

export function assignTickets(jobs: Job[], tickets: Ticket[]): { jobId: string; ticketId: string }[] {
  const takenJobs = new Set(jobs.filter((j) => j.ticketId).map((j) => j.id));
  const takenTickets = new Set(jobs.filter((j) => j.ticketId).map((j) => String(j.ticketId)));
  const best = (t: Ticket) => Math.max(0, ...jobs.map((j) => ticketAffinity(t, j)));
  const order = [...tickets].sort((a, b) => best(b) - best(a) || time(a.created_at) - time(b.created_at));
  const out: { jobId: string; ticketId: string }[] = [];
  for (const t of order) {
    const id = String(t.id);
    const T = time(t.created_at);
    if (takenTickets.has(id) || !Number.isFinite(T)) continue;
    const candidates = jobs.filter(
      (j) =>
        !takenJobs.has(j.id) &&
        Number.isFinite(time(j.createdAt)) &&
        time(j.createdAt) <= T + MATCH_WINDOW_MS &&
        ticketAffinity(t, j) > 0,
    );
    if (!candidates.length) continue;
    candidates.sort((a, b) => ticketAffinity(t, b) - ticketAffinity(t, a) || time(b.createdAt) - time(a.createdAt));
    const winner = candidates[0];
    out.push({ jobId: winner.id, ticketId: id });
    takenJobs.add(winner.id);
    takenTickets.add(id);
  }
  return out;
}

export function resolveJobTickets(jobs: Job[], tickets: Ticket[]): Map<string, Ticket | undefined> {
  const byId = new Map(tickets.map((t) => [String(t.id), t]));
  const out = new Map<string, Ticket | undefined>();
  for (const j of jobs) if (j.ticketId && byId.has(String(j.ticketId))) out.set(j.id, byId.get(String(j.ticketId)));
  for (const p of assignTickets(jobs, tickets)) if (!out.has(p.jobId)) out.set(p.jobId, byId.get(p.ticketId));
  return out;
}

export function partitionJobs(jobs: Job[], tickets: Ticket[]) {
  const map = resolveJobTickets(jobs, tickets);
  const active = jobs.filter((j) => resolveJobState(j, map.get(j.id)) !== "ready");
  const isFailed = (j: Job) => {
    const state = map.get(j.id)?.state;
    return Boolean(j.error) || state === "failed" || state === "cancelled";
  };
  return { active, pending: active.filter((j) => !isFailed(j)), failed: active.filter(isFailed), tickets: map };
}

export function etaRangeText(s: unknown): string {
  if (typeof s !== "number" || !Number.isFinite(s) || s <= 0) return "";
  const low = Math.max(1, Math.round((s * 0.9) / 60));
  const high = Math.max(low + 1, Math.ceil((s * 1.3) / 60));
  return `还需 ${low}~${high} 分钟`;
}

export function progressLine(ticket: MaybeTicket): string {
  const ev = ticket?.last_event;
  if (!ev || ev.kind !== "progress") return "";
  const text = eventText(ev);
  const d = (ev.detail ?? {}) as { eta_s?: unknown; etaSecs?: unknown };
  const eta = etaRangeText(d.eta_s ?? d.etaSecs);
  return eta ? `${text} · ${eta}` : text;
}

export type Tone = "gray" | "blue" | "orange" | "green" | "red";
export interface JobView {
  state: string;
  label: string;
  tone: Tone;
  title: string;
  line: string;
  shortNo?: string;
  reason?: string;
  cancel?: "force";
  stale: boolean;
}

export function jobView(
  job: Job,
  ticket: MaybeTicket,
  { aliasName, now }: { aliasName?: string; now: number },
): JobView {
  const name = aliasName || job.alias;
  const title = `${job.projectName || "视频项目"} · 交给 ${name}`;
  const shortNo = ticket ? (formatShortNo(ticket.short_no) ?? undefined) : undefined;
  const created = time(job.createdAt);
  const state = resolveJobState(job, ticket);
  const stale = state === "sent" && Number.isFinite(created) && now - created > STALE_MS && !job.error;
  const base = { state, title, shortNo, stale };
  if (job.error) return { ...base, label: "发送失败", tone: "red", line: `发送失败：${job.error}`, reason: job.error };
  if (state === "sent")
    return stale
      ? { ...base, label: "还没回话", tone: "orange", line: `${name} 还没回话` }
      : { ...base, label: "已发送", tone: "gray", line: "已交给它 · 等它回话" };
  if (state === "accepted") return { ...base, label: "它回话了", tone: "blue", line: "它回话了 · 正在理解需求" };
  if (state === "running") {
    const sv = ticket ? stateView(ticket) : null;
    const label = sv?.label || "正在做";
    const line = progressLine(ticket) || (sv?.hint ? `${label} · ${sv.hint}` : "正在做");
    return {
      ...base,
      label,
      tone: "blue",
      line,
      cancel: ticket?.state === "running" || ticket?.state === "verifying" ? "force" : undefined,
    };
  }
  if (state === "ready") return { ...base, label: "好了", tone: "green", line: shortNo ? `好了 · ${shortNo}` : "好了" };
  if (state === "failed") {
    const cancelled = ticket?.state === "cancelled";
    const reason = ticket?.last_error || (ticket ? stateView(ticket).hint : undefined) || job.error || undefined;
    return {
      ...base,
      label: cancelled ? "已取消" : "失败了",
      tone: cancelled ? "gray" : "red",
      line: reason ? `失败了：${reason}` : "失败了",
      reason,
    };
  }
  return { ...base, label: state, tone: "gray", line: "" };
}

export function isBotReply(
  message: ReplyMessage | null | undefined,
  botId: string | null | undefined,
  jobTime: number,
): boolean {
  const ts = typeof message?.timestamp === "number" ? message.timestamp : Number(message?.timestamp);
  return (
    Boolean(botId) &&
    String(message?.senderId ?? message?.sender_id ?? "") === String(botId) &&
    Number.isFinite(ts) &&
    ts >= jobTime - REPLY_SLACK_MS
  );
}

export function defaultAssignee(
  projectAssignee: string | null | undefined,
  last: string | null | undefined,
  assignees: { alias: string }[],
): string | null {
  const has = (a: string | null | undefined) => Boolean(a) && assignees.some((x) => x.alias === a);
  if (has(projectAssignee)) return projectAssignee!;
  if (has(last)) return last!;
  return assignees[0]?.alias ?? null;
}

export function canSend(
  description: string,
  alias: string | null | undefined,
  assignees: unknown[],
): { ok: boolean; why?: string } {
  if (!assignees.length) return { ok: false, why: "没有可用的机器人" };
  if (!alias) return { ok: false, why: "先选一个机器人" };
  if (!String(description ?? "").trim()) return { ok: false, why: "先写一句需求" };
  return { ok: true };
}

export function readLastAssignee(): string | null {
  try {
    const v = localStorage.getItem(ASSIGNEE_KEY);
    return v && v.trim() ? v.trim() : null;
  } catch {
    return null;
  }
}
export function writeLastAssignee(alias: string) {
  try {
    localStorage.setItem(ASSIGNEE_KEY, String(alias).trim());
  } catch {
    // storage refused: the choice is only not remembered
  }
}

export const isJobNo = (t: unknown): t is string =>
  typeof t === "string" && (/^wk-\d{5,}$/.test(t) || /^wj-[0-9a-f]{8}$/.test(t));

export function deliveryErrorMessage(e: unknown): string {
  const raw =
    typeof e === "string"
      ? e
      : e && typeof e === "object" && "message" in e
        ? String((e as { message: unknown }).message)
        : String(e ?? "");
  const text = raw.trim();
  if (!text) return "网关没有返回原因";
  if (
    /failed to fetch|fetch failed|networkerror|network error|econnrefused|econnreset|enotfound|connection (refused|reset|closed)|socket hang up|timed?\s*out|load failed|连不上|无法连接/i.test(
      text,
    )
  )
    return `连不上网关（${text}）`;
  if (/\b404\b|not found|频道不存在|channel not found/i.test(text)) return `频道不存在（${text}）`;
  if (/\b401\b|\b403\b|forbidden|unauthorized|没权限|无权限/i.test(text)) return `没权限（${text}）`;
  return text;
}

export const TONE_COLOURS: Record<Tone, string> = {
  gray: "var(--tone-gray)",
  blue: "var(--tone-blue)",
  orange: "var(--tone-orange)",
  green: "var(--tone-green)",
  red: "var(--tone-red)",
};
