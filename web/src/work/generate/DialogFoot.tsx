// The dialog's buttons for each phase: generate, cancel, discard or keep, regenerate.
import { Button } from "../../widgets/Button";
import type { GenerateController, GenState } from "./controller";
import { blockedByNoImageModel, canSubmitPrompt, NO_MODEL_TEXT } from "./rules";

export function DialogFoot({ ctl, s }: { ctl: GenerateController; s: GenState }) {
  const opts = s.options;
  const keep = ctl.keepIndexes();
  const blocked = !canSubmitPrompt(s.prompt) || opts === null || blockedByNoImageModel(opts);
  return (
    <div className="wk-dialog-foot">
      {s.phase === "prompt" && (
        <>
          <span className="wk-grow">Ctrl/⌘ + Enter 生成</span>
          <Button shape="field" onClick={() => ctl.requestClose()}>
            取消
          </Button>
          <Button
            kind="primary"
            shape="field"
            disabled={blocked}
            title={opts === null ? "正在读取可用图片模型…" : opts.length === 0 ? NO_MODEL_TEXT : ""}
            onClick={() => void ctl.generate()}
          >
            生成
          </Button>
        </>
      )}
      {s.phase === "generating" && (
        <>
          <span className="wk-grow" />
          <Button shape="field" disabled={s.cancelling} onClick={() => ctl.cancel()}>
            {s.cancelling ? "正在取消…" : "取消"}
          </Button>
        </>
      )}
      {(s.phase === "reviewing" || s.phase === "committing") && (
        <>
          <span className="wk-grow" />
          <Button shape="field" disabled={s.phase === "committing"} onClick={() => ctl.set({ confirmDiscard: true })}>
            全部丢弃
          </Button>
          <Button
            kind="primary"
            shape="field"
            disabled={!keep.length || s.phase === "committing"}
            onClick={() => void ctl.keep()}
          >
            {keep.length ? `保留选中的 ${keep.length} 张` : "一张都没选"}
          </Button>
        </>
      )}
      {s.phase === "failed" && (
        <>
          <span className="wk-grow" />
          <Button shape="field" onClick={() => ctl.requestClose()}>
            关闭
          </Button>
          <Button kind="primary" shape="field" onClick={() => void ctl.generate()}>
            重新生成
          </Button>
        </>
      )}
    </div>
  );
}
