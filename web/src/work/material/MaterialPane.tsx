// One library category: folders and asset cards, imports by dropping files on the window,
// folder and asset upkeep, moves by dialog or drag, the viewer and image generation.
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type DragEvent,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { listen, contract } from "../../bridge/shell";
import { toast } from "../../widgets/toast";
import { copyText, defaultReveal, errorText, type Asset, type WorkApi } from "../client";
import { GenerateDialog } from "../generate/GenerateDialog";
import { canGenerateImage, genSpec, NO_MODEL_TEXT } from "../generate/rules";
import { AssetViewer } from "../viewer/AssetViewer";
import { Menu, MenuItem, MenuSeparator } from "../../widgets/Menu";
import { Banner, useActionBarInset, WorkActionBar, WorkDialog } from "../widgets";
import { AssetGrid, type Renaming } from "./AssetGrid";
import { MaterialController } from "./controller";
import { MoveToPicker } from "./dialogs";
import {
  assetBaseName,
  assetFromRel,
  breadcrumbs,
  canCreateFolderIn,
  clampMenu,
  decodeDragPayload,
  depthOf,
  DEPTH_WARNING,
  DRAG_TYPE,
  dropHintText,
  encodeDragPayload,
  relParent,
  type DragPayload,
} from "./rules";
import { Button } from "../../widgets/Button";

export function Crumbs({
  crumbs,
  onGo,
  dropTarget,
  drag,
}: {
  crumbs: { label: string; rel?: string }[];
  onGo: (rel: string) => void;
  dropTarget?: string | null;
  drag?: {
    over: (rel: string, e: DragEvent) => void;
    leave: () => void;
    drop: (rel: string, e: DragEvent) => void;
  } | null;
}) {
  return (
    <div className="wk-crumbs" data-testid="crumbs">
      {crumbs.map((c, i) => {
        const target = c.rel !== undefined;
        return (
          <span key={i} style={{ display: "contents" }}>
            {i > 0 && <span className="wk-crumb-sep">›</span>}
            <button
              className={`wk-crumb${i === crumbs.length - 1 ? " current" : ""}${target && dropTarget === `crumb:${c.rel}` ? " drop-target" : ""}`}
              disabled={!target}
              data-crumb={c.label}
              onClick={() => target && onGo(c.rel!)}
              onDragEnter={target && drag ? (e) => drag.over(c.rel!, e) : undefined}
              onDragOver={target && drag ? (e) => drag.over(c.rel!, e) : undefined}
              onDragLeave={target && drag ? () => drag.leave() : undefined}
              onDrop={target && drag ? (e) => drag.drop(c.rel!, e) : undefined}
            >
              {c.label}
            </button>
          </span>
        );
      })}
    </div>
  );
}

