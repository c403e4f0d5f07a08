// The head of a job's results: its progress and time, its state, and what can be done to it.
import { Button } from "../../widgets/Button";
import { designJobLevelErrorText, designJobLive, designJobProgressLine, type DesignJob } from "./rules";

const STATUS_CHIP: Record<string, string> = { queued: "排队中", running: "生成中", cancelled: "已取消" };

export function ResultStatus({
  job,
  elapsedSec,
  workingCount,
  jobError,
  actionError,
  browseSetId,
  onBrowseSet,
  onCancel,
  onBack,
}: {
  job: DesignJob;
  elapsedSec: number;
  workingCount: number;
  jobError: string | null;
  actionError: string | null;
  browseSetId: string | null;
  onBrowseSet?: (setId: string) => void;
  onCancel: () => void;
  onBack: () => void;
}) {
  const live = designJobLive(job);
  const chip = STATUS_CHIP[job.status] ?? "已完成";
  return (
    <div className="dz-status">
      <div className="dz-status-top">
        <span data-testid="design-progress">{designJobProgressLine(job)}</span>
        <span className="wk-hint">已用 {elapsedSec} 秒</span>
        <span className={`wk-chip dz-chip-${job.status}`}>{chip}</span>
        <span className="wk-grow" style={{ flex: 1 }} />
        {onBrowseSet && browseSetId && (
          <Button shape="field" size="small" onClick={() => onBrowseSet(browseSetId)}>
            按顺序浏览整套
          </Button>
        )}
        {live && (
          <Button shape="field" size="small" onClick={onCancel}>
            取消
          </Button>
        )}
        <Button shape="field" size="small" onClick={onBack}>
          返回编辑
        </Button>
      </div>
      {live && (
        <div className="wk-hint">
          还在生成：成功的图会实时加进来（已完成的默认勾选）。取消只停还在排队的； 正在生成的仍会计费，出图后不会保存。
        </div>
      )}
      {workingCount > 0 && <div className="wk-hint">还在跑 {workingCount} 张</div>}
      {jobError && <div className="wk-error-text">{designJobLevelErrorText(jobError)}</div>}
      {actionError && <div className="wk-error-text">{actionError}</div>}
    </div>
  );
}
