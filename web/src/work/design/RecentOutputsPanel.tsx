// The right column outside a video project: the recent design batches of the current kind,
// an opened batch's shots, the card menu with remake, and the full-window image.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { CanvasThumb } from "../../workbench/CanvasThumb";
import { defaultReveal, errorText, type WorkApi } from "../client";
import { Dialog } from "../../widgets/Dialog";
import { Menu } from "../../widgets/Menu";
import { RecentOutputsController, remakeRowHint } from "./recentController";
import {
  cardKeepLabel,
  cardMeta,
  cardTitle,
  collapseLabel,
  failLine,
  menuPosition,
  outputShots,
  panelEmptyText,
  panelScope,
  progressOf,
  relativeTimeLabel,
  scopeLabel,
  seeAllLabel,
  shouldSeeAll,
  splitCards,
  visibleCards,
  type OutputCard,
  type PanelMode,
} from "./recentRules";
import type { Prefill } from "./remake";
import "./sets.css";
import { Button } from "../../widgets/Button";

export function MenuRow({
  testId,
  icon,
  label,
  disabled,
  hint,
  onRun,
  loading,
}: {
  testId: string;
  icon: string;
  label: string;
  disabled?: boolean;
  hint?: string;
  onRun: () => void;
  loading?: boolean;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      className="ds-menu-row"
      data-testid={testId}
      disabled={disabled}
      title={hint || undefined}
      onClick={() => !disabled && onRun()}
    >
      <span className="ds-menu-icon" aria-hidden>
        {loading ? "…" : icon}
      </span>
      <span>{label}</span>
    </button>
  );
}

export function OutputLightbox({
  src,
  alt,
  onClose,
  returnFocusRef,
}: {
  src: string | null;
  alt: string;
  onClose: () => void;
  returnFocusRef?: RefObject<HTMLElement | null>;
}) {
  const closeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const page = document.querySelector<HTMLElement>('[data-testid="work-page"]');
    const wasInert = page?.hasAttribute("inert") ?? false;
    page?.setAttribute("inert", "");
    closeRef.current?.focus();
    const back = returnFocusRef?.current;
    return () => {
      if (!wasInert) page?.removeAttribute("inert");
      back?.focus();
    };
  }, []);
  return (
    <Dialog
      portal
      lockScroll
      onClose={onClose}
      className="ds-lightbox"
      label="查看大图"
      data-testid="output-lightbox"
      onClick={(e) => e.target === e.currentTarget && onClose()}
    >
      {src ? (
        <img src={src} alt={alt} className="ds-lightbox-img" onClick={(e) => e.stopPropagation()} />
      ) : (
        <div className="ds-lightbox-none">这张图还没加载出来</div>
      )}
      <button
        ref={closeRef}
        className="ds-lightbox-close"
        aria-label="关闭大图"
        title="关闭大图（Esc）"
        onClick={onClose}
      >
        ×
      </button>
    </Dialog>
  );
}

// Addresses of the shot pictures, asked once per path.
function useShotSources(api: WorkApi, paths: string[]) {
  const [srcs, setSrcs] = useState<Record<string, string | null>>({});
  const asked = useRef(new Set<string>());
  useEffect(() => {
    let on = true;
    for (const p of paths) {
      if (asked.current.has(p) || !api.thumb) continue;
      asked.current.add(p);
      api.thumb(p).then(
        (url) => on && setSrcs((m) => ({ ...m, [p]: url ?? null })),
        () => on && setSrcs((m) => ({ ...m, [p]: null })),
      );
    }
    return () => {
      on = false;
    };
  }, [paths.join("\n")]);
  return srcs;
}

