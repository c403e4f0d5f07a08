// Adding references: the category menu with counts, and the picker over all categories
// and the characters.
import { useEffect, useRef, useState, useCallback } from "react";
import { errorText, type Asset, type Listing, type WorkApi } from "../client";
import { AssetGrid } from "../material/AssetGrid";
import { naturalCompare, normDir } from "../material/rules";
import { AssetViewer } from "../viewer/AssetViewer";
import { WorkDialog } from "../widgets";
import { Menu, MenuItem } from "../../widgets/Menu";
import { labelOf, missingText, REF_CATEGORIES, statusChip, type WorkCharacter } from "./rules";

type CharacterList = { characters?: WorkCharacter[] } | null;
import { Button } from "../../widgets/Button";

export function AddRefMenu({
  api,
  anchor,
  onPickCategory,
  onClose,
}: {
  api: WorkApi;
  anchor: DOMRect;
  onPickCategory: (key: string) => void;
  onClose: () => void;
}) {
  const [counts, setCounts] = useState<Record<string, number | null>>({});
  useEffect(() => {
    let on = true;
    for (const c of REF_CATEGORIES) {
      const p =
        c.key === "role"
          ? api.listCharacters?.().then((l) => (Array.isArray(l) ? l : ((l as CharacterList)?.characters ?? [])).length)
          : api.list?.(c.key, "", true).then((l) => l.assets.length);
      p?.then(
        (n) => on && setCounts((x) => ({ ...x, [c.key]: n })),
        () => on && setCounts((x) => ({ ...x, [c.key]: null })),
      );
    }
    return () => {
      on = false;
    };
  }, [api]);
  const height = Math.min(350, REF_CATEGORIES.length * 32 + 12);
  const below = anchor.bottom + height <= window.innerHeight - 8;
  const top = below ? anchor.bottom + 4 : Math.max(8, anchor.top - height - 4);
  return (
    <Menu
      onClose={onClose}
      className="wk-menu"
      label="选择参考素材类别"
      style={{
        width: 220,
        left: Math.min(anchor.left, window.innerWidth - 228),
        top,
        maxHeight: 350,
        overflowY: "auto",
      }}
    >
      {REF_CATEGORIES.map((c) => (
        <MenuItem key={c.key} className="wk-menu-item" style={{ height: 32 }} onClick={() => onPickCategory(c.key)}>
          <span className="wk-grow">{c.label}</span>
          <span className="wk-menu-hint">{typeof counts[c.key] === "number" ? counts[c.key] : "—"}</span>
        </MenuItem>
      ))}
    </Menu>
  );
}

export function CharacterPickCard({
  character,
  thumb,
  checked,
  disabled,
  reason,
  onToggle,
}: {
  character: WorkCharacter;
  thumb?: string | null;
  checked: boolean;
  disabled: boolean;
  reason?: string;
  onToggle: () => void;
}) {
  const complete = character.status === "complete";
  return (
    <Button
      kind="tile"
      className={`wk-card as-box${checked ? " checked" : ""}${disabled ? " disabled" : ""}`}
      title={reason || character.name}
      data-character={character.id}
      aria-pressed={checked}
      aria-disabled={disabled || undefined}
      onClick={() => !disabled && onToggle()}
    >
      <div className="wk-card-preview">{thumb ? <img src={thumb} alt={character.name} /> : "👤"}</div>
      <div className="wk-card-name">
        {character.name} <span className={`wk-status ${complete ? "ok" : "no"}`}>{statusChip(character.status)}</span>
      </div>
      <div className="wk-card-meta">{complete ? "人像 + 音色" : missingText(character.missing)}</div>
      {checked && <div className="wk-check">✓</div>}
    </Button>
  );
}

