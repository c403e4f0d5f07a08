// The tool-approval prompt: requests from the agents' frames go into the native approval
// queue of their session; the store's `approvalPrompt` shows its visible request.
import { useStore } from "../store/store";
import { toast } from "../widgets/toast";
import { agentOfSession, agentSessionOf, invoke, type Frame } from "./agentConnections";

// The native approval queue's view of one session; its members are read with a check.
export interface ApprovalView {
  queueLen?: unknown;
  pending?: unknown;
  visible?: {
    requestId?: unknown;
    tool?: unknown;
    argsSummary?: unknown;
    timeoutSecs?: unknown;
    receivedAt?: unknown;
  } | null;
}

export type Decision = "approve" | "always" | "deny";
export const DECISIONS: { id: Decision; label: string }[] = [
  { id: "approve", label: "允许一次" },
  { id: "always", label: "总是允许" },
  { id: "deny", label: "拒绝" },
];

export const isApprovalFrame = (frame: Frame) =>
  frame?.type === "approval_request" && typeof frame.request_id === "string" && frame.request_id !== "";

export function applyView(agent: string, sessionId: string, answer: unknown) {
  const view = answer && typeof answer === "object" ? (answer as ApprovalView) : null;
  const set = useStore.getState().setApprovalPrompt;
  const queueLen = Number(view?.queueLen ?? 0);
  const pending = Number(view?.pending ?? 0);
  const v = view?.visible;
  if (!v) {
    set({
      open: false,
      agent,
      sessionId,
      requestId: "",
      tool: "",
      summary: "",
      timeoutSecs: 0,
      receivedAtMs: 0,
      queueLen,
      pending,
    });
    return;
  }
  const at = Date.parse(String(v.receivedAt ?? ""));
  set({
    open: true,
    agent,
    sessionId,
    requestId: String(v.requestId ?? ""),
    tool: String(v.tool ?? ""),
    summary: String(v.argsSummary ?? ""),
    timeoutSecs: Number(v.timeoutSecs ?? 0),
    receivedAtMs: Number.isFinite(at) ? at : Date.now(),
    queueLen,
    pending,
  });
}

export async function ingestApprovalFrame(alias: string, frame: Frame): Promise<boolean> {
  if (!isApprovalFrame(frame)) return false;
  let sessionId = typeof frame.session_id === "string" && frame.session_id ? frame.session_id : null;
  if (!sessionId) {
    sessionId = agentSessionOf(alias)?.sessionId ?? null;
    if (sessionId) console.log(`[approval] 帧无 session_id，按 ${alias} 的唯一活跃会话推断：${sessionId}`);
  }
  if (!sessionId) {
    console.warn("[approval] 无法定位会话，请求未展示也未答复：", "帧无 session_id 且该 agent 没有活跃会话", frame);
    toast("有一个工具调用在等你批准，但当前会话无法定位（已记录）", "error");
    return false;
  }
  try {
    const view = await invoke("approval_ingest", { sessionId, frame });
    applyView(agentOfSession(sessionId) ?? alias, sessionId, view);
    return true;
  } catch (e) {
    console.warn("[approval] approval_ingest 失败：", e);
    toast("审批请求没能记到后端，暂时无法答复", "error");
    return false;
  }
}

export async function refreshApproval() {
  const p = useStore.getState().approvalPrompt;
  if (!p.agent || !p.sessionId) return;
  const view = await invoke("approval_view", { sessionId: p.sessionId });
  applyView(p.agent, p.sessionId, view);
}

export async function decideApproval(decision: Decision) {
  const p = useStore.getState().approvalPrompt;
  if (!p.open || !p.agent || !p.sessionId || !p.requestId) throw new Error("没有待答复的审批");
  await invoke("approval_answer", { agent: p.agent, sessionId: p.sessionId, requestId: p.requestId, decision });
  await refreshApproval();
}

export async function expireApproval() {
  const p = useStore.getState().approvalPrompt;
  if (!p.open || !p.sessionId) return;
  await invoke("approval_sweep", { sessionId: p.sessionId });
  await refreshApproval();
}

export async function reconnectApproval() {
  const p = useStore.getState().approvalPrompt;
  if (!p.sessionId) return;
  await invoke("approval_reconnect", { sessionId: p.sessionId });
  await refreshApproval();
}
