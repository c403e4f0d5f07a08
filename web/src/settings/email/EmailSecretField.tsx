// The form's secret: the keyring's saved record with its replace and clear actions, or the
// field to type a new one.
import { Button } from "../../widgets/Button";
import { SecretField } from "../modelconfig/KeyFields";
import { SECRET_MASK, humanizeSavedAt, keyringLabel, providerById, type EmailAccountRow } from "./emailRules";

export function EmailSecretField({
  existing,
  locked,
  replacing,
  label,
  placeholder,
  secret,
  clearing,
  onSecretChange,
  onReplace,
  onClear,
}: {
  existing: EmailAccountRow | null;
  locked: boolean;
  replacing: boolean;
  label: string;
  placeholder: string;
  secret: string;
  clearing: boolean;
  onSecretChange: (secret: string) => void;
  onReplace: () => void;
  onClear: (row: EmailAccountRow) => void;
}) {
  if (locked && existing)
    return (
      <div className="secret-locked" data-testid="email-secret-locked">
        <div>
          已保存 <span className="mono">{SECRET_MASK}</span>
        </div>
        <div className="muted small">
          系统钥匙串 · {keyringLabel(providerById(existing.provider), existing.provider)} · 保存于{" "}
          {humanizeSavedAt(existing.secretSavedAt)}
        </div>
        <div className="row-actions">
          <Button shape="dialog" onClick={onReplace}>
            更换
          </Button>
          <Button
            kind="danger"
            shape="dialog"
            data-testid="email-clear"
            disabled={clearing}
            onClick={() => onClear(existing)}
          >
            {clearing ? "清除中…" : "清除"}
          </Button>
        </div>
        <div className="muted small">✅ 钥匙串里已有这条记录。授权码留空保存 = 直接复用，不用重填。</div>
      </div>
    );
  return (
    <div className="field-group">
      <label className="field-label">{label}</label>
      <SecretField testId="email-secret" value={secret} placeholder={placeholder} onChange={onSecretChange} />
      {replacing && <span className="field-note">留空则保留钥匙串里的旧记录；填了新值会覆盖它。</span>}
    </div>
  );
}
