// The canvas window: one tab per canvas, each a sandboxed frame; it follows the main
// window's active canvas and records what a canvas reports back.
import { useEffect, useRef } from "react";
import { inShell, invoke } from "../shell/shell";
import { setTitle } from "../shell/window";
import { closeTab, findTab, refreshTab, restoreMessage, type Token } from "./canvasView";
import { CanvasWindowBar } from "./CanvasWindowBar";
import { CanvasWindowBody } from "./CanvasWindowBody";
import { useCanvasWindowTabs } from "./useCanvasWindowTabs";
import "./workbench.css";

export function CanvasWindowApp() {
  const frames = useRef(new Map<string, HTMLIFrameElement | null>());
  const { set, now, snap, update, load, open } = useCanvasWindowTabs(frames);

  const active = set.activeId ? findTab(set, set.activeId) : undefined;
  useEffect(() => {
    if (inShell()) void setTitle(set.activeId ? `画布 ${set.activeId}` : "画布").catch(() => undefined);
  }, [set.activeId]);

  const onFrameLoad = (id: string) => {
    invoke("canvas_settings_read", { canvasId: id }).then(
      (data) => {
        if (data !== null && data !== undefined)
          frames.current.get(id)?.contentWindow?.postMessage(restoreMessage(data), "*");
      },
      (err) => console.warn("[canvas] 设置回填失败（忽略）", err),
    );
  };
  const onCloseTab = (id: string) => {
    let needs = false;
    let next: string | null = null;
    update((s) => {
      const r = closeTab(s, id, Date.now(), snap.current);
      needs = r.load;
      next = r.state.activeId;
      return r.state;
    });
    if (needs && next) void load(next);
  };
  const onRefresh = () => {
    let token: Token | null = null;
    update((s) => {
      const r = refreshTab(s, Date.now());
      token = r.token;
      return r.state;
    });
    if (token && set.activeId) void load(set.activeId, token);
  };

  return (
    <div className="canvas-window">
      <CanvasWindowBar
        set={set}
        active={active}
        now={now}
        onOpen={open}
        onCloseTab={onCloseTab}
        onRefresh={onRefresh}
      />
      <CanvasWindowBody set={set} active={active} frames={frames} onFrameLoad={onFrameLoad} />
    </div>
  );
}
