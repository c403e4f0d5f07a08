// The right column outside a video project: the recent design batches of the current kind,
// an opened batch's shots, the card menu with remake, and the full-window image.
import { useEffect, useRef, useState, useSyncExternalStore, useEffectEvent, type RefObject } from "react";
import { useMounted } from "../../lib/useMounted";
import { CanvasThumb } from "../../workbench/CanvasThumb";
import { defaultReveal, type WorkApi } from "../client";
import { Dialog } from "../../widgets/Dialog";
import { FinishedCard, OpenBatch, RunningCard } from "./RecentCards";
import { RecentMenu } from "./RecentMenu";
import { RecentOutputsController } from "./recentController";
import {
  collapseLabel,
  menuPosition,
  outputShots,
  panelEmptyText,
  panelScope,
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
import { useMadeFor } from "../../lib/useMadeFor";

export { MenuRow } from "./RecentMenu";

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
  }, [returnFocusRef]);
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
        <img src={src} alt={alt} className="ds-lightbox-img" />
      ) : (
        <div className="ds-lightbox-none">这张图还没加载出来</div>
      )}
      <Button ref={closeRef} kind="close" aria-label="关闭大图" title="关闭大图（Esc）" onClick={onClose}>
        ×
      </Button>
    </Dialog>
  );
}

// Addresses of the shot pictures, asked once per path. An answer is kept whenever it comes
// while the panel shows: a path is never asked twice, so dropping an answer because other
// shots opened meanwhile would leave that picture missing for good.
export function useShotSources(api: WorkApi, paths: string[]) {
  const [srcs, setSrcs] = useState<Record<string, string | null>>({});
  const asked = useRef(new Set<string>());
  const live = useMounted();
  const key = JSON.stringify(paths);
  useEffect(() => {
    for (const p of JSON.parse(key) as string[]) {
      if (asked.current.has(p) || !api.thumb) continue;
      asked.current.add(p);
      api.thumb(p).then(
        (url) => live.current && setSrcs((m) => ({ ...m, [p]: url ?? null })),
        () => live.current && setSrcs((m) => ({ ...m, [p]: null })),
      );
    }
  }, [api, key, live]);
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
  const ctl = useMadeFor([api, scope], () => new RecentOutputsController(api, scope, initialCards));
  const s = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  const [lightbox, setLightbox] = useState(false);
  const [clock, setClock] = useState(() => Date.now());
  const largeRef = useRef<HTMLButtonElement>(null);
  // Cards handed in at the start stand for the first read.
  const firstRead = useEffectEvent(() => {
    if (!initialCards) void ctl.load();
  });
  useEffect(() => {
    ctl.mount();
    firstRead();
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

  return (
    <div className="wk-right ds-recent" data-testid="recent-outputs">
      <CanvasThumb />
      <div className="ds-recent-head">
        <span className="ds-recent-title">近期成品{scope ? ` · ${scopeLabel(scope)}` : ""}</span>
        {active && <span className="wk-hint">{s.cards.length} 批</span>}
        <Button
          kind="plain"
          className="ds-icon"
          aria-label="刷新近期成品"
          title="重新拉取近期成品"
          disabled={s.loading || !active || !api.designOutputsRecent}
          onClick={() => void ctl.load()}
          data-testid="recent-refresh"
        >
          ↻
        </Button>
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
            {running.map((c) => (
              <RunningCard
                key={c.jobId}
                c={c}
                onToggle={() => void ctl.toggle(c)}
                onMenu={(x, y) => openMenuAt(c, x, y)}
              />
            ))}
          </>
        )}
        {shown.map((c) => (
          <FinishedCard
            key={c.jobId}
            c={c}
            open={s.openId === c.jobId}
            thumb={c.thumbPath ? s.thumbs[c.thumbPath] : null}
            time={time}
            onToggle={() => void ctl.toggle(c)}
            onMenu={(x, y) => openMenuAt(c, x, y)}
          >
            <OpenBatch
              card={c}
              detail={s.detail}
              detailError={s.detailError}
              shots={shots}
              shotIndex={s.shotIndex}
              srcs={srcs}
              largeRef={largeRef}
              onLarge={() => setLightbox(true)}
              onShot={(i) => ctl.showShot(i, shots.length)}
            />
          </FinishedCard>
        ))}
        {shouldSeeAll(finished.length) && (
          <Button kind="plain" className="ds-more" onClick={() => ctl.seeAll(!s.all)}>
            {s.all ? collapseLabel() : seeAllLabel(finished.length)}
          </Button>
        )}
      </div>
      {menu && (
        <RecentMenu
          menu={menu}
          onClose={() => ctl.closeMenu()}
          onRemake={onRemake}
          onOpenMaterial={onOpenMaterial}
          reveal={reveal}
        />
      )}
      {lightbox && shot && (
        <OutputLightbox src={shotSrc} alt={shot.label} onClose={() => setLightbox(false)} returnFocusRef={largeRef} />
      )}
    </div>
  );
}
