// One canvas's tab in the canvas window's bar.
import type { Tab } from "./canvasView";
import { Button } from "../widgets/Button";

export function CanvasWindowTab({
  tab,
  active,
  onOpen,
  onClose,
}: {
  tab: Tab;
  active: boolean;
  onOpen: () => void;
  onClose: () => void;
}) {
  return (
    <div className={`canvas-tab${active ? " active" : ""}`} title={`画布 ${tab.shownId}`}>
      <Button type="button" kind="plain" role="tab" aria-selected={active} className="row-main" onClick={onOpen}>
        <span className="canvas-tab-text">{tab.shownId}</span>
        {tab.unread && <i className="unread-dot" title="这边来了新内容" />}
      </Button>
      <Button type="button" kind="close" title={`关闭标签 ${tab.shownId}`} onClick={onClose}>
        ×
      </Button>
    </div>
  );
}
