// The grid of folders and asset cards, shared by the material pane and the pickers.
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useMemo,
  type DragEvent,
  type ReactNode,
  type RefObject,
} from "react";
import type { Asset } from "../client";
import { formatBytes } from "../viewer/rules";
import { mediaBadge } from "./rules";
import { useSelectedOnShow } from "../widgets";
import { Button } from "../../widgets/Button";

const KIND_ICON: Record<string, string> = { image: "🖼", audio: "🎵", video: "🎬", text: "📄" };

// The grid's measures in work.css: cards at least 148 px wide, 168 px tall, 12 px apart,
// the picture 118 px tall.
const CARD_MIN = 148;
const GAP = 12;
const ROW = 168 + GAP;
const PREVIEW_HEIGHT = 118;
// Rows rendered beyond the visible ones on each side, so a scroll shows no blank row.
const OVERSCAN = 2;

export interface GridWindow {
  cols: number;
  firstRow: number;
  endRow: number;
  // The pixels a picture is drawn at (its shorter side), for thumbnails at shown size.
  edge: number;
}

// Which rows of a virtualised grid are rendered, from the scroller's and the grid's boxes.
export function gridWindow(m: {
  gridWidth: number;
  gridTop: number;
  scrollTop: number;
  viewHeight: number;
  cells: number;
  pixelRatio: number;
}): GridWindow {
  const cols = Math.max(1, Math.floor((m.gridWidth + GAP) / (CARD_MIN + GAP)));
  const rows = Math.ceil(m.cells / cols);
  const top = m.scrollTop - m.gridTop;
  const firstRow = Math.min(rows, Math.max(0, Math.floor(top / ROW) - OVERSCAN));
  const endRow = Math.min(rows, Math.max(firstRow, Math.ceil((top + m.viewHeight) / ROW) + OVERSCAN));
  const colWidth = (m.gridWidth - GAP * (cols - 1)) / cols;
  const edge = Math.ceil((Math.max(colWidth, PREVIEW_HEIGHT) * Math.max(1, m.pixelRatio)) / 32) * 32;
  return { cols, firstRow, endRow, edge };
}

