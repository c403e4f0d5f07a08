// The try-on pane's 人物 block: where the person comes from, then the characters to pick
// from or the chosen portrait picture.
import { Button } from "../../widgets/Button";
import { PictureCard } from "./paneParts";
import type { TryonFormController, TryonFormState } from "./tryonPane";
import {
  assetMeta,
  characterStatusWord,
  PERSON_SOURCES,
  tryonPersonLine,
  tryonRoleBlockedReason,
  type Character,
} from "./tryonRules";

export function TryonPersonSection({
  form,
  f,
  onOpenPicker,
}: {
  form: TryonFormController;
  f: TryonFormState;
  onOpenPicker: () => void;
}) {
  const character = form.character();
  return (
    <section className="wk-field">
      <div className="wk-section-head">
        <b>人物</b>
        <span data-testid="tryon-person-line">{tryonPersonLine(f.source, character?.name, f.person?.name)}</span>
        <span className="wk-hint">二选一</span>
      </div>
      <div className="ds-tabs" role="tablist" aria-label="人物来源">
        {PERSON_SOURCES.map((p) => (
          <Button
            kind="tab"
            key={p.key}
            role="tab"
            className="dz-pill"
            aria-selected={f.source === p.key}
            aria-pressed={f.source === p.key}
            onClick={() => form.setSource(p.key)}
          >
            {p.label}
          </Button>
        ))}
      </div>
      {f.source === "character" ? (
        <CharacterChoice f={f} onPick={(c) => form.pickCharacter(c)} />
      ) : f.person ? (
        <PictureCard
          testId="tryon-person-card"
          pic={
            f.thumbs[f.person.id] ? (
              <img src={f.thumbs[f.person.id]!} alt={f.person.name} />
            ) : (
              <span aria-hidden>👤</span>
            )
          }
        >
          <div className="ds-product-text">
            <div className="ds-product-name">{f.person.name}</div>
            <div className="wk-hint">{assetMeta(f.person)}</div>
          </div>
          <div className="ds-product-actions">
            <Button shape="field" size="small" onClick={onOpenPicker}>
              更换
            </Button>
            <Button shape="field" size="small" onClick={() => form.setPerson(null)}>
              清空人物图
            </Button>
          </div>
        </PictureCard>
      ) : (
        <div>
          <Button shape="field" onClick={onOpenPicker} data-testid="tryon-pick-person">
            选人物图
          </Button>
        </div>
      )}
      {f.roleNotice && (
        <div className="wk-error-text" role="alert" data-testid="tryon-role-notice">
          {f.roleNotice}
        </div>
      )}
    </section>
  );
}

// The characters with their portraits; one that cannot be tried on says why in its title.
function CharacterChoice({ f, onPick }: { f: TryonFormState; onPick: (c: Character) => void }) {
  if (f.charactersLoading) return <div className="wk-hint">正在读角色…</div>;
  if (f.charactersError) return <div className="wk-error-text">{f.charactersError}</div>;
  if (f.characters.length === 0)
    return <div className="wk-hint">还没有角色。去 素材 › 角色 建一个，或者切到「从素材选」直接用一张人像。</div>;
  return (
    <div className="ds-people" role="listbox" aria-label="选择一个角色">
      {f.characters.map((c) => {
        const reason = tryonRoleBlockedReason(c);
        const word = characterStatusWord(c.status);
        const src = c.portrait?.id ? f.thumbs[c.portrait.id] : null;
        return (
          <Button
            kind="tile"
            key={c.id}
            role="option"
            aria-selected={f.characterId === c.id}
            aria-pressed={f.characterId === c.id}
            className={`ds-person${reason ? " blocked" : ""}`}
            title={reason ?? `${c.name}（${word}）`}
            onClick={() => onPick(c)}
            data-testid="tryon-character"
          >
            <span className="ds-person-pic">{src ? <img src={src} alt="" /> : <span aria-hidden>👤</span>}</span>
            <span>{c.name}</span>
            <span className="ds-person-status">{word}</span>
          </Button>
        );
      })}
    </div>
  );
}
