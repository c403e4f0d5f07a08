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
import { toast } from "../../widgets/toast";
import type { Asset, WorkApi } from "../client";
import { GenerateDialog } from "../generate/GenerateDialog";
import { genSpec } from "../generate/rules";
import { AssetViewer } from "../viewer/AssetViewer";
import { useActionBarInset, useSelectedOnShow, WorkDialog } from "../widgets";
import { AssetGrid, type Renaming } from "./AssetGrid";
import { AssetMenu } from "./AssetMenu";
import { MaterialController } from "./controller";
import { MoveToPicker } from "./dialogs";
import { MaterialActionBar } from "./MaterialActionBar";
import { PaneBanners } from "./PaneBanners";
import { useImageModelCount, useShellFileDrops } from "./paneEffects";
import { assetBaseName, breadcrumbs, canCreateFolderIn, depthOf, dropHintText, relParent } from "./rules";
import { useCardDrag, type CrumbDrag } from "./useCardDrag";
import { Button } from "../../widgets/Button";
import { useOpeningFocus } from "../../widgets/layers";

export function Crumbs({
  crumbs,
  onGo,
  dropTarget,
  drag,
}: {
  crumbs: { label: string; rel?: string }[];
  onGo: (rel: string) => void;
  dropTarget?: string | null;
  drag?: CrumbDrag | null;
}) {
  return (
    <div className="wk-crumbs" data-testid="crumbs">
      {crumbs.map((c, i) => {
        const target = c.rel !== undefined;
        return (
          <span key={i} style={{ display: "contents" }}>
            {i > 0 && <span className="wk-crumb-sep">›</span>}
            <Button
              kind="plain"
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
            </Button>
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
  const cardDrag = useCardDrag(ctl, category);
  const { drag, dropTarget, setDropTarget } = cardDrag;
  const [viewIndex, setViewIndex] = useState<number | null>(null);
  const [genOpen, setGenOpen] = useState(false);
  const lastPrompt = useRef("");
  const models = useImageModelCount(api, category);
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
  useShellFileDrops(ctl);

  const assets = ctl.sortedAssets();
  const listing = s.listing;
  const canNew = canCreateFolderIn(listing, folder);
  const crumbs = breadcrumbs(categoryLabel, folder);
  const spec = genSpec(category);
  const depth = depthOf(folder);

  // Page drags that carry files (no absolute paths here) tell the user where to drop.
  const onPaneDrop = (e: DragEvent) => {
    if (drag) return;
    if (e.dataTransfer?.types?.includes("Files")) {
      e.preventDefault();
      void ctl.importPaths([]);
    }
  };

  const crumbsView = (
    <Crumbs
      crumbs={crumbs}
      onGo={(rel) => void ctl.load(rel)}
      dropTarget={dropTarget}
      drag={drag ? cardDrag.crumbDrag : null}
    />
  );
  const header: ReactNode = headerSlot ? (
    createPortal(crumbsView, headerSlot)
  ) : (
    <div className="wk-header">{crumbsView}</div>
  );

  return (
    <div
      className="wk-pane"
      data-testid="material-pane"
      onDragOver={(e) => !drag && e.dataTransfer?.types?.includes("Files") && e.preventDefault()}
      onDrop={onPaneDrop}
    >
      {header}
      <PaneBanners ctl={ctl} s={s} spec={spec} models={models} depth={depth} onOpenRoles={onOpenRoles} />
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
              onAssetDragStart={cardDrag.start}
              onAssetDragEnd={cardDrag.end}
              draggingId={drag?.id}
              dropTargetRel={dropTarget && !dropTarget.startsWith("crumb:") ? dropTarget : null}
              onFolderDragOver={(rel, e) => cardDrag.over(rel, e)}
              onFolderDragLeave={() => setDropTarget(null)}
              onFolderDrop={(rel, e) => void cardDrag.dropOn(rel, e)}
              renderOverlay={(a) => (s.renaming?.id === a.id ? <RenameOverlay key={a.id} ctl={ctl} asset={a} /> : null)}
            />
          </>
        )}
      </div>
      {(s.fileOver || s.importing) && (
        <div className="wk-dropzone">{s.importing ? "正在导入…" : dropHintText(categoryLabel, folder)}</div>
      )}
      <MaterialActionBar
        scrollRef={scrollRef}
        onFooterHeightChange={inset.onFooterHeightChange}
        info={`${categoryLabel} · ${assets.length} 个素材`}
        folder={folder}
        canNew={canNew}
        canGenerate={spec.mode === "image"}
        models={models}
        onUp={() => void ctl.load(relParent(folder))}
        onNewFolder={() => setFolderEdit({ kind: "new-folder", value: "" })}
        onRefresh={() => void ctl.load()}
        onGenerate={() => setGenOpen(true)}
      />
      {menu && (
        <AssetMenu
          at={menu}
          onClose={() => setMenu(null)}
          onRename={(a) => ctl.startRename(a, assetBaseName(a.name))}
          onMove={setMoveAsset}
          onDelete={(a) => setPendingDelete({ kind: "asset", id: a.id, name: a.name })}
        />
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
            if (await ctl.move(cardDrag.payloadOf(moveAsset), to, true)) setMoveAsset(null);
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
  const ref = useSelectedOnShow(r.error);
  const done = useRef(false);
  return (
    <div className="wk-rename-overlay">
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
  const cancel = useOpeningFocus<HTMLButtonElement>();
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
        <Button ref={cancel} shape="field" onClick={onCancel}>
          取消
        </Button>
        <Button kind="danger" shape="field" onClick={onConfirm}>
          删除
        </Button>
      </div>
    </WorkDialog>
  );
}
