// The candidates of a finished generation to tick for keeping, with the prompt and model that made them.
import { Button } from "../../widgets/Button";
import { CandidateCell } from "./CandidateCell";
import type { GenerateController, GenResult, GenState } from "./controller";
import { KEEP_NOTE } from "./rules";

export function CandidateReview({
  ctl,
  s,
  result,
  onZoom,
}: {
  ctl: GenerateController;
  s: GenState;
  result: GenResult;
  onZoom: (index: number) => void;
}) {
  const okCount = result.images.filter((i) => i.ok).length;
  const keep = ctl.keepIndexes();
  return (
    <>
      <div className="wk-hint">提示词：{s.prompt}</div>
      {result.model && (
        <div className="wk-hint">模型：{s.options?.find((o) => o.model === result.model)?.label ?? result.model}</div>
      )}
      {s.banner && <div className="wk-error-text">{s.banner}</div>}
      <div className="wk-cands" style={{ gridTemplateColumns: "repeat(4, 1fr)" }}>
        {result.images.map((img) => (
          <CandidateCell
            key={img.index}
            image={img}
            thumb={img.tmpPath ? s.previews[img.tmpPath] : null}
            checked={s.selected.includes(img.index)}
            onToggle={() => ctl.toggle(img.index)}
            onZoom={() => onZoom(img.index)}
          />
        ))}
      </div>
      <div style={{ display: "flex", gap: 8, alignItems: "center" }}>
        <Button shape="field" size="small" onClick={() => ctl.selectAll(true)}>
          全选
        </Button>
        <Button shape="field" size="small" onClick={() => ctl.selectAll(false)}>
          全不选
        </Button>
        <span className="wk-hint">
          已选 {keep.length} / {okCount}
        </span>
        <span className="wk-hint" style={{ marginLeft: "auto" }}>
          {KEEP_NOTE}
        </span>
      </div>
      {s.phase === "committing" && <div className="wk-hint">正在保存选中的 {keep.length} 张…</div>}
    </>
  );
}