// Follows the scroller: null until measured, "all" where nothing can be measured.
function useGridWindow(
  scrollRef: RefObject<HTMLElement | null> | undefined,
  gridRef: RefObject<HTMLDivElement | null>,
  cells: number,
): GridWindow | "all" | null {
  const [win, setWin] = useState<GridWindow | "all" | null>(scrollRef ? null : "all");
  const cellsRef = useRef(cells);
  cellsRef.current = cells;
  const measure = useRef<() => void>(() => {});
  measure.current = () => {
    const scroller = scrollRef?.current;
    const grid = gridRef.current;
    if (!scroller || !grid) return;
    const gridWidth = grid.clientWidth;
    if (!gridWidth) return setWin((w) => (w === null || w === "all" ? "all" : w));
    const gridTop = grid.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    const next = gridWindow({
      gridWidth,
      gridTop,
      scrollTop: scroller.scrollTop,
      viewHeight: scroller.clientHeight,
      cells: cellsRef.current,
      pixelRatio: window.devicePixelRatio || 1,
    });
    setWin((w) =>
      w &&
      w !== "all" &&
      w.cols === next.cols &&
      w.firstRow === next.firstRow &&
      w.endRow === next.endRow &&
      w.edge === next.edge
        ? w
        : next,
    );
  };
  useLayoutEffect(() => measure.current(), [cells]);
  useEffect(() => {
    const scroller = scrollRef?.current;
    const grid = gridRef.current;
    if (!scroller || !grid) return;
    let frame = 0;
    const later = () => {
      if (!frame) frame = requestAnimationFrame(() => ((frame = 0), measure.current()));
    };
    scroller.addEventListener("scroll", later, { passive: true });
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(later);
    resize?.observe(scroller);
    resize?.observe(grid);
    return () => {
      scroller.removeEventListener("scroll", later);
      resize?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [scrollRef, gridRef]);
  return win;
}

// A removed element keeps its picture, decoded, for as long as the element lives, which is
// until the collector finds it; a card that leaves the grid lets go of it at once. The
// check waits for the removal, which comes after the ref lets go (and a ref that is only
// attached again keeps its picture).
function releasePicture(img: HTMLImageElement | null) {
  if (!img) return;
  return () =>
    queueMicrotask(() => {
      if (!img.isConnected) img.removeAttribute("src");
    });
}

function Picture({ src, alt }: { src: string; alt: string }) {
  return <img ref={releasePicture} src={src} alt={alt} draggable={false} decoding="async" />;
}

export function InlineInput({
  value,
  onSubmit,
  onCancel,
  placeholder,
}: {
  value: string;
  onSubmit: (v: string) => void;
  onCancel: () => void;
  placeholder?: string;
}) {
  const done = useRef(false);
  const ref = useSelectedOnShow();
  const once = (f: () => void) => {
    if (done.current) return;
    done.current = true;
    f();
  };
  return (
    <input
      ref={ref}
      className="wk-inline-input"
      defaultValue={value}
      placeholder={placeholder}
      maxLength={80}
      onKeyDown={(e) => {
        if (e.key === "Enter") once(() => onSubmit((e.target as HTMLInputElement).value));
        if (e.key === "Escape") {
          e.stopPropagation();
          once(onCancel);
        }
      }}
      onBlur={(e) => once(() => onSubmit(e.target.value))}
    />
  );
}

export interface Renaming {
  kind: "new-folder" | "folder";
  rel?: string;
  value: string;
}

export interface GridProps {
  folders: { name: string; rel: string }[];
  assets: Asset[];
  thumbs: Record<string, string | null>;
  canCreateFolder?: boolean;
  renaming?: Renaming | null;
  onSubmitRename?: (v: string) => void;
  onCancelRename?: () => void;
  onStartNewFolder?: () => void;
  onStartRenameFolder?: (f: { name: string; rel: string }) => void;
  onEnterFolder: (rel: string) => void;
  onDeleteFolder?: (f: { name: string; rel: string }) => void;
  onDeleteAsset?: (a: Asset) => void;
  onView: (a: Asset) => void;
  onAssetDragStart?: (a: Asset, e: DragEvent) => void;
  onAssetDragEnd?: () => void;
  onAssetContextMenu?: (a: Asset, x: number, y: number) => void;
  draggingId?: string | null;
  dropTargetRel?: string | null;
  onFolderDragOver?: (rel: string, e: DragEvent) => void;
  onFolderDragLeave?: (rel: string) => void;
  onFolderDrop?: (rel: string, e: DragEvent) => void;
  pick?: { selectedId?: string | null; checkedIds?: string[]; disabledIds?: string[]; onPick: (a: Asset) => void };
  characterCards?: ReactNode;
  allowNewFolderInPick?: boolean;
  renderOverlay?: (a: Asset) => ReactNode;
  // With the scroller, only the rows in view are rendered, and `onShown` hears which
  // assets those are and the edge their pictures are drawn at.
  scrollRef?: RefObject<HTMLElement | null>;
  onShown?: (assets: Asset[], edge: number) => void;
}

export function AssetGrid(p: GridProps) {
  const picking = Boolean(p.pick);
  const offerNew = (!picking || p.allowNewFolderInPick) && p.canCreateFolder;
  const gridRef = useRef<HTMLDivElement>(null);
  // Cells in order: folders, assets, the new-folder tile.
  const cells = p.folders.length + p.assets.length + (offerNew ? 1 : 0);
  const win = useGridWindow(p.characterCards ? undefined : p.scrollRef, gridRef, cells);
  const first = win === "all" ? 0 : win ? win.firstRow * win.cols : 0;
  const end = win === "all" ? cells : win ? Math.min(cells, win.endRow * win.cols) : 0;
  const rows = win && win !== "all" ? Math.ceil(cells / win.cols) : 0;
  const before = win && win !== "all" ? win.firstRow : 0;
  const after = win && win !== "all" ? rows - win.endRow : 0;
  const nFolders = p.folders.length;
  const folders = p.folders.slice(Math.min(first, nFolders), Math.min(end, nFolders));
  const assets = useMemo(
    () => p.assets.slice(Math.max(0, first - nFolders), Math.max(0, end - nFolders)),
    [p.assets, first, end, nFolders],
  );
  const showNew = offerNew && end === cells && cells > 0;
  const edge = win && win !== "all" ? win.edge : 256;
  const onShown = p.onShown;
  useEffect(() => {
    if (win !== null) onShown?.(assets, edge);
  }, [onShown, win, assets, edge]);
  return (
    <div className="wk-grid" data-testid="asset-grid" ref={gridRef}>
      {p.characterCards}
      {before > 0 && <div aria-hidden style={{ gridColumn: "1 / -1", height: before * ROW - GAP }} />}
      {folders.map((f) =>
        p.renaming?.kind === "folder" && p.renaming.rel === f.rel ? (
          <div className="wk-card" key={f.rel}>
            <InlineInput
              value={p.renaming.value}
              onSubmit={(v) => p.onSubmitRename?.(v)}
              onCancel={() => p.onCancelRename?.()}
            />
          </div>
        ) : (
          <div
            key={f.rel}
            className={`wk-card wk-folder${p.dropTargetRel === f.rel ? " drop-target" : ""}`}
            title={f.rel}
            data-folder={f.rel}
            onDragEnter={(e) => p.onFolderDragOver?.(f.rel, e)}
            onDragOver={(e) => p.onFolderDragOver?.(f.rel, e)}
            onDragLeave={() => p.onFolderDragLeave?.(f.rel)}
            onDrop={(e) => p.onFolderDrop?.(f.rel, e)}
          >
            <Button kind="tile" className="wk-card-open" onClick={() => p.onEnterFolder(f.rel)}>
              <div className="wk-card-preview">📁</div>
              <div className="wk-card-name">{f.name}</div>
              <div className="wk-card-meta">文件夹</div>
            </Button>
            {p.dropTargetRel === f.rel && <div className="wk-folder-drop">放到这里</div>}
            {!picking && (
              <div className="wk-card-hover">
                <Button kind="icon" shape="overlay" onClick={() => p.onStartRenameFolder?.(f)}>
                  改名
                </Button>
                <Button kind="icon" shape="overlay" onClick={() => p.onDeleteFolder?.(f)}>
                  删除
                </Button>
              </div>
            )}
          </div>
        ),
      )}
      {assets.map((a) => {
        const checked = p.pick
          ? p.pick.checkedIds
            ? p.pick.checkedIds.includes(a.id)
            : p.pick.selectedId === a.id
          : false;
        const disabled = Boolean(p.pick?.disabledIds?.includes(a.id));
        const thumb = p.thumbs[a.id];
        const preview = thumb ? <Picture src={thumb} alt={a.name} /> : <span>{KIND_ICON[a.mediaKind] ?? "📦"}</span>;
        const meta = `${mediaBadge(a.mediaKind, a.width, a.height)} · ${formatBytes(Number(a.bytes ?? 0))}`;
        const title = picking
          ? disabled
            ? `已在参考列表里\n${a.name}`
            : a.name
          : `${a.name}\n${a.relPath}\nsha256 ${String(a.sha256 ?? "").slice(0, 8)}`;
        return (
          <div
            key={a.id}
            className={`wk-card${checked ? " checked" : ""}${disabled ? " disabled" : ""}${p.draggingId === a.id ? " dragging" : ""}`}
            title={title}
            data-asset={a.id}
            data-name={a.name}
            draggable={!picking && Boolean(p.onAssetDragStart)}
            onDragStart={(e) => p.onAssetDragStart?.(a, e)}
            onDragEnd={() => p.onAssetDragEnd?.()}
            onContextMenu={(e) => {
              if (!p.onAssetContextMenu) return;
              e.preventDefault();
              p.onAssetContextMenu(a, e.clientX, e.clientY);
            }}
          >
            {picking ? (
              // Picking takes the whole card; a card already taken stays readable but picks nothing.
              <Button
                kind="tile"
                className="wk-card-open"
                aria-disabled={disabled || undefined}
                onClick={() => !disabled && p.pick!.onPick(a)}
              >
                <div className="wk-card-preview" style={{ cursor: disabled ? "default" : "pointer" }}>
                  {preview}
                </div>
                <div className="wk-card-name">{a.name}</div>
                <div className="wk-card-meta">{meta}</div>
              </Button>
            ) : (
              <>
                <Button kind="tile" className="wk-card-preview" title="看大图" onClick={() => p.onView(a)}>
                  {preview}
                </Button>
                <div className="wk-card-name">{a.name}</div>
                <div className="wk-card-meta">{meta}</div>
              </>
            )}
            {checked && <div className="wk-check">✓</div>}
            <div className="wk-card-hover">
              {picking ? (
                <Button kind="icon" shape="overlay" onClick={() => p.onView(a)}>
                  看大图
                </Button>
              ) : (
                <Button kind="icon" shape="overlay" onClick={() => p.onDeleteAsset?.(a)}>
                  删除
                </Button>
              )}
            </div>
            {p.renderOverlay?.(a)}
          </div>
        );
      })}
      {showNew &&
        (p.renaming?.kind === "new-folder" ? (
          <div className="wk-card">
            <InlineInput
              value={p.renaming.value}
              placeholder="文件夹名"
              onSubmit={(v) => p.onSubmitRename?.(v)}
              onCancel={() => p.onCancelRename?.()}
            />
          </div>
        ) : (
          <Button kind="tile" className="wk-card wk-new-tile as-box" onClick={() => p.onStartNewFolder?.()}>
            ＋ 新建文件夹
          </Button>
        ))}
      {after > 0 && <div aria-hidden style={{ gridColumn: "1 / -1", height: after * ROW - GAP }} />}
    </div>
  );
}
