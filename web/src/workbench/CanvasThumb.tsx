import { forwardRef, useCallback, useEffect, useRef, useState } from "react";
import { inShell, invoke } from "../shell/shell";
import {
  AUTO_COLLAPSE_BELOW,
  buildThumbDoc,
  contentTypeLabel,
  FRAME_SANDBOX,
  formatAgo,
  openCanvasWindow,
  readManual,
  resolveCollapsed,
  THUMB_DOC_HEIGHT,
  THUMB_DOC_WIDTH,
  useCanvasStore,
  writeManual,
} from "./canvas";
import "./workbench.css";
import { Button } from "../widgets/Button";

// A frame's document lives in the shell under an address of its own, so its policy
// header (not the page's) decides what it may run. While the next document is being
// published the last address stays, so the frame is not taken down between them.
export function useCanvasDocUrl(doc: string | null, script: boolean): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (doc === null || !inShell()) {
      setUrl(null);
      return;
    }
    let live = true;
    let held: string | null = null;
    invoke("canvas_doc_publish", { html: doc, script }).then(
      (u) => {
        held = u;
        if (live) setUrl(u);
        else void invoke("canvas_doc_release", { url: u }).catch(() => undefined);
      },
      (e) => console.warn("[canvas] 画布文档发布失败：", e),
    );
    return () => {
      live = false;
      if (held) void invoke("canvas_doc_release", { url: held }).catch(() => undefined);
    };
  }, [doc, script]);
  return url;
}

export const CanvasFrame = forwardRef<
  HTMLIFrameElement,
  {
    doc: string | null;
    script: boolean;
    title: string;
    className?: string;
    hidden?: boolean;
    onLoad?: () => void;
    inert?: boolean;
  }
>(function CanvasFrame({ doc, script, title, className, hidden, onLoad, inert }, ref) {
  const url = useCanvasDocUrl(doc, script);
  const frame = useRef<HTMLIFrameElement | null>(null);
  // The element keeps the address it was made with; every later document is loaded into
  // the same frame. A new frame for each update would leave WebKit's record of every
  // frame ever made behind in the program, and a changed src would add a history entry.
  const [first, setFirst] = useState<string | null>(null);
  const shown = useRef<string | null>(null);
  useEffect(() => {
    if (!url) {
      setFirst(null);
      shown.current = null;
      return;
    }
    if (shown.current === url) return;
    const win = frame.current?.contentWindow;
    if (shown.current === null || !win) setFirst(url);
    else win.location.replace(url);
    shown.current = url;
  }, [url]);
  const setFrame = useCallback(
    (el: HTMLIFrameElement | null) => {
      frame.current = el;
      if (typeof ref === "function") ref(el);
      else if (ref) ref.current = el;
    },
    [ref],
  );
  const src = first ?? url;
  if (!src) return null;
  return (
    <iframe
      ref={setFrame}
      title={title}
      className={className}
      src={src}
      sandbox={FRAME_SANDBOX}
      referrerPolicy="no-referrer"
      tabIndex={inert ? -1 : undefined}
      scrolling={inert ? "no" : undefined}
      style={{ display: hidden ? "none" : undefined, pointerEvents: inert ? "none" : undefined }}
      onLoad={onLoad}
    />
  );
});

// Brings the thumbnail into view inside its own scrolling column only. scrollIntoView
// would also scroll every clipped ancestor, shifting the whole window sideways with
// nothing to scroll it back.
export function revealInScroller(el: HTMLElement) {
  let box = el.parentElement;
  while (box) {
    const oy = getComputedStyle(box).overflowY;
    if ((oy === "auto" || oy === "scroll") && box.scrollHeight > box.clientHeight) break;
    box = box.parentElement;
  }
  if (!box) return;
  const top = el.getBoundingClientRect().top - box.getBoundingClientRect().top;
  const bottom = top + el.getBoundingClientRect().height;
  if (top < 0) box.scrollBy({ top, behavior: "smooth" });
  else if (bottom > box.clientHeight) box.scrollBy({ top: bottom - box.clientHeight, behavior: "smooth" });
}

export async function openCanvasOrModal(id: string | null) {
  if (!id) return;
  try {
    await openCanvasWindow(id);
  } catch (e) {
    console.warn("[canvas] 独立画布窗口打不开，改用页内大窗：", e);
    useCanvasStore.getState().openModal();
  }
}

