// The bar under a job's results: how many are ticked, what keeping them did, and the keep button.
import { SwapButton } from "../../widgets/SwapButton";
import { Button, buttonClass } from "../../widgets/Button";
import { WorkActionBar } from "../widgets";
import { designCommitLine, designKeepSelectionLine, type CommitResult } from "./rules";

export function ResultKeepBar({
  selectedCount,
  committing,
  commit,
  commitError,
  onKeep,
  onOpenMaterial,
}: {
  selectedCount: number;
  committing: boolean;
  commit: CommitResult | null;
  commitError: string | null;
  onKeep: () => void;
  onOpenMaterial: (folderRel: string) => void;
}) {
  return (
    <WorkActionBar
      testId="design-keep-bar"
      info={
        <span>
          <span data-testid="design-keep-line">{designKeepSelectionLine(selectedCount)}</span>
          {commit && (
            <span className="dz-commit-line" data-testid="design-commit-line">
              {" "}
              {designCommitLine(commit)}
            </span>
          )}
          {commitError && <span className="wk-error-text"> {commitError}</span>}
        </span>
      }
    >
      {commit && (
        <Button shape="field" onClick={() => onOpenMaterial(commit.folderRel ?? "")}>
          在素材库中打开
        </Button>
      )}
      <SwapButton
        className={buttonClass({ shape: "field", kind: "primary" })}
        data-testid="design-keep"
        disabled={committing || !selectedCount}
        title={
          committing
            ? "正在把勾选的图写进素材库"
            : selectedCount
              ? `把勾选的 ${selectedCount} 张保留进素材库`
              : "先勾选要保留的图"
        }
        onClick={onKeep}
      >
        {committing ? (
          <>
            <span className="wk-spin" /> 正在写入素材库…
          </>
        ) : (
          "保留进素材库"
        )}
      </SwapButton>
    </WorkActionBar>
  );
}
