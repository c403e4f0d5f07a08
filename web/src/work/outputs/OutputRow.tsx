// One finished video: its row (name, size, where it came from, when) and, when opened,
// its inline player under it.
import {
  absoluteTime,
  elideName,
  metaLine,
  relativeTime,
  rowTone,
  shortDuration,
  sourceLine,
  type Output,
} from "./rules";
import { Button } from "../../widgets/Button";

export interface InlineMedia {
  url?: string;
  error?: string;
}

export function OutputRow({
  output: o,
  selected,
  highlight,
  expanded,
  media,
  source,
  now,
  rowRef,
  menuOpen,
  onSelect,
  onPlayInline,
  onPlaySystem,
  onMenu,
}: {
  output: Output;
  selected: boolean;
  highlight: boolean;
  expanded: boolean;
  media: InlineMedia | undefined;
  // Who made it and on which ticket, as far as they are known.
  source: { aliasName: string | null; shortNo: string | null };
  now: number;
  rowRef: (el: HTMLDivElement | null) => void;
  // While a menu is open, Enter belongs to it.
  menuOpen: boolean;
  onSelect: () => void;
  onPlayInline: () => void;
  onPlaySystem: () => void;
  onMenu: (x: number, y: number) => void;
}) {
  const name = o.relPath.split("/").pop() ?? o.relPath;
  return (
    <div>
      <div
        ref={rowRef}
        className={`wk-out${selected ? " selected" : ""}${highlight ? " highlight" : ""}${o.missing ? " missing" : ""}`}
        tabIndex={0}
        data-output={o.id}
        title={`${o.relPath} · ${absoluteTime(o.createdAt)}`}
        onDoubleClick={onPlaySystem}
        onContextMenu={(e) => {
          e.preventDefault();
          onMenu(e.clientX, e.clientY);
        }}
        onKeyDown={(e) => {
          if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
            e.preventDefault();
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            onMenu(r.left + 12, r.top + 12);
          } else if (e.key === "Enter" && !menuOpen) onPlayInline();
        }}
      >
        {/* The row is the one stop for the keys (Enter plays, the menu key opens the menu), and
            a press focuses the row as before; this is the place a pointer selects and plays it. */}
        <Button
          kind="plain"
          className="wk-out-main row-main"
          tabIndex={-1}
          onMouseDown={(e) => {
            e.preventDefault();
            (e.currentTarget.parentElement as HTMLElement).focus();
          }}
          onClick={() => {
            onSelect();
            if (!o.missing) onPlayInline();
          }}
        >
          <div className="wk-out-tone" style={{ background: rowTone(o) }} />
          <div className="wk-out-play">
            ▶<span>{shortDuration(o.durationMs)}</span>
          </div>
          <div className="wk-out-body">
            <div className="wk-out-name">{elideName(name)}</div>
            <div className="wk-out-meta">{metaLine(o)}</div>
            <div className="wk-out-meta">{o.missing ? "文件已丢失" : sourceLine(o, source)}</div>
            <div className="wk-out-meta">{relativeTime(o.createdAt, now)}</div>
          </div>
        </Button>
        <Button
          kind="plain"
          className="wk-out-more"
          aria-label="更多操作"
          title="更多操作"
          onMouseDown={(e) => e.stopPropagation()}
          onClick={(e) => {
            e.stopPropagation();
            const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
            onMenu(r.right - 196, r.bottom);
          }}
        >
          ⋯
        </Button>
      </div>
      {expanded && (
        <div className="wk-out-player">
          {media?.url ? (
            <video src={media.url} controls preload="metadata" data-testid="inline-player" />
          ) : media?.error ? (
            <div className="wk-hint">
              {media.error}{" "}
              <Button shape="field" size="small" onClick={onPlaySystem}>
                用系统播放器
              </Button>
            </div>
          ) : (
            <div className="wk-hint">正在读文件…</div>
          )}
        </div>
      )}
    </div>
  );
}
