// The canvas window's body: the live tabs' frames (only the active one shown), the
// active tab's error, and what stands in for a tab with nothing to show yet.
import { contentTypeLabel } from "./canvas";
import { docForContent, type Tab, type TabSet } from "./canvasView";
import { CanvasFrame } from "./CanvasThumb";
import type { CanvasFrames } from "./useCanvasWindowTabs";

function overlayLines(set: TabSet, active: Tab | undefined): string[] | null {
  if (active && active.live && active.content) return null;
  if (!set.tabs.length) return ["没有打开的画布", "从主窗口点一张画布就会在这里开一个标签；关最后一个标签不会关窗口。"];
  if (active?.loading) return ["正在加载画布…"];
  if (active) return [`画布 ${active.shownId} 还没有可显示的内容`];
  return ["没有打开的画布"];
}

export function CanvasWindowBody({
  set,
  active,
  frames,
  onFrameLoad,
}: {
  set: TabSet;
  active: Tab | undefined;
  frames: CanvasFrames;
  onFrameLoad: (id: string) => void;
}) {
  const overlay = overlayLines(set, active);
  return (
    <div className="canvas-window-body">
      {active?.error && <div className="canvas-error">{active.error}</div>}
      {set.tabs
        .filter((t) => t.live && t.content)
        .map((t) => (
          <CanvasFrame
            key={t.shownId}
            ref={(el) => void frames.current.set(t.shownId!, el)}
            doc={docForContent(t.content!)}
            script={contentTypeLabel(t.content!.contentType) === "HTML"}
            title={`画布 ${t.shownId}`}
            className="canvas-window-frame"
            hidden={t.shownId !== set.activeId}
            onLoad={() => onFrameLoad(t.shownId!)}
          />
        ))}
      {overlay && (
        <div className="canvas-overlay">
          {overlay.map((line, i) => (
            <div key={i} className={i ? "canvas-overlay-note" : "canvas-overlay-title"}>
              {line}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
