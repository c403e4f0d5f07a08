// One configured mailbox: its connection state and the actions on it.
import { Button } from "../../widgets/Button";
import { KIND_LABEL, SECRET_MASK, humanizeAgo, type EmailAccountRow } from "./emailRules";

const IMAP_TEXT: Record<string, string> = {
  connected: "✓已连接",
  auth_failed: "✕ 认证失败",
  not_connected: "○ 未连接",
};
const SMTP_TEXT: Record<string, string> = { ok: "✓可用", auth_failed: "✕ 认证失败" };

export function EmailRow({
  row: r,
  busy,
  onTest,
  onEdit,
  onRemove,
}: {
  row: EmailAccountRow;
  busy: string | null;
  onTest: () => void;
  onEdit: () => void;
  onRemove: () => void;
}) {
  const green = r.imapStatus === "connected" || r.smtpStatus === "ok";
  const reauth = r.imapStatus === "auth_failed" || r.smtpStatus === "auth_failed";
  return (
    <div className="settings-card email-row" data-testid="email-row" data-alias={r.alias}>
      <div className="model-row-main">
        <div className="model-row-title">
          <span className="dot" style={{ background: green ? "var(--success-alt)" : "var(--warning-alt)" }} />
          <span>{r.address}</span>
          <span className="chip">{KIND_LABEL[r.authKind] ?? r.authKind}</span>
          {r.hasSecret && (
            <span className="chip mono" data-testid="email-mask">
              {SECRET_MASK}
            </span>
          )}
        </div>
        <div className="muted small">
          IMAP {IMAP_TEXT[r.imapStatus ?? ""] ?? "—"} · SMTP {SMTP_TEXT[r.smtpStatus ?? ""] ?? "—"} · 上次同步{" "}
          {humanizeAgo(r.lastSyncAt)} · 可用范围 所有机器人可用
        </div>
      </div>
      <div className="row-actions">
        <Button shape="dialog" data-testid="email-test" disabled={busy === "test:" + r.alias} onClick={onTest}>
          {busy === "test:" + r.alias ? "测试中…" : "测试连接"}
        </Button>
        <Button shape="dialog" data-testid="email-edit" onClick={onEdit}>
          {reauth ? "重新授权" : "改密码"}
        </Button>
        <Button
          kind="danger"
          shape="dialog"
          data-testid="email-delete"
          disabled={busy === "del:" + r.alias}
          onClick={onRemove}
        >
          {busy === "del:" + r.alias ? "删除中…" : "删除"}
        </Button>
      </div>
    </div>
  );
}
