import { useEffect, useRef, useState, useCallback } from "react";
import { Dialog } from "../widgets/Dialog";
import { canvasApi, contentTypeLabel, buildThumbDoc, useCanvasStore } from "./canvas";
import {
  beginRefresh,
  beginShow,
  canvasErrorText,
  finishRequest,
  followStore,
  initialView,
  modalTitle,
  requestToken,
  type ViewState,
} from "./canvasView";
import { CanvasFrame } from "./CanvasThumb";
import { Button } from "../widgets/Button";

export function CanvasModal() {
  const s = useCanvasStore();
  const [view, setView] = useState<ViewState>(initialView());
  const viewRef = useRef(view);
  const [now, setNow] = useState(Date.now());
  const apply = useCallback((fn: (v: ViewState) => ViewState) => {
    const next = fn(viewRef.current);
    viewRef.current = next;
    setView(next);
  }, []);
  const fetchFor = useCallback(
    (v: ViewState) => {
      const token = requestToken(v);
      if (!token) return;
      canvasApi.latestContent(token.shownId).then(
        (content) => apply((x) => finishRequest(x, token, { content })),
        (e) => apply((x) => finishRequest(x, token, { error: canvasErrorText(e) })),
      );
    },
    [apply],
  );

  useEffect(() => {
    if (!s.modalOpen) {
      apply(() => initialView());
      return;
    }
    if (s.modalCanvasId !== viewRef.current.shownId) {
      apply((v) =>
        beginShow(v, s.modalCanvasId, { activeId: s.activeId, latestFrameId: s.latestFrameId, content: s.content }),
      );
      if (viewRef.current.loading) fetchFor(viewRef.current);
    } else {
      apply((v) => followStore(v, { activeId: s.activeId, latestFrameId: s.latestFrameId, content: s.content }));
    }
  }, [s.modalOpen, s.modalCanvasId, s.activeId, s.latestFrameId, s.content, apply, fetchFor]);
  useEffect(() => {
    if (!s.modalOpen) return;
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(t);
  }, [s.modalOpen]);
  if (!s.modalOpen) return null;
  const c = view.content;
  return (
    <Dialog onClose={s.closeModal} backdropClassName="canvas-modal-backdrop" className="canvas-modal" label="画布">
      <div className="canvas-modal-head">
        <span className="canvas-modal-title">{modalTitle(view.shownId, c?.contentType, c?.timestamp, now)}</span>
        <Button
          type="button"
          kind="icon"
          title={view.loading ? "正在刷新…" : "刷新画布内容"}
          onClick={() => {
            apply(beginRefresh);
            fetchFor(viewRef.current);
          }}
        >
          ↻
        </Button>
        {s.count > 1 && (
          <select
            title="切换画布（只影响这个窗口）"
            value={s.modalCanvasId ?? ""}
            onChange={(e) => s.setModalCanvas(e.target.value)}
          >
            {s.canvases.map((id) => (
              <option key={id} value={id}>
                {id}
              </option>
            ))}
          </select>
        )}
        <Button type="button" kind="icon" title="关闭大窗（Esc）" onClick={() => s.closeModal()}>
          ×
        </Button>
      </div>
      {view.error && <div className="canvas-error">{view.error}</div>}
      <div className="canvas-modal-body">
        {c ? (
          <CanvasFrame
            doc={buildThumbDoc(c.content, c.contentType)}
            script={contentTypeLabel(c.contentType) === "HTML"}
            title={`画布 ${view.shownId}`}
            className="canvas-window-frame"
          />
        ) : (
          <div className="canvas-overlay-title">
            {view.loading ? "正在加载画布…" : view.shownId ? `画布 ${view.shownId} 还没有可显示的内容` : "暂无画布"}
          </div>
        )}
      </div>
    </Dialog>
  );
}