export function MaterialPane({
  category,
  categoryLabel,
  api,
  initialFolder = "",
  onOpenRoles,
  headerSlot,
}: {
  category: string;
  categoryLabel: string;
  api: WorkApi;
  initialFolder?: string;
  onOpenRoles?: () => void;
  headerSlot?: HTMLElement | null;
}) {
  const ctl = useMemo(
    () => new MaterialController(api, category, categoryLabel, (t, type) => toast(t, type ?? "info")),
    [api, category, categoryLabel],
  );
  const s = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  const [folderEdit, setFolderEdit] = useState<Renaming | null>(null);
  const [pendingDelete, setPendingDelete] = useState<{
    kind: "asset" | "folder";
    id?: string;
    name: string;
    rel?: string;
  } | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; asset: Asset } | null>(null);
  const [moveAsset, setMoveAsset] = useState<Asset | null>(null);
  const [drag, setDrag] = useState<DragPayload | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [viewIndex, setViewIndex] = useState<number | null>(null);
  const [genOpen, setGenOpen] = useState(false);
  const lastPrompt = useRef("");
  const [models, setModels] = useState<number | null>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const inset = useActionBarInset();
  const folder = s.folder;
  const onShown = useCallback((shown: Asset[], edge: number) => ctl.show(shown, edge), [ctl]);

  useEffect(() => {
    void ctl.load(initialFolder);
  }, [ctl, initialFolder]);
  useEffect(() => {
    setMenu(null);
    ctl.set({ renaming: null });
  }, [folder, ctl]);
  useEffect(() => {
    if (!canGenerateImage(category) || !api.imageModels) return;
    let on = true;
    api.imageModels().then(
      (r: any) => on && setModels(Array.isArray(r) ? r.length : 0),
      () => on && setModels(null),
    );
    return () => {
      on = false;
    };
  }, [api, category]);

  // Files dragged onto the window from outside arrive as shell events with their paths.
  useEffect(() => {
    const offs: (() => void)[] = [];
    let gone = false;
    const add = (p: Promise<() => void>) =>
      p.then(
        (off) => (gone ? off() : offs.push(off)),
        () => {},
      );
    add(listen(contract.events.dragEnter, () => ctl.set({ fileOver: true })));
    add(listen(contract.events.dragOver, () => !ctl.state.fileOver && ctl.set({ fileOver: true })));
    add(listen(contract.events.dragLeave, () => ctl.set({ fileOver: false })));
    add(
      listen<{ paths: string[] }>(
        contract.events.dragDrop,
        (e) => void ctl.importPaths(Array.isArray(e.payload?.paths) ? e.payload.paths : []),
      ),
    );
    return () => {
      gone = true;
      offs.forEach((f) => f());
    };
  }, [ctl]);

  const assets = ctl.sortedAssets();
  const listing = s.listing;
  const canNew = canCreateFolderIn(listing, folder);
  const crumbs = breadcrumbs(categoryLabel, folder);
  const spec = genSpec(category);
  const depth = depthOf(folder);

  const payloadOf = (a: Asset): DragPayload => ({ id: a.id, category, fromRel: assetFromRel(a), name: a.name });
  const dropFrom = (e: DragEvent) => decodeDragPayload(e.dataTransfer?.getData(DRAG_TYPE)) ?? drag;
  const over = (key: string, e: DragEvent) => {
    if (!drag) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
    if (dropTarget !== key) setDropTarget(key);
  };
  const dropOn = async (rel: string, e: DragEvent) => {
    e.preventDefault();
    const p = dropFrom(e);
    setDrag(null);
    setDropTarget(null);
    if (p) await ctl.move(p, rel, false);
  };
  const crumbDrag = {
    over: (rel: string, e: DragEvent) => over(`crumb:${rel}`, e),
    leave: () => setDropTarget(null),
    drop: (rel: string, e: DragEvent) => void dropOn(rel, e),
  };

  // Page drags that carry files (no absolute paths here) tell the user where to drop.
  const onPaneDrop = (e: DragEvent) => {
    if (drag) return;
    if (e.dataTransfer?.types?.includes("Files")) {
      e.preventDefault();
      void ctl.importPaths([]);
    }
  };

  const crumbsView = (
    <Crumbs crumbs={crumbs} onGo={(rel) => void ctl.load(rel)} dropTarget={dropTarget} drag={drag ? crumbDrag : null} />
  );
  const header: ReactNode = headerSlot ? (
    createPortal(crumbsView, headerSlot)
  ) : (
    <div className="wk-header">{crumbsView}</div>
  );
  const menuPos = menu ? clampMenu(menu.x, menu.y, window.innerWidth, window.innerHeight) : null;
  const reveal = async (a: Asset) => {
    try {
      await defaultReveal(a.absPath);
    } catch (e) {
      toast(`无法在文件管理器中显示：${errorText(e)}`, "error");
    }
  };
  const copy = async (a: Asset) =>
    (await copyText(a.absPath)) ? toast("路径已复制", "success") : toast("复制失败", "error");

  return (
    <div
      className="wk-pane"
      data-testid="material-pane"
      onDragOver={(e) => !drag && e.dataTransfer?.types?.includes("Files") && e.preventDefault()}
      onDrop={onPaneDrop}
    >
      {header}
      {spec.mode === "explain" && <Banner kind="info">{spec.text}</Banner>}
      {spec.mode === "image" && models === 0 && <Banner kind="info">{NO_MODEL_TEXT}</Banner>}
      {depth >= DEPTH_WARNING && <Banner kind="info">已经 {depth} 层了，再深就不容易找了</Banner>}
      {s.error && (
        <Banner onClose={() => ctl.set({ error: "" })}>
          <span data-testid="pane-error">{s.error}</span>
        </Banner>
      )}
      {s.bound && (
        <Banner onClose={() => ctl.set({ bound: null })}>
          <span data-testid="bound-refusal">
            {s.bound.message}（{s.bound.characters.map((c) => `「${c.name}」`).join("")}）
          </span>{" "}
          {onOpenRoles && (
            <Button shape="field" size="small" onClick={onOpenRoles}>
              去角色页
            </Button>
          )}
        </Banner>
      )}
      {s.notice && (
        <Banner kind="notice" onClose={() => ctl.set({ notice: "" })}>
          <span data-testid="pane-notice">{s.notice}</span>
        </Banner>
      )}
      <div className="wk-scroll" ref={scrollRef} style={{ paddingBottom: inset.paddingBottom }}>
        {!listing ? (
          <div className="wk-hint">正在读取…</div>
        ) : listing.folders.length === 0 && assets.length === 0 && !canNew ? (
          <div className="wk-empty">
            <div className="wk-empty-title">这个类别还没有素材</div>
            <div>拖文件进来，或去别的类别看看</div>
          </div>
        ) : (
          <>
            {listing.folders.length === 0 && assets.length === 0 && (
              <div className="wk-empty" style={{ flex: "none", padding: "24px 0" }}>
                <div className="wk-empty-title">这个类别还没有素材</div>
                <div>拖文件进来，或去别的类别看看</div>
              </div>
            )}
            <AssetGrid
              folders={listing.folders}
              assets={assets}
              thumbs={s.thumbs}
              scrollRef={scrollRef}
              onShown={onShown}
              canCreateFolder={canNew}
              renaming={folderEdit}
              onSubmitRename={(v) => {
                const edit = folderEdit;
                setFolderEdit(null);
                if (edit) void ctl.submitFolder(edit.kind, v, edit.rel);
              }}
              onCancelRename={() => setFolderEdit(null)}
              onStartNewFolder={() => setFolderEdit({ kind: "new-folder", value: "" })}
              onStartRenameFolder={(f) => setFolderEdit({ kind: "folder", rel: f.rel, value: f.name })}
              onEnterFolder={(rel) => void ctl.load(rel)}
              onDeleteFolder={(f) => setPendingDelete({ kind: "folder", name: f.name, rel: f.rel })}
              onDeleteAsset={(a) => setPendingDelete({ kind: "asset", id: a.id, name: a.name })}
              onView={(a) => setViewIndex(assets.findIndex((x) => x.id === a.id))}
              onAssetContextMenu={(asset, x, y) => setMenu({ x, y, asset })}
              onAssetDragStart={(a, e) => {
                const p = payloadOf(a);
                e.dataTransfer.setData(DRAG_TYPE, encodeDragPayload(p));
                e.dataTransfer.effectAllowed = "move";
                setDrag(p);
              }}
              onAssetDragEnd={() => {
                setDrag(null);
                setDropTarget(null);
              }}
              draggingId={drag?.id}
              dropTargetRel={dropTarget && !dropTarget.startsWith("crumb:") ? dropTarget : null}
              onFolderDragOver={(rel, e) => over(rel, e)}
              onFolderDragLeave={() => setDropTarget(null)}
              onFolderDrop={(rel, e) => void dropOn(rel, e)}
              renderOverlay={(a) => (s.renaming?.id === a.id ? <RenameOverlay key={a.id} ctl={ctl} asset={a} /> : null)}
            />
          </>
        )}
      </div>
      {(s.fileOver || s.importing) && (
        <div className="wk-dropzone">{s.importing ? "正在导入…" : dropHintText(categoryLabel, folder)}</div>
      )}
      <WorkActionBar
        inset={12}
        scrollRef={scrollRef}
        onFooterHeightChange={inset.onFooterHeightChange}
        info={`${categoryLabel} · ${assets.length} 个素材`}
      >
        <Button
          shape="field"
          disabled={!folder}
          title={folder ? "返回上一级目录" : "已经在最上层"}
          onClick={() => void ctl.load(relParent(folder))}
        >
          上一级
        </Button>
        <Button
          shape="field"
          disabled={!canNew}
          title={canNew ? "新建文件夹" : "最多 8 层"}
          onClick={() => setFolderEdit({ kind: "new-folder", value: "" })}
        >
          新建文件夹
        </Button>
        <Button shape="field" onClick={() => void ctl.load()}>
          刷新
        </Button>
        {spec.mode === "image" && (
          <Button
            kind="primary"
            shape="field"
            disabled={models === 0}
            title={models === 0 ? NO_MODEL_TEXT : "生成素材"}
            onClick={() => setGenOpen(true)}
          >
            ✨ 生成
          </Button>
        )}
      </WorkActionBar>
      {menu && menuPos && (
        <Menu
          onClose={() => setMenu(null)}
          closeOnScroll
          className="wk-menu"
          style={{ width: 208, ...menuPos }}
          data-testid="asset-menu"
        >
          {(
            [
              ["重命名", () => ctl.startRename(menu.asset, assetBaseName(menu.asset.name))],
              ["移动到…", () => setMoveAsset(menu.asset)],
              ["在文件管理器中显示", () => void reveal(menu.asset)],
              ["复制路径", () => void copy(menu.asset)],
            ] as [string, () => void][]
          ).map(([label, run]) => (
            <MenuItem
              key={label}
              className="wk-menu-item"
              onClick={() => {
                setMenu(null);
                run();
              }}
            >
              {label}
            </MenuItem>
          ))}
          <MenuSeparator className="wk-menu-sep" />
          <MenuItem
            className="wk-menu-item danger"
            onClick={() => {
              setMenu(null);
              setPendingDelete({ kind: "asset", id: menu.asset.id, name: menu.asset.name });
            }}
          >
            删除
          </MenuItem>
        </Menu>
      )}
      {pendingDelete && (
        <ConfirmDelete
          target={pendingDelete}
          onCancel={() => setPendingDelete(null)}
          onConfirm={() => {
            const t = pendingDelete;
            setPendingDelete(null);
            void ctl.remove(t);
          }}
        />
      )}
      {moveAsset && (
        <MoveToPicker
          category={category}
          categoryLabel={categoryLabel}
          api={api}
          assetName={moveAsset.name}
          fromDir={moveAsset.folder}
          busy={s.moving}
          error={s.moveError}
          onCancel={() => {
            setMoveAsset(null);
            ctl.set({ moveError: "" });
          }}
          onConfirm={async (to) => {
            if (await ctl.move(payloadOf(moveAsset), to, true)) setMoveAsset(null);
          }}
        />
      )}
      {viewIndex !== null && viewIndex >= 0 && (
        <AssetViewer items={assets} index={viewIndex} onIndexChange={setViewIndex} onClose={() => setViewIndex(null)} />
      )}
      {genOpen && (
        <GenerateDialog
          api={api}
          category={category}
          categoryLabel={categoryLabel}
          folder={folder}
          folderLabel={crumbs
            .slice(1)
            .map((c) => c.label)
            .join(" / ")}
          initialPrompt={lastPrompt.current}
          onClose={(prompt) => {
            lastPrompt.current = prompt;
            setGenOpen(false);
          }}
          onCommitted={(r) => {
            setGenOpen(false);
            ctl.afterCommit(r);
          }}
        />
      )}
    </div>
  );
}

