// The form that adds an official account: its app credentials and the bot that answers on it.
import { Button } from "../../widgets/Button";
import { BotPick, type HubBot } from "./BotPick";

export interface MpFormValue {
  name: string;
  appid: string;
  appSecret: string;
  token: string;
  aesKey: string;
  botId: string;
}

export const emptyMpForm = (): MpFormValue => ({
  name: "",
  appid: "",
  appSecret: "",
  token: "",
  aesKey: "",
  botId: "",
});

const FIELDS = [
  ["name", "公众号名字（用于显示）", "例如：OstrelAI", "text"],
  ["appid", "AppID", "wx...", "text"],
  ["appSecret", "AppSecret", "", "password"],
  ["token", "Token", "留空自动生成；也可填入公众号平台生成的值", "text"],
  ["aesKey", "EncodingAESKey", "留空自动生成；也可填入公众号平台生成的值", "text"],
] as const;

export function MpForm({
  form,
  onChange,
  bots,
  saving,
  onCancel,
  onSave,
}: {
  form: MpFormValue;
  onChange: (form: MpFormValue) => void;
  bots: HubBot[];
  saving: boolean;
  onCancel: () => void;
  onSave: () => void;
}) {
  return (
    <div className="settings-card email-form" data-testid="mp-form">
      {FIELDS.map(([k, label, ph, type]) => (
        <div className="field-group" key={k}>
          <label className="field-label">{label}</label>
          <input
            className="field"
            type={type}
            autoComplete="off"
            data-testid={`mp-${k}`}
            placeholder={ph}
            value={form[k]}
            onChange={(e) => onChange({ ...form, [k]: e.target.value })}
          />
        </div>
      ))}
      <BotPick bots={bots} value={form.botId} onChange={(v) => onChange({ ...form, botId: v })} testId="mp-bot" />
      <div className="row-actions">
        <Button shape="dialog" onClick={onCancel}>
          取消
        </Button>
        <Button kind="primary" shape="dialog" data-testid="mp-save" disabled={saving} onClick={onSave}>
          {saving ? "保存中…" : "保存"}
        </Button>
      </div>
    </div>
  );
}
