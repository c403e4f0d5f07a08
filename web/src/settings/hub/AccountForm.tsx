// The form that adds a hub account: its text and secret fields, then the bot that answers on it.
import { Button } from "../../widgets/Button";
import { BotPick, type HubBot } from "./BotPick";

// A field's key, label and placeholder; a typed field is one the browser never fills in.
export type AccountField<K extends string> = readonly [K, string, string, ("text" | "password")?];

export interface AccountFormProps<F> {
  form: F;
  onChange: (form: F) => void;
  bots: HubBot[];
  saving: boolean;
  onCancel: () => void;
  onSave: () => void;
}

export function AccountForm<K extends string, B extends string, F extends Record<K | B, string>>({
  prefix,
  fields,
  botKey,
  saveText,
  form,
  onChange,
  bots,
  saving,
  onCancel,
  onSave,
}: AccountFormProps<F> & {
  // Names the form's test ids: `${prefix}-form`, `${prefix}-${key}`, `${prefix}-bot`, `${prefix}-save`.
  prefix: string;
  fields: readonly AccountField<K>[];
  botKey: B;
  saveText: string;
}) {
  return (
    <div className="settings-card email-form" data-testid={`${prefix}-form`}>
      {fields.map(([k, label, ph, type]) => (
        <div className="field-group" key={k}>
          <label className="field-label">{label}</label>
          <input
            className="field"
            type={type}
            autoComplete={type ? "off" : undefined}
            data-testid={`${prefix}-${k}`}
            placeholder={ph}
            value={form[k]}
            onChange={(e) => onChange({ ...form, [k]: e.target.value })}
          />
        </div>
      ))}
      <BotPick
        bots={bots}
        value={form[botKey]}
        onChange={(v) => onChange({ ...form, [botKey]: v })}
        testId={`${prefix}-bot`}
      />
      <div className="row-actions">
        <Button shape="dialog" onClick={onCancel}>
          取消
        </Button>
        <Button kind="primary" shape="dialog" data-testid={`${prefix}-save`} disabled={saving} onClick={onSave}>
          {saving ? "保存中…" : saveText}
        </Button>
      </div>
    </div>
  );
}

// A hub block's title with its count, and the button that opens the form while none is open.
export function AccountBlockHead({
  title,
  count,
  addText,
  addTestId,
  showAdd,
  onAdd,
}: {
  title: string;
  count: number;
  addText: string;
  addTestId: string;
  showAdd: boolean;
  onAdd: () => void;
}) {
  return (
    <div className="section-head">
      <h3 className="block-title">
        {title} <span className="muted">{count} 个已配置</span>
      </h3>
      {showAdd && (
        <Button shape="dialog" data-testid={addTestId} onClick={onAdd}>
          {addText}
        </Button>
      )}
    </div>
  );
}
