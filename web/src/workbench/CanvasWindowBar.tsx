// The canvas window's title bar: its tabs, the free space that moves the window, and the
// refresh and window buttons.
import { contract } from "../shell/shell";
import { closeWindow, minimize, toggleMaximize } from "../shell/window";
import { Button } from "../widgets/Button";
import { modalTitle, type Tab, type TabSet } from "./canvasView";
import { CanvasWindowTab } from "./CanvasWindowTab";

const drag = { [contract.dragRegionAttribute]: "" };

export function CanvasWindowBar({
  set,
  active,
  now,
  onOpen,
  onCloseTab,
  onRefresh,
}: {
  set: TabSet;
  active: Tab | undefined;
  now: number;
  onOpen: (id: string) => void;
  onCloseTab: (id: string) => void;
  onRefresh: () => void;
}) {
  return (
    <div className="canvas-window-bar" data-window-frame>
      {!set.tabs.length && (
        <span className="canvas-window-title" {...drag}>
          {modalTitle(null, null, null, now)}
        </span>
      )}
      <div className="canvas-tabs" role="tablist" aria-label="打开的画布">
        {set.tabs.map((t) => (
          <CanvasWindowTab
            key={t.shownId}
            tab={t}
            active={t.shownId === set.activeId}
            onOpen={() => onOpen(t.shownId!)}
            onClose={() => onCloseTab(t.shownId!)}
          />
        ))}
      </div>
      {/* The bar's free space moves the window; tabs and buttons keep their clicks. */}
      <span className="canvas-drag-space" {...drag} />
      <Button
        type="button"
        kind="icon"
        title={active?.loading ? "正在刷新…" : "刷新当前画布"}
        disabled={!active || active.loading}
        onClick={onRefresh}
      >
        ↻
      </Button>
      <Button type="button" kind="icon" title="最小化" onClick={() => void minimize().catch(() => undefined)}>
        –
      </Button>
      <Button
        type="button"
        kind="icon"
        title="最大化 / 还原"
        onClick={() => void toggleMaximize().catch(() => undefined)}
      >
        ▢
      </Button>
      <Button
        type="button"
        kind="icon"
        title="关闭画布窗口（Esc）"
        onClick={() => void closeWindow().catch(() => undefined)}
      >
        ×
      </Button>
    </div>
  );
}
