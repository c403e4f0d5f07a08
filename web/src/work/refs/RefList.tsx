// A project's ordered references: drag by the handle (with auto-scroll), Alt+↑/↓,
// role menu, removal, and the count of rows below the box.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText, type ProjectRef, type WorkApi } from "../client";
import { Menu, MenuItem } from "../../widgets/Menu";
import { autoscrollDelta, dropIndexForY, moreText, remainingBelow, ROLES, waveformBars, type Rect } from "./rules";
import { Button } from "../../widgets/Button";

export function rowRects(container: HTMLElement | null): Rect[] {
  if (!container) return [];
  return Array.from(container.querySelectorAll<HTMLElement>("[data-ref-row]")).map((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom };
  });
}

function Waveform({ seed }: { seed: string }) {
  const bars = waveformBars(seed, 24);
  return (
    <svg width="40" height="24" viewBox="0 0 40 24" aria-hidden>
      {bars.map((h, i) => (
        <rect key={i} x={i * 1.6 + 1} y={(24 - h) / 2} width={1} height={h} style={{ fill: "var(--text-muted)" }} />
      ))}
    </svg>
  );
}

export function RefThumb({ r, api }: { r: ProjectRef; api: WorkApi }) {
  const [url, setUrl] = useState<string | null>(null);
  const path = r.kind === "character" ? r.portrait?.absPath : r.mediaKind === "image" ? r.absPath : null;
  const bytes = r.kind === "character" ? r.portrait?.bytes : r.bytes;
  useEffect(() => {
    if (!path || !api.thumb) return;
    let on = true;
    void api.thumb(path, bytes).then((u) => on && setUrl(u));
    return () => {
      on = false;
    };
  }, [api, path, bytes]);
  if (url) return <img src={url} alt="" />;
  if (r.mediaKind === "audio") return <Waveform seed={String(r.id)} />;
  if (r.mediaKind === "text") return <span>文案</span>;
  return <span>{r.kind === "character" ? "👤" : r.mediaKind === "video" ? "🎬" : "📦"}</span>;
}