function RenameOverlay({ ctl, asset }: { ctl: MaterialController; asset: Asset }) {
  const s = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  const r = s.renaming!;
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, [r.error]);
  return (
    <div className="wk-rename-overlay" onClick={(e) => e.stopPropagation()}>
      <input
        ref={ref}
        defaultValue={r.value}
        aria-label="新名字"
        onKeyDown={async (e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            await ctl.submitRename(asset, (e.target as HTMLInputElement).value);
          } else if (e.key === "Escape") {
            e.stopPropagation();
            done.current = true;
            ctl.set({ renaming: null });
          }
        }}
        onBlur={() => {
          if (done.current || ctl.state.renaming?.busy) return;
          done.current = true;
          ctl.set({ renaming: null });
        }}
      />
      <div className="wk-hint">{r.busy ? "正在保存…" : "只改名字，扩展名不变"}</div>
      {r.error && (
        <div className="wk-error-text" data-testid="rename-error">
          {r.error}
        </div>
      )}
    </div>
  );
}

function ConfirmDelete({
  target,
  onCancel,
  onConfirm,
}: {
  target: { kind: "asset" | "folder"; name: string };
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <WorkDialog
      onClose={onCancel}
      level={55}
      className="wk-dialog"
      style={{ width: 420 }}
      label={`删除${target.kind === "asset" ? "素材" : "文件夹"}？`}
    >
      <div className="wk-dialog-head">
        <span className="wk-grow">删除{target.kind === "asset" ? "素材" : "文件夹"}？</span>
      </div>
      <div className="wk-dialog-body">
        {target.kind === "asset" ? (
          <div>「{target.name}」会被移到回收站（.ostrel-work/.trash），30 天后清理。</div>
        ) : (
          <div>只能删空文件夹。</div>
        )}
      </div>
      <div className="wk-dialog-foot">
        <span className="wk-grow" />
        <Button shape="field" onClick={onCancel}>
          取消
        </Button>
        <Button kind="danger" shape="field" onClick={onConfirm}>
          删除
        </Button>
      </div>
    </WorkDialog>
  );
}
