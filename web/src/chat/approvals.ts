// The approval prompt of the page store follows the native approval queue of the agent's
// session: answering or expiring a request, then reading the queue again.
import { invoke } from "../bridge/shell";
import { useStore, type ApprovalPrompt } from "../store/store";

type Json = any;

export function promptFromView(agent: string, sessionId: string, view: Json): ApprovalPrompt {
  const v = view?.visible;
  if (!v) return { open: false };
  return {
    open: true,
    agent,
    sessionId,
    requestId: String(v.requestId ?? ""),
    tool: String(v.tool ?? ""),
    summary: String(v.argsSummary ?? ""),
    timeoutSecs: Number(v.timeoutSecs ?? 0),
    receivedAtMs: Number(v.receivedAt ?? Date.now()),
    queueLen: Number(view?.queueLen ?? 0),
    pending: Number(view?.pending ?? 0),
  };
}

async function refresh(agent: string, sessionId: string) {
  const view = await invoke<Json>("approval_view", { sessionId });
  useStore.getState().setApprovalPrompt(promptFromView(agent, sessionId, view));
}

export async function decideApproval(decision: "approve" | "always" | "deny"): Promise<void> {
  const p = useStore.getState().approvalPrompt;
  if (!p.open || !p.agent || !p.sessionId || !p.requestId) return;
  await invoke("approval_answer", { agent: p.agent, sessionId: p.sessionId, requestId: p.requestId, decision });
  await refresh(p.agent, p.sessionId);
}

export async function expireApproval(): Promise<void> {
  const p = useStore.getState().approvalPrompt;
  if (!p.open || !p.agent || !p.sessionId) return;
  await invoke("approval_sweep", { sessionId: p.sessionId });
  await refresh(p.agent, p.sessionId);
}
