// The image generation dialog: prompt, count, aspect and model; candidates to review;
// the kept ones become assets of the folder, the rest are discarded.
import { useEffect, useState, useSyncExternalStore } from "react";
import { useLatest } from "../../lib/useLatest";
import type { WorkApi } from "../client";
import { WorkDialog } from "../widgets";
import { CandidateReview } from "./CandidateReview";
import { CandidateZoom } from "./CandidateZoom";
import { useMadeFor } from "../../lib/useMadeFor";
import { GenerateController, type CommitAnswer } from "./controller";
import { DialogFoot } from "./DialogFoot";
import { DiscardConfirm } from "./DiscardConfirm";
import { PromptForm } from "./PromptForm";
import { CANCEL_NOTE } from "./rules";
import { Button } from "../../widgets/Button";

export { CandidateCell } from "./CandidateCell";

export function GenerateDialog(props: {
  api: WorkApi;
  category: string;
  categoryLabel: string;
  folder: string;
  folderLabel: string;
  initialPrompt?: string;
  onClose: (prompt: string) => void;
  onCommitted: (answer: CommitAnswer) => void;
}) {
  // The dialog works for the folder it opened on; its two answers go to the handlers of the
  // latest render.
  const handlers = useLatest(props);
  const ctl = useMadeFor(
    [],
    () =>
      new GenerateController({
        ...props,
        onClose: (prompt) => handlers.current.onClose(prompt),
        onCommitted: (answer) => handlers.current.onCommitted(answer),
      }),
  );
  const s = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  const [zoom, setZoom] = useState<number | null>(null);
  useEffect(() => {
    void ctl.loadModels();
    return () => ctl.dispose();
  }, [ctl]);

  const busy = s.phase === "generating" || s.phase === "committing";
  const width = s.phase === "reviewing" ? 820 : 560;
  const title = {
    prompt: `生成素材 · ${props.categoryLabel}`,
    generating: `正在生成 ${s.count} 张 · 已用 ${s.elapsed} 秒`,
    reviewing: `${s.result?.images.length ?? 0} 张候选中，保留哪些？`,
    committing: "正在保存…",
    failed: "没能生成",
  }[s.phase];

  return (
    <WorkDialog
      onClose={() => ctl.requestClose()}
      className="wk-dialog"
      style={{ width, maxWidth: "calc(100vw - 32px)" }}
      label="生成素材"
      data-testid="generate-dialog"
    >
      <div className="wk-dialog-head">
        <span className="wk-grow" data-testid="generate-title">
          {title}
        </span>
        <Button
          kind="close"
          disabled={busy}
          title={busy ? "生成中，可先取消" : "关闭"}
          onClick={() => ctl.requestClose()}
        >
          ×
        </Button>
      </div>
      <div className="wk-dialog-body">
        {s.phase === "prompt" && (
          <PromptForm ctl={ctl} s={s} category={props.category} folderLabel={props.folderLabel} />
        )}
        {s.phase === "generating" && (
          <>
            <div>{s.count} 张一起在跑，通常 13~22 秒</div>
            <div className="wk-cands" style={{ gridTemplateColumns: "1fr 1fr" }}>
              {Array.from({ length: s.count }, (_, i) => (
                <div key={i} className="wk-cand wk-pulse" />
              ))}
            </div>
            <div className="wk-hint">{CANCEL_NOTE}</div>
            {s.hint && <div className="wk-hint">{s.hint}</div>}
          </>
        )}
        {(s.phase === "reviewing" || s.phase === "committing") && s.result && (
          <CandidateReview ctl={ctl} s={s} result={s.result} onZoom={setZoom} />
        )}
        {s.phase === "failed" && (
          <>
            <div className="wk-error-text" style={{ fontSize: 14 }} data-testid="generate-error">
              {s.error?.text || "生成失败"}
            </div>
            <div className="wk-hint">已用 {s.elapsed} 秒 · 提示词保留在弹窗里（关掉再点「✨ 生成」还在）</div>
          </>
        )}
      </div>
      <DialogFoot ctl={ctl} s={s} />
      {zoom !== null && <CandidateZoom s={s} index={zoom} onClose={() => setZoom(null)} />}
      {s.confirmDiscard && <DiscardConfirm ctl={ctl} />}
    </WorkDialog>
  );
}