export function RefList({
  api,
  projectId,
  refs,
  onRefs,
  onError,
}: {
  api: WorkApi;
  projectId: string;
  refs: ProjectRef[];
  onRefs: (r: ProjectRef[]) => void;
  onError: (t: string) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<{ id: string; from: number; to: number; y: number } | null>(null);
  const dragRef = useRef(drag);
  dragRef.current = drag;
  const [roleMenu, setRoleMenu] = useState<string | null>(null);
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [below, setBelow] = useState(0);
  const frame = useRef<number | null>(null);

  const run = async (f: () => Promise<unknown>) => {
    try {
      const list = (await f()) as ProjectRef[] | { refs?: unknown } | null;
      if (Array.isArray(list)) onRefs(list);
      else if (Array.isArray(list?.refs)) onRefs(list.refs);
    } catch (e) {
      onError(errorText(e));
    }
  };
  const recount = () => {
    const el = box.current;
    if (el) setBelow(remainingBelow(rowRects(el), el.getBoundingClientRect().bottom));
  };
  useLayoutEffect(recount, [refs]);
  useEffect(() => {
    const el = box.current;
    window.addEventListener("resize", recount);
    const ro = typeof ResizeObserver !== "undefined" && el ? new ResizeObserver(recount) : null;
    if (ro && el) ro.observe(el);
    return () => {
      window.removeEventListener("resize", recount);
      ro?.disconnect();
    };
  }, []);

  const stopLoop = () => {
    if (frame.current !== null) cancelAnimationFrame(frame.current);
    frame.current = null;
  };
  const loop = () => {
    const el = box.current;
    const d = dragRef.current;
    if (!el || !d) return stopLoop();
    const rect = el.getBoundingClientRect();
    const delta = autoscrollDelta(d.y, rect.top, rect.bottom);
    if (!delta) return stopLoop();
    el.scrollTop += delta;
    setDrag({ ...d, to: dropIndexForY(d.y, rowRects(el)) });
    frame.current = requestAnimationFrame(loop);
  };
  useEffect(() => stopLoop, []);

  const onMove = (e: React.PointerEvent) => {
    const d = dragRef.current;
    if (!d) return;
    const next = { ...d, y: e.clientY, to: dropIndexForY(e.clientY, rowRects(box.current)) };
    setDrag(next);
    dragRef.current = next;
    if (frame.current === null) frame.current = requestAnimationFrame(loop);
  };
  const onUp = () => {
    const d = dragRef.current;
    stopLoop();
    setDrag(null);
    if (d && d.to !== d.from) void run(() => api.moveProjectRef!(projectId, d.id, d.to));
  };

  return (
    <>
      <div className="wk-reflist" ref={box} onScroll={recount} data-testid="ref-list">
        {refs.map((r, i) => {
          const isChar = r.kind === "character";
          return (
            <div
              key={r.id}
              data-ref-row={r.id}
              tabIndex={0}
              className={`wk-ref${drag && drag.id !== r.id && drag.to === i ? " drop-before" : ""}${drag?.id === r.id ? " dragging" : ""}`}
              style={{ minHeight: isChar && open[r.id] ? 120 : 76 }}
              onKeyDown={(e) => {
                if (!e.altKey || (e.key !== "ArrowUp" && e.key !== "ArrowDown")) return;
                e.preventDefault();
                const to = i + (e.key === "ArrowUp" ? -1 : 1);
                if (to < 0 || to >= refs.length) return;
                void run(() => api.moveProjectRef!(projectId, r.id, to));
              }}
            >
              <Button
                kind="plain"
                className="wk-ref-handle"
                aria-label="拖动排序"
                title="拖动排序（Alt+↑/↓ 也可以）"
                onPointerDown={(e) => {
                  (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
                  const d = { id: r.id, from: i, to: i, y: e.clientY };
                  setDrag(d);
                  dragRef.current = d;
                }}
                onPointerMove={onMove}
                onPointerUp={onUp}
                onPointerCancel={onUp}
              >
                ⠿
              </Button>
              <span className="wk-ref-pos">{i + 1}</span>
              <div className="wk-ref-thumb">
                <RefThumb r={r} api={api} />
              </div>
              <div className="wk-ref-body">
                <div className="wk-ref-name">
                  <span className="wk-grow">{r.name}</span>
                  <span style={{ position: "relative" }}>
                    <Button
                      kind="plain"
                      className="wk-role-chip"
                      title="改这一条的角色"
                      onMouseDown={(e) => e.stopPropagation()}
                      onClick={() => setRoleMenu(roleMenu === r.id ? null : r.id)}
                    >
                      {r.role}
                    </Button>
                    {roleMenu === r.id && (
                      <Menu
                        onClose={() => setRoleMenu(null)}
                        keepOpenWithin=".wk-role-chip"
                        className="wk-menu"
                        label="角色"
                        style={{ position: "absolute", top: 24, right: 0, width: 120 }}
                      >
                        {ROLES.map((role) => (
                          <MenuItem
                            key={role}
                            className="wk-menu-item"
                            onClick={() => {
                              setRoleMenu(null);
                              void run(() => api.setProjectRefRole!(projectId, r.id, role));
                            }}
                          >
                            <span className="wk-grow">{role}</span>
                            {role === r.role && "✓"}
                          </MenuItem>
                        ))}
                      </Menu>
                    )}
                  </span>
                  {isChar && (
                    <Button
                      shape="field"
                      size="small"
                      style={{ height: 20 }}
                      title={open[r.id] ? "收起人像/音色明细" : "展开人像/音色明细"}
                      onClick={() => setOpen((o) => ({ ...o, [r.id]: !o[r.id] }))}
                    >
                      角色·人像+音色
                    </Button>
                  )}
                </div>
                {r.source && <div className="wk-ref-sub">{r.source}</div>}
                <div className="wk-ref-sub" title={r.absPath || r.relPath}>
                  {r.absPath || r.relPath}
                </div>
                {isChar && open[r.id] && (
                  <>
                    <div className="wk-ref-sub">
                      人像{" "}
                      {r.portrait
                        ? `${r.portrait.absPath} · ${r.portrait.width ?? "?"}×${r.portrait.height ?? "?"}`
                        : "（没有绑定人像）"}
                    </div>
                    <div className="wk-ref-sub">
                      音色 {r.voice ? r.voice.absPath : "（没有绑定音色）"}
                      {r.voiceId ? ` · voice_id=${r.voiceId}` : ""}
                    </div>
                  </>
                )}
              </div>
              <Button
                kind="close"
                aria-label="从参考里移除（不会删除素材）"
                title="从参考里移除（不会删除素材）"
                onClick={() => void run(() => api.removeProjectRef!(projectId, r.id))}
              >
                ×
              </Button>
            </div>
          );
        })}
      </div>
      {below > 0 && <div className="wk-more-below">{moreText(below)}</div>}
    </>
  );
}
