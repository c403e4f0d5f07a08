// "邮箱": the mailboxes the bots read and send from, with the form that adds or changes one.
import { useMemo, useState } from "react";
import { errorText } from "../../auth/login";
import { invoke } from "../../shell/shell";
import { useCommandData } from "../../shell/useCommandData";
import { redactSecret } from "../../providers/models";
import { toast } from "../../widgets/toast";
import { EmailAccountForm } from "./EmailAccountForm";
import { EmailRow } from "./EmailRow";
import {
  checkEmailForm,
  existingSecretFor,
  fromBackend,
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

export function EmailSection() {
  const list = useCommandData("email_account_list", {}, { fallback: "未知错误" });
  // A failed read shows no rows rather than the ones from before it.
  const rows = useMemo<EmailAccountRow[]>(
    () => (list.error || !Array.isArray(list.data) ? [] : list.data.map(fromBackend)),
    [list.data, list.error],
  );
  const loaded = list.data !== undefined || list.error !== "";
  const listError = list.error ? "邮箱列表读取失败：" + list.error : "";
  const load = list.refresh;
  const [form, setForm] = useState<EmailForm | null>(null);
  const [editing, setEditing] = useState<EmailAccountRow | null>(null);
  const [userTyped, setUserTyped] = useState(false);
  const [mode, setMode] = useState<"locked" | "replace">("locked");
  const [advanced, setAdvanced] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);

  const close = () => {
    setForm(null);
    setEditing(null);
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
      {rows.map((r) => (
        <EmailRow
          key={r.alias}
          row={r}
          busy={busy}
          onTest={() => void test(r)}
          onEdit={() => openEdit(r)}
          onRemove={() => void remove(r)}
        />
      ))}
      {form && (
        <EmailAccountForm
          form={form}
          patch={patch}
          userTyped={userTyped}
          onUserTyped={() => setUserTyped(true)}
          existing={existing}
          locked={locked}
          mode={mode}
          onReplace={() => (setMode("replace"), patch({ secret: "" }))}
          advanced={advanced}
          onToggleAdvanced={() => setAdvanced((v) => !v)}
          busy={busy}
          onClear={(r) => void clearSecret(r)}
          onCancel={close}
          onSave={() => void save()}
        />
      )}
    </div>
  );
}
