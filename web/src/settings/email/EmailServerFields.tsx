// The IMAP and SMTP hosts and ports under the form's advanced settings.
import type { EmailForm } from "./emailRules";

const FIELDS = [
  ["imapHost", "IMAP 主机", "email-imap-host"],
  ["imapPort", "IMAP 端口", "email-imap-port"],
  ["smtpHost", "SMTP 主机", "email-smtp-host"],
  ["smtpPort", "SMTP 端口", "email-smtp-port"],
] as const;

export function EmailServerFields({ form, patch }: { form: EmailForm; patch: (p: Partial<EmailForm>) => void }) {
  return (
    <div className="grid-2">
      {FIELDS.map(([k, label, testId]) => (
        <div className="field-group" key={k}>
          <label className="field-label">{label}</label>
          <input
            className="field"
            data-testid={testId}
            value={form[k]}
            onChange={(e) => patch({ [k]: e.target.value })}
          />
        </div>
      ))}
      {form.provider === "custom" && (
        <div className="muted small">自定义服务商需要在这里手填 IMAP / SMTP 主机端口。</div>
      )}
    </div>
  );
}
