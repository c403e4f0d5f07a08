// Of the tickets panel's module: the command wrappers and the texts other views share.
import { invoke, listen } from "../bridge/shell";

type Json = any;

export const ticketList = (limit = 50) => invoke<Json>("ticket_list", { limit });
export const ticketDetail = (id: string) => invoke<Json>("ticket_detail", { id });
export const ticketRetry = (id: string) => invoke<Json>("ticket_retry", { id });
export const ticketCancel = (id: string) => invoke<Json>("ticket_cancel", { id });
export const ticketForceCancel = (id: string) => invoke<{ warning?: string } | null>("ticket_force_cancel", { id });
export const ticketAccept = (id: string) => invoke<Json>("ticket_accept", { id });
export const ticketReject = (id: string, reason: string) => invoke<Json>("ticket_reject", { id, reason });
export const ticketWaive = (id: string, actor: string, reason: string) => invoke<Json>("ticket_waive", { id, actor, reason });

export function onTicketChanged(callback: (change: { id: string; state?: string }) => void) {
  return listen<Json>("ticket:changed", (e) => {
    const p = e?.payload;
    if (p && p.id !== undefined && p.id !== null) callback({ id: String(p.id), state: p.state });
  });
}

export interface StateView {
  label: string;
  tone: "blue" | "orange" | "red" | "green" | "gray";
  hint?: string;
}

export function stateView(t: Json): StateView {
  switch (t?.state) {
    case "queued":
      return t.waiting_for_worker
        ? { label: "等待可用工人", tone: "orange", hint: "单子已经建好，但池子里现在没有能接单的机器人" }
        : { label: "排队中", tone: "blue", hint: "等工人来领" };
    case "running":
      return { label: "正在做", tone: "blue" };
    case "waiting":
      return { label: "等你核验", tone: "orange", hint: "工人把活交回来了，但有一项没能自动验（不支持/需人判断）。看清单后确认完成，或判未完成" };
    case "verifying":
      return { label: "验收中", tone: "blue" };
    case "ready":
      return t.waived_at ? { label: "已作废", tone: "gray", hint: "验收作废，已转人工核验；这类单不发完成通知" } : { label: "已完成", tone: "green" };
    case "failed":
      if (t.last_error_code === "command_denied") return { label: "这张单做不了", tone: "red", hint: "工人要执行的命令被执行前拦截拦下，重试还是同一条命令" };
      if (t.last_error_code === "verify_failed")
        return { label: "验收没过", tone: "red", hint: "验收项没通过。验收条件建单后不可改，所以不会自动重试 —— 看过产物后可确认完成，或作废这次验收转人工核验" };
      return { label: "失败", tone: "red" };
    case "cancelled":
      return { label: "已取消", tone: "gray" };
    default:
      return { label: String(t?.state ?? ""), tone: "gray" };
  }
}

export function formatShortNo(n: unknown): string | null {
  if (typeof n !== "number" || !Number.isFinite(n) || n < 0) return null;
  return "GD-" + String(Math.trunc(n)).padStart(5, "0");
}

const str = (v: unknown) => (typeof v === "string" ? v : "");
const pick = (d: Json, key: string) => str(d?.[key]) || str(d?.detail?.[key]);
const isPos = (v: unknown) => typeof v === "number" && v > 0;

export function eventText(ev: Json): string {
  const d = ev?.detail ?? {};
  switch (ev?.kind) {
    case "created":
      return "建单";
    case "dispatched":
      return str(d.assignee) ? `派给 ${d.assignee}` : "派人去做";
    case "progress":
      if (str(d.message)) return d.message;
      if (str(d.text)) return d.text;
      if (isPos(d.i) && isPos(d.n)) return `${str(d.phase) || "正在做"}（第 ${d.i}/${d.n} 步）`;
      return "有进展";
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
