// The cards of the recent design batches: a running one with its progress, a finished one
// with its thumbnail and, when opened, its shots.
import type { ReactNode, RefObject } from "react";
import {
  cardKeepLabel,
  cardMeta,
  cardTitle,
  failLine,
  progressOf,
  relativeTimeLabel,
  type OutputCard,
  type OutputDetail,
  type Shot,
} from "./recentRules";
import { Button } from "../../widgets/Button";

export function RunningCard({
  c,
  onToggle,
  onMenu,
}: {
  c: OutputCard;
  onToggle: () => void;
  onMenu: (x: number, y: number) => void;
}) {
  const p = progressOf(c);
  return (
    <Button
      kind="row"
      className="ds-card ds-card-running as-box"
      data-testid="recent-card"
      data-job={c.jobId}
      onClick={onToggle}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(e.clientX, e.clientY);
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
    </Button>
  );
}

// The menu opens on a right click or from the keyboard (the menu key, Shift+F10).
export function FinishedCard({
  c,
  open,
  thumb,
  time,
  onToggle,
  onMenu,
  children,
}: {
  c: OutputCard;
  open: boolean;
  thumb: string | null | undefined;
  time: number;
  onToggle: () => void;
  onMenu: (x: number, y: number) => void;
  children?: ReactNode;
}) {
  return (
    <div className={`ds-card-wrap${open ? " open" : ""}`}>
      <Button
        kind="row"
        className="ds-card as-box"
        data-testid="recent-card"
        data-job={c.jobId}
        aria-expanded={open}
        onClick={onToggle}
        onContextMenu={(e) => {
          e.preventDefault();
          onMenu(e.clientX, e.clientY);
        }}
        onKeyDown={(e) => {
          if (e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey)) {
            e.preventDefault();
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            onMenu(r.left + 12, r.top + 12);
          }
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
      </Button>
      {open && children}
    </div>
  );
}

// An opened batch: the shown shot large, what failed, and the strip of its shots.
export function OpenBatch({
  card,
  detail,
  detailError,
  shots,
  shotIndex,
  srcs,
  largeRef,
  onLarge,
  onShot,
}: {
  card: OutputCard;
  detail: OutputDetail | null;
  detailError: string;
  shots: Shot[];
  shotIndex: number;
  srcs: Record<string, string | null>;
  largeRef: RefObject<HTMLButtonElement | null>;
  onLarge: () => void;
  onShot: (index: number) => void;
}) {
  const shot = shots.length ? shots[Math.min(shotIndex, shots.length - 1)] : null;
  const shotSrc = shot ? (srcs[shot.path] ?? null) : null;
  const fail = failLine(detail, card);
  return (
    <div className="ds-open" data-testid="recent-open">
      {detailError && <div className="wk-error-text">{detailError}</div>}
      {detail && shots.length === 0 && <div className="wk-hint">这批没有成功的图</div>}
      {shot && (
        <Button
          kind="tile"
          ref={largeRef}
          className="ds-open-large"
          title={shot.label}
          onClick={() => shotSrc && onLarge()}
          data-testid="recent-large"
        >
          {shotSrc ? <img src={shotSrc} alt={shot.label} /> : <span className="wk-hint">大图还在加载…</span>}
        </Button>
      )}
      {shot && <div className="ds-card-meta">{shot.label}</div>}
      {fail && (
        <div className="ds-fail" title="这一批有失败的图（单张重试不在本单）">
          {fail}
        </div>
      )}
      {shots.length > 1 && (
        <div className="ds-shots">
          {shots.map((x, i) => (
            <Button
              kind="tile"
              key={x.path}
              className={`ds-shot${i === shotIndex ? " on" : ""}`}
              title={x.label}
              onClick={() => onShot(i)}
              data-testid="recent-shot"
            >
              {srcs[x.path] ? <img src={srcs[x.path]!} alt={x.label} /> : <span aria-hidden>▣</span>}
            </Button>
          ))}
        </div>
      )}
    </div>
  );
}
