// The form that adds a mailbox or changes one: address, provider, login and secret.
import { matchWebmail } from "../../email/webmail";
import { Button } from "../../widgets/Button";
import { isWebUrl, openHomepage } from "../links";
import { EmailSecretField } from "./EmailSecretField";
import { EmailServerFields } from "./EmailServerFields";
import {
  loginUrlFor,
  mailProviders,
  noticeKindOf,
  providerById,
  type EmailAccountRow,
  type EmailForm,
} from "./emailRules";

const authShorts = mailProviders
  .filter((p) => p.credential === "authcode")
  .map((p) => p.short)
  .join(" / ");

export function EmailAccountForm({
  form,
  patch,
  userTyped,
  onUserTyped,
  existing,
  locked,
  mode,
  onReplace,
  advanced,
  onToggleAdvanced,
  busy,
  onClear,
  onCancel,
  onSave,
}: {
  form: EmailForm;
  patch: (p: Partial<EmailForm>) => void;
  userTyped: boolean;
  onUserTyped: () => void;
  existing: EmailAccountRow | null;
  locked: boolean;
  mode: "locked" | "replace";
  onReplace: () => void;
  advanced: boolean;
  onToggleAdvanced: () => void;
  busy: string | null;
  onClear: (row: EmailAccountRow) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  const provider = providerById(form.provider);
  const notice = noticeKindOf(provider);
  const preset = provider?.siteHost ? matchWebmail(provider.siteHost) : undefined;
  const loginUrl = provider?.siteHost ? loginUrlFor(provider.siteHost) : undefined;
  const secretLabel =
    provider?.credential === "authcode"
      ? "授权码"
      : provider?.credential === "oauth"
        ? "应用密码 / OAuth 凭据"
        : "密码 / 授权码";
  const chooseProvider = (id: string) => {
    const p = providerById(id)!;
    if (id === "custom") patch({ provider: id, imapHost: "", smtpHost: "", imapPort: "993", smtpPort: "465" });
    else
      patch({
        provider: id,
        imapHost: p.imapHost,
        smtpHost: p.smtpHost,
        imapPort: String(p.imapPort),
        smtpPort: String(p.smtpPort),
      });
  };

  return (
    <div className="settings-card email-form" data-testid="email-form">
      <div className="field-group">
        <label className="field-label">邮箱地址</label>
        <input
          className="field"
          data-testid="email-address"
          value={form.address}
          onChange={(e) =>
            patch(userTyped ? { address: e.target.value } : { address: e.target.value, username: e.target.value })
          }
        />
      </div>
      <div className="field-group">
        <label className="field-label">别名</label>
        <input
          className="field"
          data-testid="email-alias"
          value={form.alias}
          onChange={(e) => patch({ alias: e.target.value })}
        />
      </div>
      <div className="field-group">
        <label className="field-label">服务商</label>
        <select
          className="field"
          data-testid="email-provider"
          value={form.provider}
          onChange={(e) => chooseProvider(e.target.value)}
        >
          {mailProviders.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
      </div>
      <div className="field-group">
        <label className="field-label">登录用户名</label>
        <input
          className="field"
          data-testid="email-username"
          value={form.username}
          onChange={(e) => (onUserTyped(), patch({ username: e.target.value }))}
        />
      </div>
      {notice === "authcode" && (
        <div className="text-amber small">
          ⚠️ {authShorts} 要用授权码，不是网页登录密码
          {loginUrl && isWebUrl(loginUrl) && (
            <Button kind="link" onClick={() => void openHomepage(loginUrl)}>
              怎么获取 →
            </Button>
          )}
        </div>
      )}
      {notice === "oauth" && <div className="muted small">走浏览器授权，不用存密码 {preset?.secretHint}</div>}
      <EmailSecretField
        existing={existing}
        locked={locked}
        replacing={mode === "replace"}
        label={secretLabel}
        placeholder={preset?.secretHint ?? "客户端授权码 / 应用专用密码"}
        secret={form.secret}
        clearing={busy === "clear"}
        onSecretChange={(secret) => patch({ secret })}
        onReplace={onReplace}
        onClear={onClear}
      />
      <label className="switch-row">
        <input
          type="checkbox"
          checked={form.saveSecret}
          disabled={locked}
          onChange={(e) => patch({ saveSecret: e.target.checked })}
        />
        保存到系统钥匙串 <span className="muted small">不绑定特定机器人，所有机器人都能直接用；下次不再询问</span>
      </label>
      <Button kind="row" className="collapse-row" data-testid="email-advanced" onClick={onToggleAdvanced}>
        高级设置 <span>{advanced ? "▾" : "▸"}</span>
      </Button>
      {advanced && <EmailServerFields form={form} patch={patch} />}
      <div className="row-actions">
        <Button shape="dialog" onClick={onCancel}>
          取消
        </Button>
        <Button kind="primary" shape="dialog" data-testid="email-save" disabled={busy === "save"} onClick={onSave}>
          {busy === "save" ? "保存中…" : "保存并连接"}
        </Button>
      </div>
    </div>
  );
}
