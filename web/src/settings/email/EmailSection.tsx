import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../auth/login";
import { invoke } from "../../bridge/shell";
import { matchWebmail } from "../../email/webmail";
import { redactSecret } from "../../providers/models";
import { toast } from "../../widgets/toast";
import { isWebUrl, openHomepage } from "../links";
import { usePasteContextMenu } from "../modelconfig/pasteMenu";
import {
  KIND_LABEL,
  SECRET_MASK,
  checkEmailForm,
  existingSecretFor,
  fromBackend,
  humanizeAgo,
  humanizeSavedAt,
  keyringLabel,
  loginUrlFor,
  mailProviders,
  noticeKindOf,
  providerById,
  type EmailAccountRow,
  type EmailForm,
} from "./emailRules";
import { Button } from "../../widgets/Button";

const emptyForm = (): EmailForm => {
  const qq = providerById("qq")!;
  return {
    address: "",
    alias: "",
    provider: "qq",
    username: "",
    secret: "",
    saveSecret: true,
    imapHost: qq.imapHost,
    imapPort: "993",
    smtpHost: qq.smtpHost,
    smtpPort: "465",
  };
};

const IMAP_TEXT: Record<string, string> = {
  connected: "✓已连接",
  auth_failed: "✕ 认证失败",
  not_connected: "○ 未连接",
};
const SMTP_TEXT: Record<string, string> = { ok: "✓可用", auth_failed: "✕ 认证失败" };

