// The library's characters: cards, references, deletion (forced when projects use it),
// and the create and edit dialog.
import { createPortal } from "react-dom";
import { useEffect, useRef, useState } from "react";
import { errorText, type Asset, type WorkApi } from "../client";
import { AssetPicker } from "../material/AssetPicker";
import { Banner, useActionBarInset, useDialogAction, WorkActionBar, WorkDialog } from "../widgets";
import {
  DEFAULT_CONSISTENCY_NOTE,
  dialogMissing,
  dialogTitle,
  firstLine,
  missingText,
  refsText,
  saveLabel,
  saveNewCharacter,
  statusChip,
  validateCharacter,
  type CharacterAnswer,
  type CharacterSlot,
  type WorkCharacter,
} from "./rules";
import { Button } from "../../widgets/Button";
import { useAsyncData } from "../../lib/useAsyncData";

const PORTRAIT_LIMIT = 2 * 1024 * 1024;

export function RoleCard({
  character,
  thumb,
  onEdit,
  onDelete,
  onReference,
}: {
  character: WorkCharacter;
  thumb?: string | null;
  onEdit: () => void;
  onDelete: () => void;
  onReference: () => void;
}) {
  const complete = character.status === "complete";
  return (
    <div className="wk-role-card" data-character={character.id}>
      <div className="wk-card-preview">{thumb ? <img src={thumb} alt={character.name} /> : "👤"}</div>
      <div className="wk-role-body">
        <div style={{ display: "flex", gap: 6, alignItems: "center" }}>
          <b
            style={{
              color: "var(--text-strong)",
              fontSize: 13,
              overflow: "hidden",
              textOverflow: "ellipsis",
              whiteSpace: "nowrap",
            }}
          >
            {character.name}
          </b>
          <span className={`wk-status ${complete ? "ok" : "no"}`}>{statusChip(character.status)}</span>
        </div>
        <div className="wk-hint" style={{ whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}>
          {firstLine(character.description) || "（没有描述）"}
        </div>
        <div className="wk-hint">
          {refsText(Number(character.projectRefs ?? 0))}
          {!complete && ` · ${missingText(character.missing)}`}
        </div>
      </div>
      <Button
        shape="field"
        size="small"
        style={{ margin: "0 8px 8px", marginTop: "auto" }}
        title={complete ? "添加为项目参考素材（下一单）" : `未完整，${missingText(character.missing)}`}
        onClick={onReference}
      >
        引用
      </Button>
      <div className="wk-card-hover">
        <Button kind="icon" shape="overlay" onClick={onEdit}>
          编辑
        </Button>
        <Button kind="icon" shape="overlay" onClick={onDelete}>
          删除
        </Button>
      </div>
    </div>
  );
}

export function SlotField({
  label,
  value,
  onPick,
  onClear,
}: {
  label: string;
  value: Asset | { id: string; name: string } | null;
  onPick: () => void;
  onClear: () => void;
}) {
  return (
    <div className="wk-field">
      <span className="wk-label">{label}</span>
      <div style={{ display: "flex", gap: 8, alignItems: "center" }}>
        <span style={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis" }}>
          {value ? value.name : <span className="wk-hint">还没选</span>}
        </span>
        <Button shape="field" size="small" onClick={onPick}>
          {value ? "更换" : `选${label}`}
        </Button>
        {value && (
          <Button shape="field" size="small" aria-label={`清空${label}`} title={`清空${label}`} onClick={onClear}>
            ×
          </Button>
        )}
      </div>
    </div>
  );
}

export function CharacterDialog({
  api,
  mode,
  initial,
  onClose,
  onSaved,
}: {
  api: WorkApi;
  mode: "create" | "edit";
  initial?: WorkCharacter;
  onClose: () => void;
  onSaved: (c: WorkCharacter | null | undefined, warnings: string[]) => void;
}) {
  const [name, setName] = useState(initial?.name ?? "");
  const [description, setDescription] = useState(initial?.description ?? "");
  const [portrait, setPortrait] = useState<CharacterSlot | Asset | null>(initial?.portrait ?? null);
  const [voice, setVoice] = useState<CharacterSlot | Asset | null>(initial?.voice ?? null);
  const [note, setNote] = useState<string>(initial?.consistencyNote || DEFAULT_CONSISTENCY_NOTE);
  const [picking, setPicking] = useState<"character" | "voice" | null>(null);
  const { busy, error, setError, run } = useDialogAction();
  const missing = dialogMissing(portrait, voice);
  const save = async () => {
    const bad = validateCharacter(name, portrait, voice);
    if (bad) return setError(bad);
    const form = {
      name: name.trim(),
      description,
      portraitAssetId: portrait?.id ?? null,
      voiceAssetId: voice?.id ?? null,
      consistencyNote: note,
    };
    await run(async () => {
      if (mode === "create") {
        const r = await saveNewCharacter(api, form);
        onSaved(r.character, r.warnings);
      } else {
        const r = (await api.updateCharacter!(initial!.id, form)) as CharacterAnswer;
        onSaved(r?.character ?? r, Array.isArray(r?.warnings) ? r.warnings : []);
      }
    });
  };
  return (
    <WorkDialog
      onClose={onClose}
      level={54}
      className="wk-dialog"
      style={{ width: 520 }}
      label={dialogTitle(mode)}
      data-testid="character-dialog"
    >
      <div className="wk-dialog-head">
        <span className="wk-grow">{dialogTitle(mode)}</span>
        <Button kind="close" title="关闭" onClick={onClose}>
          ×
        </Button>
      </div>
      <div className="wk-dialog-body">
        <label className="wk-field">
          <span className="wk-label">名字</span>
          <input className="wk-input" value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        <label className="wk-field">
          <span className="wk-label">描述（强烈建议；重名时靠它区分）</span>
          <textarea
            className="wk-textarea"
            rows={3}
            value={description}
            placeholder="35 岁女性，短发，深灰西装；语气温和但干脆，语速偏慢。"
            onChange={(e) => setDescription(e.target.value)}
          />
        </label>
        <SlotField
          label="人物图"
          value={portrait}
          onPick={() => setPicking("character")}
          onClear={() => setPortrait(null)}
        />
        <SlotField label="音色" value={voice} onPick={() => setPicking("voice")} onClear={() => setVoice(null)} />
        <label className="wk-field">
          <span className="wk-label">一致性要求（写进角色，交接时原样给机器人）</span>
          <textarea className="wk-textarea" rows={2} value={note} onChange={(e) => setNote(e.target.value)} />
        </label>
        <div className="wk-hint">
          {missing.length ? `未完整：${missingText(missing)} —— 这样的角色不能被项目引用。` : "四件齐全，完整。"}
        </div>
        {error && <div className="wk-error-text">{error}</div>}
      </div>
      <div className="wk-dialog-foot">
        <span className="wk-grow" />
        <Button shape="field" onClick={onClose}>
          取消
        </Button>
        <Button kind="primary" shape="field" disabled={busy} onClick={() => void save()}>
          {saveLabel(mode)}
        </Button>
      </div>
      {picking && (
        <AssetPicker
          api={api}
          category={picking}
          categoryLabel={picking === "character" ? "人物" : "声音"}
          selectedId={(picking === "character" ? portrait : voice)?.id}
          onClose={() => setPicking(null)}
          onPick={(a) => {
            if (picking === "character") setPortrait(a);
            else setVoice(a);
            setPicking(null);
          }}
        />
      )}
    </WorkDialog>
  );
}

export function RolePane({
  api,
  initialCharacters,
  headerSlot,
}: {
  api: WorkApi;
  initialCharacters?: WorkCharacter[];
  headerSlot?: HTMLElement | null;
}) {
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [thumbs, setThumbs] = useState<Record<string, string | null>>({});
  const [dialog, setDialog] = useState<{ mode: "create" | "edit"; initial?: WorkCharacter } | null>(null);
  const [deleting, setDeleting] = useState<{ character: WorkCharacter; refs?: unknown } | null>(null);
  const asked = useRef(new Set<string>());
  const scrollRef = useRef<HTMLDivElement>(null);
  const inset = useActionBarInset();
  const characters = useAsyncData<WorkCharacter[]>(
    async () => {
      const r = (await api.listCharacters!()) as WorkCharacter[] | { characters?: WorkCharacter[] } | null;
      return Array.isArray(r) ? r : (r?.characters ?? []);
    },
    "characters",
    { enabled: !initialCharacters },
  );
  const list = characters.data ?? initialCharacters ?? [];
  const loading = characters.loading;
  const load = characters.refresh;
  // A failed read shows until it is closed or a read succeeds.
  const [closedError, setClosedError] = useState("");
  const shownError = error || (characters.error !== closedError ? characters.error : "");
  const closeError = () => {
    setError("");
    setClosedError(characters.error);
  };
  // Each character's portrait is asked for once, when a read first lists it.
  const read = characters.data;
  useEffect(() => {
    for (const c of read ?? []) {
      const p = c.portrait;
      if (!p?.absPath || asked.current.has(c.id) || !api.thumb || Number(p.bytes ?? 0) > PORTRAIT_LIMIT) continue;
      asked.current.add(c.id);
      void api.thumb(p.absPath, p.bytes).then((u) => setThumbs((t) => ({ ...t, [c.id]: u })));
    }
  }, [read, api]);
  const remove = async (c: WorkCharacter, force: boolean) => {
    try {
      const r = (await api.deleteCharacter!(c.id, force)) as { deleted?: boolean; projectRefs?: unknown } | null;
      if (r && r.deleted === false) return setDeleting({ character: c, refs: r.projectRefs });
      setDeleting(null);
      setNotice(`已删除角色「${c.name}」（目录已移到回收站）`);
      await load();
    } catch (e) {
      setDeleting(null);
      setError(errorText(e));
    }
  };
  const head = (
    <div className="wk-crumbs">
      <b style={{ color: "var(--text-strong)" }}>素材 › 角色</b> <span className="wk-hint">{list.length} 个</span>
    </div>
  );
  const refNames = (refs: unknown) =>
    (Array.isArray(refs) ? refs : []).map((p: { name?: unknown } | null) => `「${p?.name ?? p}」`).join("");
  const refCount = (refs: unknown) => (Array.isArray(refs) ? refs.length : Number(refs ?? 0));
  return (
    <div className="wk-pane" data-testid="role-pane">
      {headerSlot ? createPortal(head, headerSlot) : <div className="wk-header">{head}</div>}
      {shownError && <Banner onClose={closeError}>{shownError}</Banner>}
      {notice && (
        <Banner kind="notice" onClose={() => setNotice("")}>
          <span data-testid="role-notice">{notice}</span>
        </Banner>
      )}
      <div className="wk-scroll" ref={scrollRef} style={{ paddingBottom: inset.paddingBottom }}>
        {loading && !list.length ? (
          <div className="wk-hint">正在读取…</div>
        ) : !list.length ? (
          <div className="wk-empty">
            <div className="wk-empty-title">还没有角色</div>
            <div>一个角色 = 名字 + 描述 + 一张人物图 + 一个音色</div>
          </div>
        ) : (
          <div className="wk-role-grid">
            {list.map((c) => (
              <RoleCard
                key={c.id}
                character={c}
                thumb={thumbs[c.id]}
                onEdit={() => setDialog({ mode: "edit", initial: c })}
                onDelete={() => setDeleting({ character: c })}
                onReference={() =>
                  setNotice(
                    c.status === "complete"
                      ? `「${c.name}」可以引用；「添加参考素材 › 角色」在下一单接入。`
                      : `「${c.name}」还不能引用：未完整，${missingText(c.missing)}。`,
                  )
                }
              />
            ))}
          </div>
        )}
      </div>
      <WorkActionBar
        inset={12}
        scrollRef={scrollRef}
        onFooterHeightChange={inset.onFooterHeightChange}
        info={`${list.length} 个角色`}
      >
        <Button kind="primary" shape="field" onClick={() => setDialog({ mode: "create" })}>
          新建角色
        </Button>
        <Button shape="field" onClick={() => void load()}>
          刷新
        </Button>
      </WorkActionBar>
      {dialog && (
        <CharacterDialog
          api={api}
          mode={dialog.mode}
          initial={dialog.initial}
          onClose={() => setDialog(null)}
          onSaved={(c, warnings) => {
            setDialog(null);
            const n = c?.name ?? "";
            setNotice(warnings.length ? `${n} 已保存（${warnings.join("；")}）` : `已保存角色「${n}」`);
            void load();
          }}
        />
      )}
      {deleting && (
        <WorkDialog
          onClose={() => setDeleting(null)}
          level={55}
          className="wk-dialog"
          style={{ width: 440 }}
          label="删除角色？"
        >
          <div className="wk-dialog-head">删除角色？</div>
          <div className="wk-dialog-body">
            <div>
              「{deleting.character.name}」的投影目录会被移到回收站（.ostrel-work/.trash）；人像和音色两个素材
              <b>不会</b>被删。
            </div>
            {deleting.refs !== undefined && (
              <div className="wk-error-text">
                这个角色正被 {refCount(deleting.refs)} 个项目引用（{refNames(deleting.refs)}
                ），先从那些项目里移除更稳妥。
              </div>
            )}
          </div>
          <div className="wk-dialog-foot">
            <span className="wk-grow" />
            <Button shape="field" onClick={() => setDeleting(null)}>
              取消
            </Button>
            <Button
              kind="danger"
              shape="field"
              onClick={() => void remove(deleting.character, deleting.refs !== undefined)}
            >
              {deleting.refs !== undefined ? "仍要删除" : "删除"}
            </Button>
          </div>
        </WorkDialog>
      )}
    </div>
  );
}
