// The grid of folders and asset cards, shared by the material pane and the pickers.
import { useEffect, useRef, type DragEvent, type ReactNode } from "react";
import type { Asset } from "../client";
import { formatBytes, mediaBadge } from "./rules";

const KIND_ICON: Record<string, string> = { image: "🖼", audio: "🎵", video: "🎬", text: "📄" };

export function InlineInput({ value, onSubmit, onCancel, placeholder }: { value: string; onSubmit: (v: string) => void; onCancel: () => void; placeholder?: string }) {
  const done = useRef(false);
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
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
}

export function AssetGrid(p: GridProps) {
  const picking = Boolean(p.pick);
  const offerNew = (!picking || p.allowNewFolderInPick) && p.canCreateFolder;
  return (
    <div className="wk-grid" data-testid="asset-grid">
      {p.characterCards}
      {p.folders.map((f) =>
        p.renaming?.kind === "folder" && p.renaming.rel === f.rel ? (
          <div className="wk-card" key={f.rel}>
            <InlineInput value={p.renaming.value} onSubmit={(v) => p.onSubmitRename?.(v)} onCancel={() => p.onCancelRename?.()} />
          </div>
        ) : (
          <div
            key={f.rel}
            className={`wk-card wk-folder${p.dropTargetRel === f.rel ? " drop-target" : ""}`}
            title={f.rel}
            data-folder={f.rel}
            onClick={() => p.onEnterFolder(f.rel)}
            onDragEnter={(e) => p.onFolderDragOver?.(f.rel, e)}
            onDragOver={(e) => p.onFolderDragOver?.(f.rel, e)}
            onDragLeave={() => p.onFolderDragLeave?.(f.rel)}
            onDrop={(e) => p.onFolderDrop?.(f.rel, e)}
          >
            <div className="wk-card-preview">📁</div>
            <div className="wk-card-name">{f.name}</div>
            <div className="wk-card-meta">文件夹</div>
            {p.dropTargetRel === f.rel && <div className="wk-folder-drop">放到这里</div>}
            {!picking && (
              <div className="wk-card-hover" onClick={(e) => e.stopPropagation()}>
                <button className="wk-icon-btn" onClick={() => p.onStartRenameFolder?.(f)}>
                  改名
                </button>
                <button className="wk-icon-btn" onClick={() => p.onDeleteFolder?.(f)}>
                  删除
                </button>
              </div>
            )}
          </div>
        ),
      )}
      {p.assets.map((a) => {
        const checked = p.pick ? (p.pick.checkedIds ? p.pick.checkedIds.includes(a.id) : p.pick.selectedId === a.id) : false;
        const disabled = Boolean(p.pick?.disabledIds?.includes(a.id));
        const thumb = p.thumbs[a.id];
        const preview = thumb ? <img src={thumb} alt={a.name} draggable={false} /> : <span>{KIND_ICON[a.mediaKind] ?? "📦"}</span>;
        const title = picking ? (disabled ? `已在参考列表里\n${a.name}` : a.name) : `${a.name}\n${a.relPath}\nsha256 ${String(a.sha256 ?? "").slice(0, 8)}`;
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
            onClick={() => picking && !disabled && p.pick!.onPick(a)}
          >
            {picking ? (
              <div className="wk-card-preview" style={{ cursor: disabled ? "default" : "pointer" }}>
                {preview}
              </div>
            ) : (
              <button className="wk-card-preview" title="看大图" onClick={() => p.onView(a)}>
                {preview}
              </button>
            )}
            <div className="wk-card-name">{a.name}</div>
            <div className="wk-card-meta">
              {mediaBadge(a.mediaKind, a.width, a.height)} · {formatBytes(Number(a.bytes ?? 0))}
            </div>
            {checked && <div className="wk-check">✓</div>}
            <div className="wk-card-hover" onClick={(e) => e.stopPropagation()}>
              {picking ? (
                <button className="wk-icon-btn" onClick={() => p.onView(a)}>
                  看大图
                </button>
              ) : (
                <button className="wk-icon-btn" onClick={() => p.onDeleteAsset?.(a)}>
                  删除
                </button>
              )}
            </div>
            {p.renderOverlay?.(a)}
          </div>
        );
      })}
      {offerNew &&
        (p.renaming?.kind === "new-folder" ? (
          <div className="wk-card">
            <InlineInput value={p.renaming.value} placeholder="文件夹名" onSubmit={(v) => p.onSubmitRename?.(v)} onCancel={() => p.onCancelRename?.()} />
          </div>
        ) : (
          <div className="wk-card wk-new-tile" onClick={() => p.onStartNewFolder?.()}>
            ＋ 新建文件夹
          </div>
        ))}
    </div>
  );
}
