// The form that adds a WeCom account: its ids, its secret and the bot that answers on it.
import { Button } from "../../widgets/Button";
import { BotPick, type HubBot } from "./BotPick";

export interface WecomFormValue {
  accountId: string;
  name: string;
  botId: string;
  secret: string;
  boundBotId: string;
}

export const emptyWecomForm = (): WecomFormValue => ({
  accountId: "",
  name: "",
  botId: "",
  secret: "",
  boundBotId: "",
});

const TEXT_FIELDS = [
  ["accountId", "账号 ID（机器路由用，仅字母/数字/下划线/连字符；建议用企业微信名字拼音）", "例如：sales、support-1"],
  ["name", "企业微信名字（用于显示）", "例如：销售客服"],
  ["botId", "Bot ID", "企业微信 Bot ID"],
] as const;

export function WecomForm({
  form,
  onChange,
  bots,
  saving,
  onCancel,
  onSave,
}: {
  form: WecomFormValue;
  onChange: (form: WecomFormValue) => void;
  bots: HubBot[];
  saving: boolean;
  onCancel: () => void;
  onSave: () => void;
}) {
  return (
    <div className="settings-card email-form" data-testid="wecom-form">
      {TEXT_FIELDS.map(([k, label, ph]) => (
        <div className="field-group" key={k}>
          <label className="field-label">{label}</label>
          <input
            className="field"
            data-testid={`wecom-${k}`}
            placeholder={ph}
            value={form[k]}
            onChange={(e) => onChange({ ...form, [k]: e.target.value })}
          />
        </div>
      ))}
      <div className="field-group">
        <label className="field-label">Secret</label>
        <input
          className="field"
          type="password"
          autoComplete="off"
          data-testid="wecom-secret"
          placeholder="企业微信 Secret"
          value={form.secret}
          onChange={(e) => onChange({ ...form, secret: e.target.value })}
        />
      </div>
      <BotPick
        bots={bots}
        value={form.boundBotId}
        onChange={(v) => onChange({ ...form, boundBotId: v })}
        testId="wecom-bot"
      />
      <div className="row-actions">
        <Button shape="dialog" onClick={onCancel}>
          取消
        </Button>
        <Button kind="primary" shape="dialog" data-testid="wecom-save" disabled={saving} onClick={onSave}>
          {saving ? "保存中…" : "保存并连接"}
        </Button>
      </div>
    </div>
  );
}