export function EmailSection() {
  const [rows, setRows] = useState<EmailAccountRow[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [listError, setListError] = useState("");
  const [form, setForm] = useState<EmailForm | null>(null);
  const [editing, setEditing] = useState<EmailAccountRow | null>(null);
  const [userTyped, setUserTyped] = useState(false);
  const [mode, setMode] = useState<"locked" | "replace">("locked");
  const [shown, setShown] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const paste = usePasteContextMenu();

  const load = useCallback(async () => {
    try {
      const list = await invoke("email_account_list");
      setRows(Array.isArray(list) ? list.map(fromBackend) : []);
      setListError("");
    } catch (e) {
      setRows([]);
      setListError("邮箱列表读取失败：" + errorText(e, "未知错误"));
    } finally {
      setLoaded(true);
    }
  }, []);
  useEffect(() => void load(), [load]);

  const close = () => {
    setForm(null);
    setEditing(null);
    setShown(false);
  };
  const openAdd = () => {
    setEditing(null);
    setUserTyped(false);
    setMode("locked");
    setForm(emptyForm());
  };
  const openEdit = (r: EmailAccountRow) => {
    const p = providerById(r.provider);
    setEditing(r);
    setUserTyped(true);
    setMode("locked");
    setForm({
      address: r.address,
      alias: r.alias,
      provider: p ? p.id : "custom",
      username: r.username || r.address,
      secret: "",
      saveSecret: true,
      imapHost: r.imapHost || p?.imapHost || "",
      imapPort: String(r.imapPort || 993),
      smtpHost: r.smtpHost || p?.smtpHost || "",
      smtpPort: String(r.smtpPort || 465),
    });
  };
  const patch = (p: Partial<EmailForm>) => setForm((f) => (f ? { ...f, ...p } : f));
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

  const existing = form ? existingSecretFor(form, editing, rows) : null;
  const locked = Boolean(existing) && mode === "locked";

  const save = async () => {
    if (!form) return;
    const c = checkEmailForm(form, existing);
    if ("error" in c) return toast(c.error, "error");
    setBusy("save");
    const typed = form.secret.trim();
    try {
      await invoke("email_account_save", { input: c.input });
      toast("已保存，正在连接邮箱…", "success");
      close();
      await load();
    } catch (e) {
      toast("保存失败：" + redactSecret(errorText(e, "未知错误"), typed), "error");
    } finally {
      setBusy(null);
    }
  };

  const test = async (r: EmailAccountRow) => {
    setBusy("test:" + r.alias);
    try {
      const res = await invoke("email_account_test", { alias: r.alias });
      if (res?.imap_ok === true && res?.smtp_ok === true) toast("连接成功", "success");
      else toast("连接失败：" + (res?.message || "未知原因"), "error");
    } catch (e) {
      toast("连接测试失败：" + errorText(e, "未知错误"), "error");
    } finally {
      setBusy(null);
      await load();
    }
  };
  const remove = async (r: EmailAccountRow) => {
    setBusy("del:" + r.alias);
    try {
      await invoke("email_account_delete", { alias: r.alias });
      toast("已删除", "success");
      await load();
    } catch (e) {
      toast("删除失败：" + errorText(e, "未知错误"), "error");
    } finally {
      setBusy(null);
    }
  };
  const clearSecret = async (r: EmailAccountRow) => {
    setBusy("clear");
    try {
      const removed = await invoke("credential_delete", { host: r.imapHost, username: r.username || r.address });
      toast(removed ? "已清除钥匙串里的授权码" : "钥匙串里本来就没有这条授权码", removed ? "success" : "info");
      await load();
    } catch (e) {
      toast("清除失败：" + errorText(e, "未知错误"), "error");
    } finally {
      setBusy(null);
    }
  };

  const provider = form ? providerById(form.provider) : undefined;
  const notice = noticeKindOf(provider);
  const preset = provider?.siteHost ? matchWebmail(provider.siteHost) : undefined;
  const loginUrl = provider?.siteHost ? loginUrlFor(provider.siteHost) : undefined;
  const authShorts = mailProviders
    .filter((p) => p.credential === "authcode")
    .map((p) => p.short)
    .join(" / ");
  const secretLabel =
    provider?.credential === "authcode"
      ? "授权码"
      : provider?.credential === "oauth"
        ? "应用密码 / OAuth 凭据"
        : "密码 / 授权码";

  return (
    <div className="settings-block" data-testid="email-block">
      <div className="section-head">
        <h3 className="block-title">
          邮箱 <span className="muted">{rows.length} 个已配置</span>
        </h3>
        {rows.length > 0 && !form && (
          <Button shape="dialog" data-testid="email-add" onClick={openAdd}>
            添加邮箱
          </Button>
        )}
      </div>
      {!loaded && <div className="muted">正在读取邮箱配置…</div>}
      {listError && <div className="field-error">{listError}</div>}
      {loaded && rows.length === 0 && !form && (
        <div className="settings-empty">
          <div>还没有配置邮箱</div>
          <div className="muted">添加后机器人可以读信、回信</div>
          <Button kind="primary" shape="dialog" data-testid="email-add" onClick={openAdd}>
            添加邮箱
          </Button>
          <div className="muted small">授权码只写进操作系统钥匙串，不落 config.toml、不进对话记录。</div>
        </div>
      )}
      {rows.map((r) => {
        const green = r.imapStatus === "connected" || r.smtpStatus === "ok";
        const reauth = r.imapStatus === "auth_failed" || r.smtpStatus === "auth_failed";
        return (
          <div className="settings-card email-row" key={r.alias} data-testid="email-row" data-alias={r.alias}>
            <div className="model-row-main">
              <div className="model-row-title">
                <span className="dot" style={{ background: green ? "#3ba55d" : "#faa61a" }} />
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
              <Button
                shape="dialog"
                data-testid="email-test"
                disabled={busy === "test:" + r.alias}
                onClick={() => void test(r)}
              >
                {busy === "test:" + r.alias ? "测试中…" : "测试连接"}
              </Button>
              <Button shape="dialog" data-testid="email-edit" onClick={() => openEdit(r)}>
                {reauth ? "重新授权" : "改密码"}
              </Button>
              <Button
                kind="danger"
                shape="dialog"
                data-testid="email-delete"
                disabled={busy === "del:" + r.alias}
                onClick={() => void remove(r)}
              >
                {busy === "del:" + r.alias ? "删除中…" : "删除"}
              </Button>
            </div>
          </div>
        );
      })}
      {form && (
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
              onChange={(e) => (setUserTyped(true), patch({ username: e.target.value }))}
            />
          </div>
          {notice === "authcode" && (
            <div className="text-amber small">
              ⚠️ {authShorts} 要用授权码，不是网页登录密码
              {loginUrl && isWebUrl(loginUrl) && (
                <button className="link" onClick={() => void openHomepage(loginUrl)}>
                  怎么获取 →
                </button>
              )}
            </div>
          )}
          {notice === "oauth" && <div className="muted small">走浏览器授权，不用存密码 {preset?.secretHint}</div>}
          {locked && existing ? (
            <div className="secret-locked" data-testid="email-secret-locked">
              <div>
                已保存 <span className="mono">{SECRET_MASK}</span>
              </div>
              <div className="muted small">
                系统钥匙串 · {keyringLabel(providerById(existing.provider), existing.provider)} · 保存于{" "}
                {humanizeSavedAt(existing.secretSavedAt)}
              </div>
              <div className="row-actions">
                <Button shape="dialog" onClick={() => (setMode("replace"), patch({ secret: "" }))}>
                  更换
                </Button>
                <Button
                  kind="danger"
                  shape="dialog"
                  data-testid="email-clear"
                  disabled={busy === "clear"}
                  onClick={() => void clearSecret(existing)}
                >
                  {busy === "clear" ? "清除中…" : "清除"}
                </Button>
              </div>
              <div className="muted small">✅ 钥匙串里已有这条记录。授权码留空保存 = 直接复用，不用重填。</div>
            </div>
          ) : (
            <div className="field-group">
              <label className="field-label">{secretLabel}</label>
              <div className="password-row">
                <input
                  className="field"
                  data-testid="email-secret"
                  type={shown ? "text" : "password"}
                  autoComplete="off"
                  placeholder={preset?.secretHint ?? "客户端授权码 / 应用专用密码"}
                  value={form.secret}
                  onChange={(e) => patch({ secret: e.target.value })}
                  {...paste.props}
                />
                <button type="button" className="link password-toggle" onClick={() => setShown((v) => !v)}>
                  {shown ? "隐藏" : "显示"}
                </button>
                {paste.menuNode}
              </div>
              {mode === "replace" && <span className="field-note">留空则保留钥匙串里的旧记录；填了新值会覆盖它。</span>}
            </div>
          )}
          <label className="switch-row">
            <input
              type="checkbox"
              checked={form.saveSecret}
              disabled={locked}
              onChange={(e) => patch({ saveSecret: e.target.checked })}
            />
            保存到系统钥匙串 <span className="muted small">不绑定特定机器人，所有机器人都能直接用；下次不再询问</span>
          </label>
          <button className="collapse-row" data-testid="email-advanced" onClick={() => setAdvanced((v) => !v)}>
            高级设置 <span>{advanced ? "▾" : "▸"}</span>
          </button>
          {advanced && (
            <div className="grid-2">
              <div className="field-group">
                <label className="field-label">IMAP 主机</label>
                <input
                  className="field"
                  data-testid="email-imap-host"
                  value={form.imapHost}
                  onChange={(e) => patch({ imapHost: e.target.value })}
                />
              </div>
              <div className="field-group">
                <label className="field-label">IMAP 端口</label>
                <input
                  className="field"
                  data-testid="email-imap-port"
                  value={form.imapPort}
                  onChange={(e) => patch({ imapPort: e.target.value })}
                />
              </div>
              <div className="field-group">
                <label className="field-label">SMTP 主机</label>
                <input
                  className="field"
                  data-testid="email-smtp-host"
                  value={form.smtpHost}
                  onChange={(e) => patch({ smtpHost: e.target.value })}
                />
              </div>
              <div className="field-group">
                <label className="field-label">SMTP 端口</label>
                <input
                  className="field"
                  data-testid="email-smtp-port"
                  value={form.smtpPort}
                  onChange={(e) => patch({ smtpPort: e.target.value })}
                />
              </div>
              {form.provider === "custom" && (
                <div className="muted small">自定义服务商需要在这里手填 IMAP / SMTP 主机端口。</div>
              )}
            </div>
          )}
          <div className="row-actions">
            <Button shape="dialog" onClick={close}>
              取消
            </Button>
            <Button
              kind="primary"
              shape="dialog"
              data-testid="email-save"
              disabled={busy === "save"}
              onClick={() => void save()}
            >
              {busy === "save" ? "保存中…" : "保存并连接"}
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
