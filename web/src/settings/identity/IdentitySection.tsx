import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { errorText } from "../../auth/login";
import { toast } from "../../widgets/toast";
import type { SettingsAgentScope } from "../scope/agentScope";
import { createShellIdentityStore } from "./identityStore";
import { Button } from "../../widgets/Button";

export function IdentitySection({
  alias,
  scope,
  reloadKey,
}: {
  alias: string;
  scope: SettingsAgentScope;
  reloadKey: number;
}) {
  const store = useMemo(() => createShellIdentityStore(), []);
  useSyncExternalStore(store.subscribe, () => store.version);
  const [file, setFile] = useState("IDENTITY.md");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");

  useEffect(() => {
    setMessage("");
    store.load(alias).catch((e) => toast(errorText(e, "读取身份文件失败"), "error"));
  }, [alias, reloadKey, store]);
  const dirty = store.isDirty(file);
  useEffect(() => {
    scope.markDirty("身份", dirty);
  }, [dirty, scope]);
  useEffect(() => () => scope.markDirty("身份", false), [scope]);

  const answer = store.answer;
  const current = answer?.files.find((f) => f.name === file);
  const save = async () => {
    try {
      scope.assertAlias(alias);
    } catch (e) {
      return toast(errorText(e, ""), "error");
    }
    setBusy(true);
    const r = await store.save(alias, file);
    setBusy(false);
    setMessage(r.message);
    if (!r.ok) toast(r.message, "error");
  };
  return (
    <div className="settings-section" data-testid="section-identity">
      <div className="section-head">
        <div>
          <h2 className="section-title">身份</h2>
          <div className="muted">{answer?.name || "（未设置 Name）"}</div>
        </div>
        <span className="mono muted">{alias}</span>
      </div>
      <div className="identity-tabs">
        {(answer?.files ?? []).map((f) => (
          <Button
            kind="tab"
            key={f.name}
            className={`tab${f.name === file ? " tab-active" : ""}`}
            data-testid={`identity-tab-${f.name}`}
            onClick={() => setFile(f.name)}
          >
            {f.name}
            {f.editable ? "" : " ·只读"}
          </Button>
        ))}
      </div>
      {dirty && (
        <div className="settings-warn" data-testid="identity-dirty">
          有未保存的改动
        </div>
      )}
      <textarea
        className="field identity-text mono"
        rows={10}
        data-testid="identity-text"
        readOnly={!current?.editable}
        value={store.draft(file)}
        onChange={(e) => store.edit(file, e.target.value)}
      />
      <div className="row-actions">
        <Button
          kind="primary"
          shape="dialog"
          data-testid="identity-save"
          disabled={busy || !current?.editable || !dirty}
          onClick={() => void save()}
        >
          保存 {file}
        </Button>
        {message && (
          <span className="muted" data-testid="identity-message">
            {message}
          </span>
        )}
      </div>
    </div>
  );
}