export function RecentOutputsPanel({
  mode,
  node,
  api,
  initialCards,
  onRemake,
  onOpenMaterial,
  reveal = defaultReveal,
  now,
}: {
  mode: PanelMode;
  node: string | null;
  api: WorkApi;
  initialCards?: OutputCard[];
  onRemake: (prefill: Prefill, productMissing: boolean) => void;
  onOpenMaterial?: (category: string, folder: string) => void;
  reveal?: (path: string) => Promise<unknown>;
  now?: number;
}) {
  const scope = panelScope(mode, node);
  const ctl = useMemo(() => new RecentOutputsController(api, scope, initialCards), [api, scope]);
  const s = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  const [lightbox, setLightbox] = useState(false);
  const [clock, setClock] = useState(() => Date.now());
  const largeRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    ctl.mount();
    if (!initialCards) void ctl.load();
    return () => ctl.dispose();
  }, [ctl]);
  useEffect(() => {
    const t = setInterval(() => setClock(Date.now()), 30_000);
    return () => clearInterval(t);
  }, []);

  const time = now ?? clock;
  const active = Boolean(scope);
  const { running, finished } = splitCards(s.cards);
  const shown = visibleCards(finished, s.all);
  const openCard = s.openId ? (s.cards.find((c) => c.jobId === s.openId) ?? null) : null;
  const shots = openCard ? outputShots(s.detail, openCard) : [];
  const srcs = useShotSources(
    api,
    shots.map((x) => x.path),
  );
  const shot = shots.length ? shots[Math.min(s.shotIndex, shots.length - 1)] : null;
  const shotSrc = shot ? (srcs[shot.path] ?? null) : null;

  const openMenuAt = (c: OutputCard, x: number, y: number) => {
    const p = menuPosition(x, y, window.innerWidth, window.innerHeight);
    void ctl.openMenu(c, p.left, p.top);
  };

  const menu = s.menu;
  const detail = menu?.detail ?? null;
  const revealPath = (detail?.items?.[0]?.absPath as string | undefined) || detail?.folderAbs || "";
  const canOpenLibrary = Boolean(detail?.category && detail?.folderRel);

  return (
    <div className="wk-right ds-recent" data-testid="recent-outputs">
      <CanvasThumb />
      <div className="ds-recent-head">
        <span className="ds-recent-title">近期成品{scope ? ` · ${scopeLabel(scope)}` : ""}</span>
        {active && <span className="wk-hint">{s.cards.length} 批</span>}
        <button
          className="ds-icon"
          aria-label="刷新近期成品"
          title="重新拉取近期成品"
          disabled={s.loading || !active || !api.designOutputsRecent}
          onClick={() => void ctl.load()}
          data-testid="recent-refresh"
        >
          ↻
        </button>
      </div>
      <div className="ds-recent-body">
        {!active && <div className="ds-recent-empty">{panelEmptyText(mode)}</div>}
        {active && s.error && (
          <div className="ds-recent-error" role="alert">
            <span>{s.error}</span>
            {api.designOutputsRecent && (
              <Button shape="field" size="small" onClick={() => void ctl.load()}>
                重试
              </Button>
            )}
          </div>
        )}
        {active && s.loaded && !s.error && s.cards.length === 0 && (
          <div className="ds-recent-empty">{panelEmptyText(mode)}</div>
        )}
        {running.length > 0 && (
          <>
            <div className="ds-recent-group">生成中 · {running.length}</div>
            {running.map((c) => {
              const p = progressOf(c);
              return (
                <div
                  key={c.jobId}
                  className="ds-card ds-card-running"
                  data-testid="recent-card"
                  data-job={c.jobId}
                  tabIndex={0}
                  onClick={() => void ctl.toggle(c)}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    openMenuAt(c, e.clientX, e.clientY);
                  }}
                >
                  <span className="ds-spin" aria-hidden />
                  <div className="ds-card-text">
                    <div className="ds-card-title">{cardTitle(c)}</div>
                    <div className="ds-card-meta">{p.label}</div>
                    <div className="ds-progress">
                      <div style={{ width: `${p.percent}%` }} />
                    </div>
                  </div>
                </div>
              );
            })}
          </>
        )}
        {shown.map((c) => {
          const open = s.openId === c.jobId;
          const thumb = c.thumbPath ? s.thumbs[c.thumbPath] : null;
          return (
            <div key={c.jobId} className={`ds-card-wrap${open ? " open" : ""}`}>
              <div
                className="ds-card"
                data-testid="recent-card"
                data-job={c.jobId}
                tabIndex={0}
                aria-expanded={open}
                onClick={() => void ctl.toggle(c)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  openMenuAt(c, e.clientX, e.clientY);
                }}
                onKeyDown={(e) => {
                  if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
                    e.preventDefault();
                    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                    openMenuAt(c, r.left + 12, r.top + 12);
                  } else if (e.key === "Enter") void ctl.toggle(c);
                }}
              >
                <div className="ds-card-thumb">{thumb ? <img src={thumb} alt="" /> : <span aria-hidden>▣</span>}</div>
                <div className="ds-card-text">
                  <div className="ds-card-title">{cardTitle(c)}</div>
                  <div className="ds-card-meta">
                    {relativeTimeLabel(c.createdAt, time)} · {cardMeta(c)}
                  </div>
                  <div className="ds-card-keep" data-testid="recent-keep">
                    {cardKeepLabel(c)}
                  </div>
                </div>
              </div>
              {open && (
                <div className="ds-open" data-testid="recent-open">
                  {s.detailError && <div className="wk-error-text">{s.detailError}</div>}
                  {s.detail && shots.length === 0 && <div className="wk-hint">这批没有成功的图</div>}
                  {shot && (
                    <button
                      ref={largeRef}
                      className="ds-open-large"
                      title={shot.label}
                      onClick={() => shotSrc && setLightbox(true)}
                      data-testid="recent-large"
                    >
                      {shotSrc ? (
                        <img src={shotSrc} alt={shot.label} />
                      ) : (
                        <span className="wk-hint">大图还在加载…</span>
                      )}
                    </button>
                  )}
                  {shot && <div className="ds-card-meta">{shot.label}</div>}
                  {failLine(s.detail, c) && (
                    <div className="ds-fail" title="这一批有失败的图（单张重试不在本单）">
                      {failLine(s.detail, c)}
                    </div>
                  )}
                  {shots.length > 1 && (
                    <div className="ds-shots">
                      {shots.map((x, i) => (
                        <button
                          key={x.path}
                          className={`ds-shot${i === s.shotIndex ? " on" : ""}`}
                          title={x.label}
                          onClick={() => ctl.showShot(i, shots.length)}
                          data-testid="recent-shot"
                        >
                          {srcs[x.path] ? <img src={srcs[x.path]!} alt={x.label} /> : <span aria-hidden>▣</span>}
                        </button>
                      ))}
                    </div>
                  )}
                </div>
              )}
            </div>
          );
        })}
        {shouldSeeAll(finished.length) && (
          <button className="ds-more" onClick={() => ctl.seeAll(!s.all)}>
            {s.all ? collapseLabel() : seeAllLabel(finished.length)}
          </button>
        )}
      </div>
      {menu && (
        <Menu
          portal
          onClose={() => ctl.closeMenu()}
          className="ds-menu"
          style={{ left: menu.x, top: menu.y }}
          data-testid="recent-menu"
        >
          <MenuRow
            testId="menu-remake"
            icon="↺"
            label="重新制作"
            loading={menu.reading}
            disabled={menu.reading || !menu.analysis?.prefill}
            hint={remakeRowHint(menu)}
            onRun={() => {
              const a = menu.analysis;
              ctl.closeMenu();
              if (a?.prefill) onRemake(a.prefill, a.productMissing);
            }}
          />
          <MenuRow
            testId="menu-library"
            icon="▤"
            label="在素材库中打开"
            disabled={!canOpenLibrary || !onOpenMaterial}
            hint={
              canOpenLibrary
                ? onOpenMaterial
                  ? "在素材库里打开这套成品"
                  : "这个环境没有接上素材库"
                : "还没有保留进素材库（在结果页勾选后点「保留」才落盘）"
            }
            onRun={() => {
              ctl.closeMenu();
              onOpenMaterial?.(String(detail!.category), String(detail!.folderRel));
            }}
          />
          <MenuRow
            testId="menu-reveal"
            icon="⌕"
            label="在文件管理器中显示"
            disabled={!revealPath}
            hint={revealPath ? "在文件管理器中显示" : "这批判还没有落到磁盘上的文件"}
            onRun={() => {
              ctl.closeMenu();
              reveal(revealPath).catch((e) => console.warn("reveal failed", errorText(e)));
            }}
          />
        </Menu>
      )}
      {lightbox && shot && (
        <OutputLightbox src={shotSrc} alt={shot.label} onClose={() => setLightbox(false)} returnFocusRef={largeRef} />
      )}
    </div>
  );
}
