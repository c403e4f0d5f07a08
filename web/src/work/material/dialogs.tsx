// The move dialog and the material-root gate.
import { useState } from "react";
import { useAsyncData } from "../../lib/useAsyncData";
import { errorText, pickDirectory, type Listing, type WorkApi, type WorkSettings } from "../client";
import { useDialogAction, WorkDialog } from "../widgets";
import {
  breadcrumbs,
  canCreateFolderIn,
  chooseSuggestedRoot,
  moveTargetLabel,
  normDir,
  pickRoot,
  type RootGateOutcome,
} from "./rules";
import { showConfirm } from "../../widgets/confirm";
import { Button } from "../../widgets/Button";

// The chooser's own buttons are the desktop's, in its language: the step is named, not its word.
export const suggestedRootMessage = (place: string) =>
  `在 ${place} 打开系统的选择文件夹对话框（还没有这个目录时先新建它）。在对话框里确认选中这个文件夹，它就是素材目录。`;

export function MoveToPicker({
  category,
  categoryLabel,
  api,
  assetName,
  fromDir,
  onCancel,
  onConfirm,
  busy,
  error,
}: {
  category: string;
  categoryLabel: string;
  api: WorkApi;
  assetName: string;
  fromDir: string;
  onCancel: () => void;
  onConfirm: (folder: string) => void;
  busy: boolean;
  error: string;
}) {
  const own = normDir(fromDir);
  const [folder, setFolder] = useState(own);
  // The folders under the one shown; a read that is out or failed shows none.
  const read = useAsyncData<Listing>(() => api.list!(category, folder, false), JSON.stringify([category, folder]));
  const listing = read.loading || read.error ? null : (read.data ?? null);
  const loadError = read.loading ? "" : read.error;
  const [newName, setNewName] = useState<string | null>(null);
  const [newError, setNewError] = useState("");
  const canNew = canCreateFolderIn(listing, folder);
  const create = async () => {
    const name = (newName ?? "").trim();
    if (!name) return setNewName(null);
    if (listing?.folders.some((f) => f.name === name)) return setNewError("这里已经有一个同名文件夹");
    try {
      await api.createFolder!(category, folder, name);
      setNewName(null);
      setNewError("");
      void read.refresh();
    } catch (e) {
      setNewError(errorText(e));
    }
  };
  const crumbs = breadcrumbs(categoryLabel, folder);
  return (
    <WorkDialog
      onClose={onCancel}
      className="wk-dialog"
      style={{ width: 440, maxHeight: 520 }}
      label={`移动「${assetName}」`}
    >
      <div className="wk-dialog-head">
        <span className="wk-grow">移动「{assetName}」</span>
        <Button kind="close" title="关闭" onClick={onCancel}>
          ×
        </Button>
      </div>
      <div className="wk-dialog-body">
        <div className="wk-crumbs">
          {crumbs.slice(1).map((c, i) => (
            <span key={i} style={{ display: "contents" }}>
              {i > 0 && <span className="wk-crumb-sep">›</span>}
              <Button
                kind="plain"
                className={`wk-crumb${c.rel === undefined ? " current" : ""}`}
                disabled={c.rel === undefined}
                onClick={() => c.rel !== undefined && setFolder(c.rel)}
              >
                {c.label}
              </Button>
            </span>
          ))}
        </div>
        {!listing && !loadError && <div className="wk-hint">正在读取…</div>}
        {loadError && <div className="wk-error-text">{loadError}</div>}
        {listing && listing.folders.length === 0 && <div className="wk-hint">这个文件夹里没有子文件夹</div>}
        {listing?.folders.map((f) => (
          <Button
            kind="row"
            key={f.rel}
            className="wk-menu-item"
            style={{ background: "var(--surface-alt)" }}
            onClick={() => setFolder(f.rel)}
          >
            📁 <span className="wk-grow">{f.name}</span> ›
          </Button>
        ))}
        {newName !== null ? (
          <div className="wk-gate-row">
            <input
              className="wk-input"
              autoFocus
              value={newName}
              placeholder="子文件夹名"
              onChange={(e) => setNewName(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && void create()}
            />
            <Button shape="field" size="small" onClick={() => void create()}>
              建好
            </Button>
          </div>
        ) : (
          <Button
            shape="field"
            size="small"
            style={{ alignSelf: "flex-start" }}
            disabled={!canNew}
            title={canNew ? "在这个文件夹里新建子文件夹" : "最多 8 层"}
            onClick={() => setNewName("")}
          >
            新建子文件夹
          </Button>
        )}
        {newError && <div className="wk-error-text">{newError}</div>}
      </div>
      <div className="wk-dialog-foot">
        <div className="wk-grow">
          移动到：{moveTargetLabel(categoryLabel, folder)}
          {normDir(folder) === own && <div>已经在这个文件夹里了</div>}
          {error && <div className="wk-error-text">{error}</div>}
        </div>
        <Button shape="field" onClick={onCancel}>
          取消
        </Button>
        <Button
          kind="primary"
          shape="field"
          disabled={normDir(folder) === own || busy}
          onClick={() => onConfirm(normDir(folder))}
        >
          {busy ? "正在移动…" : "移动"}
        </Button>
      </div>
    </WorkDialog>
  );
}

const PLACEHOLDER = "~/Videos/Ostrel工作区";

export function MaterialRootGate({
  api,
  settings,
  onReady,
}: {
  api: WorkApi;
  settings: WorkSettings | null;
  onReady: (s: WorkSettings | null) => void;
}) {
  const suggested = settings?.suggestedRootExpanded || settings?.suggestedRoot || PLACEHOLDER;
  const { busy, error, run } = useDialogAction();
  const deps = {
    confirm: (place: string) =>
      showConfirm({
        title: "使用建议的素材目录？",
        message: suggestedRootMessage(place),
        confirmText: "新建并打开",
      }),
    makeSuggested: async () => String(await api.makeSuggestedRoot!()),
    pick: () => pickDirectory(),
    setRoot: async (root: string) => (await api.setRoot!(root)) as WorkSettings | null,
  };
  const settle = (outcome: Promise<RootGateOutcome<WorkSettings | null>>) =>
    run(async () => {
      const r = await outcome;
      if (r.kind === "set") onReady(r.settings);
    });
  return (
    <div className="wk-scroll">
      <div className="wk-gate" data-testid="root-gate">
        <div className="wk-gate-title">先选一个素材目录</div>
        <div className="wk-hint" style={{ fontSize: 13, lineHeight: 1.6 }}>
          素材存在你自己选的目录里（不会复制到程序配置目录）。 这个目录下会出现 <span className="wk-code">素材/</span>
          （人物·场景·物品·声音·配乐·文案） 和 <span className="wk-code">项目/</span>。
        </div>
        <div className="wk-hint">
          建议的位置：
          <span className="wk-code" data-testid="root-suggested">
            {suggested}
          </span>
        </div>
        <div className="wk-gate-row">
          <Button
            kind="primary"
            shape="field"
            data-testid="root-use-suggested"
            onClick={() => void settle(chooseSuggestedRoot(deps, suggested))}
            disabled={busy}
          >
            {busy ? "正在等待选择…" : "使用建议的目录…"}
          </Button>
          <Button shape="field" onClick={() => void settle(pickRoot(deps, suggested))} disabled={busy}>
            选择…
          </Button>
        </div>
        <div className="wk-hint">
          素材目录在系统的选择文件夹对话框里选；「使用建议的目录…」在上面这个位置打开它，还没有这个目录时先新建。
        </div>
        {error && (
          <div className="wk-error-text" role="alert">
            {error}
          </div>
        )}
        {!error && settings?.rootError && <div className="wk-hint">当前设置不可用：{settings.rootError}</div>}
      </div>
    </div>
  );
}
