// One candidate: its preview to tick or zoom, or why it did not pass.
import type { GenImage } from "./controller";
import { Button } from "../../widgets/Button";

export function CandidateCell({
  image,
  thumb,
  checked,
  onToggle,
  onZoom,
}: {
  image: GenImage;
  thumb?: string | null;
  checked: boolean;
  onToggle: () => void;
  onZoom: () => void;
}) {
  if (!image.ok) {
    return (
      <div className="wk-cand bad" title={image.error}>
        <div>这一张没过审</div>
        <div className="wk-hint">{image.error || "接口没给原因"}</div>
      </div>
    );
  }
  return (
    <div className={`wk-cand${checked ? " on" : ""}`}>
      <Button kind="tile" className="wk-cand-zoom" onClick={onZoom}>
        {thumb ? (
          <img src={thumb} alt={`候选 ${image.index + 1}`} title="放大" />
        ) : (
          <span>{image.width && image.height ? `${image.width}×${image.height}` : "没有预览"}</span>
        )}
      </Button>
      <label className="wk-cand-check">
        <input type="checkbox" checked={checked} onChange={onToggle} aria-label={`保留第 ${image.index + 1} 张`} />
        {image.index + 1}
      </label>
    </div>
  );
}