export function RefPicker({
  api,
  initialCategory,
  existingAssetIds,
  existingCharacterIds,
  onCancel,
  onDone,
  onOpenLibrary,
}: {
  api: WorkApi;
  initialCategory: string;
  existingAssetIds: string[];
  existingCharacterIds: string[];
  onCancel: () => void;
  onDone: (items: { kind: "asset" | "character"; id: string }[]) => void;
  onOpenLibrary?: (category: string) => void;
}) {
  const [tab, setTab] = useState(initialCategory);
  const [folder, setFolder] = useState("");
  const [listing, setListing] = useState<Listing | null>(null);
  const [chars, setChars] = useState<WorkCharacter[] | null>(null);
  const [error, setError] = useState("");
  const [picks, setPicks] = useState<{ kind: "asset" | "character"; id: string }[]>([]);
  const [thumbs, setThumbs] = useState<Record<string, string | null>>({});
  const [newFolder, setNewFolder] = useState<string | null>(null);
  const [viewIndex, setViewIndex] = useState<number | null>(null);
  const asked = useRef(new Set<string>());
  const askThumb = useCallback(
    (id: string, path?: string, bytes?: number | null) => {
      if (!path || asked.current.has(id) || !api.thumb) return;
      asked.current.add(id);
      void api.thumb(path, bytes).then((u) => setThumbs((t) => ({ ...t, [id]: u })));
    },
    [api],
  );
  const load = useCallback(() => {
    if (tab === "role") return;
    setListing(null);
    api.list!(tab, folder, false).then(
      (l) => {
        setListing(l);
        setError("");
        l.assets.forEach((a) => a.mediaKind === "image" && askThumb(a.id, a.absPath, a.bytes));
      },
      (e) => setError(errorText(e)),
    );
  }, [api, tab, folder, askThumb]);
  useEffect(load, [load]);
  // The characters are read the first time their tab shows.
  useEffect(() => {
    if (tab !== "role" || chars) return;
    api.listCharacters?.().then(
      (l) => {
        const list: WorkCharacter[] = Array.isArray(l) ? l : ((l as CharacterList)?.characters ?? []);
        setChars(list);
        list.forEach((c) => askThumb("ch:" + c.id, c.portrait?.absPath, c.portrait?.bytes));
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, [api, tab, chars, askThumb]);
  const toggle = (kind: "asset" | "character", id: string) =>
    setPicks((p) =>
      p.some((x) => x.kind === kind && x.id === id)
        ? p.filter((x) => !(x.kind === kind && x.id === id))
        : [...p, { kind, id }],
    );
  const assets: Asset[] = [...(listing?.assets ?? [])].sort((a, b) => naturalCompare(a.name, b.name));
  const segs = normDir(folder).split("/").filter(Boolean);
  const empty =
    tab === "role"
      ? chars !== null && chars.length === 0
      : listing !== null && !listing.folders.length && !assets.length;
  return (
    <WorkDialog
      onClose={viewIndex === null ? onCancel : undefined}
      level={56}
      className="wk-dialog"
      style={{ width: 760, height: 580 }}
      label="添加参考素材"
      data-testid="ref-picker"
    >
      <div className="wk-dialog-head">
        <span className="wk-grow">添加参考素材</span>
        <Button kind="close" title="关闭" onClick={onCancel}>
          ×
        </Button>
      </div>
      <div style={{ padding: "10px 16px 0", display: "flex", flexDirection: "column", gap: 8 }}>
        <div className="wk-tabs" role="tablist" aria-label="素材类别">
          {REF_CATEGORIES.map((c) => (
            <Button
              kind="tab"
              key={c.key}
              className={`wk-tab${tab === c.key ? " on" : ""}`}
              onClick={() => {
                setTab(c.key);
                setFolder("");
                setNewFolder(null);
                setError("");
              }}
            >
              {c.label}
            </Button>
          ))}
        </div>
        <div className="wk-crumbs">
          {tab !== "role" ? (
            <>
              <Button kind="plain" className="wk-crumb" disabled={!segs.length} onClick={() => setFolder("")}>
                {labelOf(tab)}
              </Button>
              {segs.map((s, i) => (
                <span key={i} style={{ display: "contents" }}>
                  <span className="wk-crumb-sep">›</span>
                  <Button
                    kind="plain"
                    className="wk-crumb"
                    disabled={i === segs.length - 1}
                    onClick={() => setFolder(segs.slice(0, i + 1).join("/"))}
                  >
                    {s}
                  </Button>
                </span>
              ))}
            </>
          ) : (
            <span className="wk-hint">角色的「人像 + 音色」绑定为一条参考，只占 1 行</span>
          )}
          <span className="wk-hint" style={{ marginLeft: "auto" }}>
            已选 {picks.length} 项
          </span>
        </div>
        {error && <div className="wk-error-text">{error}</div>}
      </div>
      <div className="wk-dialog-body">
        {empty ? (
          <div className="wk-empty">
            <div className="wk-empty-title">这个类别还没有素材</div>
            {tab !== "role" && onOpenLibrary ? (
              <Button shape="field" size="small" onClick={() => onOpenLibrary(tab)}>
                去素材库添加
              </Button>
            ) : (
              <div>先去 素材 › {labelOf(tab)} 里放点东西</div>
            )}
          </div>
        ) : tab === "role" ? (
          chars === null ? (
            <div className="wk-hint">正在读取…</div>
          ) : (
            <div className="wk-grid" style={{ gridTemplateColumns: "repeat(auto-fill, minmax(168px, 1fr))" }}>
              {chars.map((c) => {
                const already = existingCharacterIds.includes(c.id);
                const incomplete = c.status !== "complete";
                return (
                  <CharacterPickCard
                    key={c.id}
                    character={c}
                    thumb={thumbs["ch:" + c.id]}
                    checked={picks.some((p) => p.kind === "character" && p.id === c.id)}
                    disabled={already || incomplete}
                    reason={already ? "已在参考列表里" : incomplete ? `未完整，${missingText(c.missing)}` : undefined}
                    onToggle={() => toggle("character", c.id)}
                  />
                );
              })}
            </div>
          )
        ) : !listing ? (
          <div className="wk-hint">正在读取…</div>
        ) : (
          <AssetGrid
            folders={listing.folders}
            assets={assets}
            thumbs={thumbs}
            canCreateFolder={listing.canCreateFolder !== false}
            allowNewFolderInPick
            renaming={newFolder !== null ? { kind: "new-folder", value: newFolder } : null}
            onStartNewFolder={() => setNewFolder("")}
            onSubmitRename={(v) => {
              setNewFolder(v);
              void (async () => {
                const name = v.trim();
                setNewFolder(null);
                if (!name) return;
                try {
                  await api.createFolder!(tab, folder, name);
                  load();
                } catch (e) {
                  setError(errorText(e));
                }
              })();
            }}
            onCancelRename={() => setNewFolder(null)}
            onEnterFolder={setFolder}
            onView={(a) => setViewIndex(assets.findIndex((x) => x.id === a.id))}
            pick={{
              checkedIds: picks.filter((p) => p.kind === "asset").map((p) => p.id),
              disabledIds: existingAssetIds,
              onPick: (a) => toggle("asset", a.id),
            }}
          />
        )}
      </div>
      <div className="wk-dialog-foot">
        <span className="wk-grow">已选 {picks.length} 项</span>
        <Button shape="field" onClick={onCancel}>
          取消
        </Button>
        <Button kind="primary" shape="field" disabled={!picks.length} onClick={() => onDone(picks)}>
          完成（{picks.length}）
        </Button>
      </div>
      {viewIndex !== null && viewIndex >= 0 && (
        <AssetViewer items={assets} index={viewIndex} onIndexChange={setViewIndex} onClose={() => setViewIndex(null)} />
      )}
    </WorkDialog>
  );
}
