// The cards of the work jobs: state from the matched ticket, and the actions it allows.
import { jobView, resolveJobTickets, TONE_COLOURS, type Job } from "./rules";
import type { Ticket } from "../../workbench/tickets";
import { Button } from "../../widgets/Button";

const hhmm = (t: string) => {
  const d = new Date(t);
  return Number.isFinite(d.getTime())
    ? `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`
    : "";
};

export function JobCards({
  jobs,
  tickets,
  jobTickets,
  aliasNames,
  online,
  retryingId,
  onRetry,
  onOpen,
  onCancel,
  onDismiss,
  now,
  bare,
}: {
  jobs: Job[];
  tickets: Ticket[];
  jobTickets?: Map<string, Ticket | undefined>;
  aliasNames: Record<string, string>;
  online: boolean;
  retryingId: string | null;
  onRetry: (j: Job) => void;
  onOpen: (j: Job) => void;
  onCancel: (j: Job, ticket: Ticket | undefined) => void;
  onDismiss: (j: Job) => void;
  now: number;
  bare?: boolean;
}) {
  const map = jobTickets ?? resolveJobTickets(jobs, tickets);
  if (bare && !jobs.length) return null;
  return (
    <div className="wk-field" data-testid="job-cards">
      {!bare && (
        <div className="wk-section-head">
          <b>任务</b>
          {jobs.length > 0 && <span className="wk-hint">{jobs.length} 条</span>}
        </div>
      )}
      {!online && <div className="wk-offline">连接断开 · 网络恢复后点重试</div>}
      {!jobs.length && (
        <div className="wk-hint">
          还没有派活
          <br />
          写一句需求、选个机器人，点「派单开工」
        </div>
      )}
      {jobs.map((j) => {
        const t = map.get(j.id);
        const v = jobView(j, t, { aliasName: aliasNames[j.alias], now });
        const retryable = Boolean(j.error) || v.stale || !online;
        return (
          <div key={j.id} className="wk-job" data-job={j.id}>
            <div className="wk-job-bar" style={{ background: TONE_COLOURS[v.tone] }} />
            <div className="wk-job-top">
              <span className="wk-chip" style={{ color: TONE_COLOURS[v.tone] }} data-testid="job-label">
                {v.label}
              </span>
              {v.shortNo && <span data-testid="job-shortno">{v.shortNo}</span>}
              <span style={{ marginLeft: "auto" }}>{hhmm(j.createdAt)}</span>
            </div>
            <div className="wk-job-title" title={v.title}>
              {v.title}
            </div>
            <div className="wk-job-line" title={v.reason || v.line}>
              {v.line}
            </div>
            <div className="wk-job-actions">
              {retryable && (
                <Button shape="field" size="small" disabled={retryingId !== null} onClick={() => onRetry(j)}>
                  {retryingId === j.id ? "重试中" : j.error || !online ? "重试" : "再叫一次"}
                </Button>
              )}
              {v.cancel === "force" && (
                <Button shape="field" size="small" title="强制中止：已消耗的算力不退" onClick={() => onCancel(j, t)}>
                  强制中止
                </Button>
              )}
              <Button shape="field" size="small" title="打开它（私聊）" onClick={() => onOpen(j)}>
                去看看
              </Button>
              {j.error && (
                <Button
                  shape="field"
                  size="small"
                  title="从列表里删掉这张卡（私聊里的消息不动）"
                  onClick={() => onDismiss(j)}
                >
                  删卡
                </Button>
              )}
            </div>
          </div>
        );
      })}
    </div>
  );
}
