// The canvas window: one tab per canvas, each a sandboxed frame; it follows the main
// window's active canvas and records what a canvas reports back.
import { useCallback, useEffect, useRef, useState } from "react";
import { contract, inShell, invoke, listen } from "../bridge/shell";
import { closeWindow, minimize, setTitle, toggleMaximize } from "../bridge/window";
import { canvasApi, contentTypeLabel, parseCanvasId, type LatestContent } from "./canvas";
import {
  applyFollowError,
  applyFrame,
  applyResult,
  closeTab,
  docForContent,
  emptySnapshot,
  evictTabs,
  findTab,
  markUnread,
  modalTitle,
  openAllTabs,
  openTab,
  parseCanvasEvent,
  recordArgs,
  refreshTab,
  requestToken,
  restoreMessage,
  type Snapshot,
  type TabSet,
  type Token,
} from "./canvasView";
import { CanvasFrame } from "./CanvasThumb";
import "./workbench.css";
import { Button } from "../widgets/Button";

const drag = { [contract.dragRegionAttribute]: "" };
const errText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : "") || "画布内容拉取失败";

export function CanvasWindowApp() {
  const [set, setSet] = useState<TabSet>({ tabs: [], activeId: null });
  const [now, setNow] = useState(Date.now());
  const setRef = useRef(set);
  const snap = useRef<Snapshot>(emptySnapshot());
  const frames = useRef(new Map<string, HTMLIFrameElement | null>());

  const update = useCallback((fn: (s: TabSet) => TabSet) => {
    const next = evictTabs(fn(setRef.current), Date.now());
    if (next !== setRef.current) {
      setRef.current = next;
      setSet(next);
    }
  }, []);
  const load = useCallback(
    async (id: string, token?: Token | null) => {
      const t = token ?? (findTab(setRef.current, id) ? requestToken(findTab(setRef.current, id)!) : null);
      try {
        const content = await canvasApi.latestContent(id);
        update((s) => applyResult(s, id, t, { content }));
      } catch (e) {
        update((s) => applyResult(s, id, t, { error: errText(e) }));
      }
    },
    [update],
  );
  const open = useCallback(
    (id: string) => {
      let needs = false;
      update((s) => {
        const r = openTab(s, id, Date.now(), snap.current);
        needs = r.load;
        return r.state;
      });
      if (needs) void load(id);
    },
    [update, load],
  );

  useEffect(() => {
    const t = setInterval(() => {
      setNow(Date.now());
      update((s) => s);
    }, 30_000);
    const first = parseCanvasId(location.search);
    if (first) open(first);
    void canvasApi.list().then(
      (ids) => {
        let loads: string[] = [];
        update((s) => {
          const r = openAllTabs(s, ids, first ?? s.activeId ?? ids[0] ?? null, Date.now(), snap.current);
          loads = r.loads;
          return r.state;
        });
        loads.forEach((id) => void load(id));
      },
      () => undefined,
    );
    return () => clearInterval(t);
  }, [open, load, update]);

  useEffect(() => {
    if (!inShell()) return;
    const offs: (() => void)[] = [];
    let gone = false;
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => (gone ? off() : offs.push(off)),
        () => undefined,
      );
    void keep(
      listen<any>("canvas://show", (e) => {
        const id = e.payload?.id;
        if (typeof id === "string" && id) open(id);
      }),
    );
    void keep(
      listen<any>("canvas://active", (e) => {
        const p = e.payload ?? {};
        const text = (v: unknown) => (typeof v === "string" && v ? v : null);
        const activeId = text(p.activeId);
        const latestFrameId = text(p.latestFrameId);
        const held = snap.current.content && snap.current.content.canvasId === activeId ? snap.current.content : null;
        snap.current = { activeId, latestFrameId, content: held };
        let loads: string[] = [];
        let added: string[] = [];
        update((s) => {
          const before = new Set(s.tabs.map((t) => t.shownId));
          const r = openAllTabs(s, Array.isArray(p.canvases) ? p.canvases : [], s.activeId, Date.now(), snap.current);
          loads = r.loads;
          added = r.state.tabs.map((t) => t.shownId!).filter((id) => !before.has(id));
          let st = r.state;
          for (const id of added) if (!loads.includes(id)) st = markUnread(st, id);
          return st;
        });
        loads.forEach((id) => void load(id).then(() => update((s) => markUnread(s, id))));
        if (!activeId || !findTab(setRef.current, activeId)) return;
        if (setRef.current.activeId !== activeId) {
          update((s) => markUnread(s, activeId));
          return;
        }
        const tab = findTab(setRef.current, activeId)!;
        if (latestFrameId && latestFrameId !== tab.frameId) {
          canvasApi.latestContent(activeId).then(
            (content: LatestContent) => {
              if (content.canvasId === snap.current.activeId) snap.current = { ...snap.current, content };
              update((s) => applyFrame(s, activeId, snap.current));
            },
            (err) => update((s) => applyFollowError(s, activeId, errText(err))),
          );
        }
      }),
    );
    const onMessage = (e: MessageEvent) => {
      let id: string | null = null;
      for (const [cid, f] of frames.current) if (f && f.contentWindow === e.source) id = cid;
      if (!id) return;
      const ev = parseCanvasEvent(e.data);
      if (!ev) return;
      void invoke("canvas_event_record", recordArgs(id, ev)).catch((err) =>
        console.warn("[canvas] 事件未落盘（忽略）", err),
      );
    };
    window.addEventListener("message", onMessage);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") void closeWindow().catch(() => undefined);
    };
    window.addEventListener("keydown", onKey);
    return () => {
      gone = true;
      offs.forEach((off) => off());
      window.removeEventListener("message", onMessage);
      window.removeEventListener("keydown", onKey);
    };
  }, [open, load, update]);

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

  let overlay: string[] | null = null;
  if (!active || !(active.live && active.content)) {
    if (!set.tabs.length)
      overlay = ["没有打开的画布", "从主窗口点一张画布就会在这里开一个标签；关最后一个标签不会关窗口。"];
    else if (active?.loading) overlay = ["正在加载画布…"];
    else if (active) overlay = [`画布 ${active.shownId} 还没有可显示的内容`];
    else overlay = ["没有打开的画布"];
  }

  return (
    <div className="canvas-window">
      <div className="canvas-window-bar">
        {!set.tabs.length && (
          <span className="canvas-window-title" {...drag}>
            {modalTitle(null, null, null, now)}
          </span>
        )}
        <div className="canvas-tabs" role="tablist" aria-label="打开的画布">
          {set.tabs.map((t) => (
            <div
              key={t.shownId}
              role="tab"
              aria-selected={t.shownId === set.activeId}
              className={`canvas-tab${t.shownId === set.activeId ? " active" : ""}`}
              title={`画布 ${t.shownId}`}
              onClick={() => open(t.shownId!)}
            >
              <span className="canvas-tab-text">{t.shownId}</span>
              {t.unread && <i className="unread-dot" title="这边来了新内容" />}
              <button
                type="button"
                className="canvas-tab-close"
                title={`关闭标签 ${t.shownId}`}
                onClick={(e) => {
                  e.stopPropagation();
                  let needs = false;
                  let next: string | null = null;
                  update((s) => {
                    const r = closeTab(s, t.shownId!, Date.now(), snap.current);
                    needs = r.load;
                    next = r.state.activeId;
                    return r.state;
                  });
                  if (needs && next) void load(next);
                }}
              >
                ×
              </button>
            </div>
          ))}
        </div>
        {/* The bar's free space moves the window; tabs and buttons keep their clicks. */}
        <span className="canvas-drag-space" {...drag} />
        <Button
          type="button"
          kind="icon"
          title={active?.loading ? "正在刷新…" : "刷新当前画布"}
          disabled={!active || active.loading}
          onClick={() => {
            let token: Token | null = null;
            update((s) => {
              const r = refreshTab(s, Date.now());
              token = r.token;
              return r.state;
            });
            if (token && set.activeId) void load(set.activeId, token);
          }}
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
    </div>
  );
}