export function CanvasThumb() {
  const { activeId, latestFrameId, count, unread, content, markRead, scrollRequest } = useCanvasStore();
  const [manual, setManual] = useState<boolean | null>(() => readManual());
  const [height, setHeight] = useState(() => window.innerHeight);
  const [width, setWidth] = useState(240);
  const [now, setNow] = useState(Date.now());
  const [flash, setFlash] = useState(false);
  const box = useRef<HTMLDivElement | null>(null);
  const root = useRef<HTMLDivElement | null>(null);
  const lastFrame = useRef(latestFrameId);
  const lastScroll = useRef(scrollRequest);

  useEffect(() => {
    const onResize = () => {
      const h = window.innerHeight;
      setHeight((old) => {
        if (old < AUTO_COLLAPSE_BELOW !== h < AUTO_COLLAPSE_BELOW) {
          writeManual(null);
          setManual(null);
        }
        return h;
      });
    };
    window.addEventListener("resize", onResize);
    const t = setInterval(() => setNow(Date.now()), 30_000);
    return () => {
      window.removeEventListener("resize", onResize);
      clearInterval(t);
    };
  }, []);
  useEffect(() => {
    const prev = lastFrame.current;
    lastFrame.current = latestFrameId;
    if (prev && latestFrameId && prev !== latestFrameId) {
      setFlash(true);
      const t = setTimeout(() => setFlash(false), 3000);
      return () => clearTimeout(t);
    }
  }, [latestFrameId]);
  useEffect(() => {
    if (scrollRequest !== lastScroll.current) {
      lastScroll.current = scrollRequest;
      if (root.current) revealInScroller(root.current);
    }
  }, [scrollRequest]);
  const collapsed = resolveCollapsed(manual, height);
  useEffect(() => {
    if (collapsed || !box.current || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(([e]) => setWidth(e.contentRect.width || 240));
    ro.observe(box.current);
    return () => ro.disconnect();
  }, [collapsed]);

  const id = content?.canvasId ?? activeId;
  const doc = content ? buildThumbDoc(content.content, content.contentType) : null;
  if (!activeId || !content) {
    return (
      <div ref={root} className="canvas-thumb-bar" title={activeId ? "正在加载画布缩略内容" : "还没有任何画布"}>
        {activeId ? `画布 ${activeId} · 加载中…` : "画布 · 暂无内容"}
      </div>
    );
  }
  const choose = (c: boolean) => {
    writeManual(c);
    setManual(c);
  };
  if (collapsed) {
    return (
      <Button
        kind="row"
        ref={root as never}
        type="button"
        className="canvas-thumb-bar clickable"
        title="展开画布缩略窗"
        onClick={() => {
          choose(false);
          markRead();
        }}
      >
        {`画布 ${id} · ${formatAgo(content.timestamp, now)}`}
        {unread && <i className="unread-dot" />}
      </Button>
    );
  }
  const scale = width / THUMB_DOC_WIDTH;
  return (
    <div ref={root} className={`canvas-thumb${flash ? " flash" : ""}`} data-testid="canvas-thumb">
      <div ref={box} className="canvas-thumb-box">
        <div
          style={{
            width: THUMB_DOC_WIDTH,
            height: THUMB_DOC_HEIGHT,
            transform: `scale(${scale})`,
            transformOrigin: "0 0",
          }}
        >
          <CanvasFrame
            doc={doc}
            script={contentTypeLabel(content.contentType) === "HTML"}
            title={`画布 ${id} 缩略`}
            className="canvas-thumb-frame"
            inert
          />
        </div>
        {/* Over the picture, under the unread dot: the whole picture opens the canvas window. */}
        <Button
          kind="plain"
          type="button"
          className="canvas-thumb-open"
          title={`画布 ${id} · 点击打开画布窗口`}
          onClick={() => {
            markRead();
            void openCanvasOrModal(id);
          }}
        />
        {unread && (
          <Button
            kind="plain"
            type="button"
            className="unread-dot-btn"
            title="有新内容"
            aria-label="有新内容"
            onClick={() => markRead()}
          />
        )}
      </div>
      <div className="canvas-thumb-strip">
        <span className="canvas-thumb-title">{`画布 ${id} · ${contentTypeLabel(content.contentType)} · ${formatAgo(content.timestamp, now)}`}</span>
        {count > 1 && (
          <span className="count-badge" title={`共 ${count} 张画布`}>
            {count}
          </span>
        )}
        <Button type="button" kind="icon" title="收起画布缩略窗" onClick={() => choose(true)}>
          ▾
        </Button>
      </div>
    </div>
  );
}

export function CanvasEntry({ rightOpen, onOpenRight }: { rightOpen?: boolean; onOpenRight?: () => void }) {
  const activeId = useCanvasStore((s) => s.activeId);
  return (
    <Button
      kind="plain"
      type="button"
      className="titlebar-action"
      data-testid="canvas-entry"
      title={rightOpen ? "定位到画布" : "展开右栏并定位到画布"}
      onClick={() => {
        if (!rightOpen) onOpenRight?.();
        useCanvasStore.getState().requestScroll();
        if (activeId) void openCanvasOrModal(activeId);
      }}
    >
      画布
    </Button>
  );
}
