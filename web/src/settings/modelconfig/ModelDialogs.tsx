import { useReducer, useState } from "react";
import {
  buildModelPatch,
  friendlyProviderError,
  providerCreate,
  providerUpdate,
  redactSecret,
  type AgentSummary,
} from "../../providers/models";
import { Modal } from "../../widgets/Modal";
import { testConnection } from "./modelApi";
import { SecretField, UrlField } from "./KeyFields";
import {
  chatModelsOf,
  checkAdd,
  editKeyNeed,
  editKeyNote,
  editNeedsRestart,
  isCustom,
  offeredBaseUrl,
  offeredModelId,
  rowProviderLabel,
  nextDialogMessage,
  testError,
  type CatalogueEntry,
  type DialogMessage,
  type ProviderCreated,
} from "./modelRules";
import { Button } from "../../widgets/Button";
import "../account.css";

// The dialog's one message: the test's outcome or the save's refusal, whichever came last.
function MessageLine({ message, saveTestId }: { message: DialogMessage; saveTestId: string }) {
  if (!message) return null;
  return (
    <div
      className={message.tone === "ok" ? "field-ok" : "field-error"}
      data-testid={message.from === "test" ? "model-test-result" : saveTestId}
    >
      {message.text}
    </div>
  );
}

// A model dialog's two buttons: test the connection, and save.
function ModelActions({
  testing,
  testTestId,
  canTest,
  onTest,
  saving,
  saveTestId,
  saveText,
  onSave,
}: {
  testing: boolean;
  testTestId?: string;
  canTest: boolean;
  onTest: () => void;
  saving: boolean;
  saveTestId: string;
  saveText: string;
  onSave: () => void;
}) {
  return (
    <div className="modal-actions">
      <Button shape="dialog" data-testid={testTestId} disabled={!canTest || testing} onClick={onTest}>
        {testing ? "测试中..." : "测试连接"}
      </Button>
      <Button kind="primary" shape="dialog" data-testid={saveTestId} disabled={saving} onClick={onSave}>
        {saving ? "保存中..." : saveText}
      </Button>
    </div>
  );
}

// What a saved edit still waits for: the runtime reads its providers only when it starts.
export function RestartNotice({ busy, onRestart }: { busy: boolean; onRestart: () => void }) {
  return (
    <div className="notice" data-testid="model-restart-pending">
      <div style={{ flex: 1 }}>
        <div className="sec-row-label">已保存，需重启 AI 运行时生效</div>
        <div className="sec-row-desc">运行中的 AI 还在用改动前的地址和 Key。</div>
      </div>
      <Button kind="primary" data-testid="model-restart-now" disabled={busy} onClick={onRestart}>
        {busy ? "重启中…" : "立即重启并生效"}
      </Button>
    </div>
  );
}

// The dialog's message and its connection test; a failure never shows the key.
function useDialogMessage() {
  const [message, say] = useReducer(nextDialogMessage, null);
  const [testing, setTesting] = useState(false);
  const run = async (target: Parameters<typeof testConnection>[0]) => {
    say({ kind: "test-start" });
    setTesting(true);
    try {
      await testConnection(target);
      say({ kind: "test-ok" });
    } catch (e) {
      say({ kind: "test-failed", text: redactSecret(testError(e), target.apiKey) });
    } finally {
      setTesting(false);
    }
  };
  return { message, testing, run, say };
}

// Saves through `run`; a failure shows the provider's reason without the key and lets the user try again.
async function saveModel(
  key: string,
  setSaving: (on: boolean) => void,
  setError: (text: string) => void,
  run: () => Promise<void>,
) {
  setSaving(true);
  try {
    await run();
  } catch (e) {
    setError(redactSecret(friendlyProviderError(e), key));
    setSaving(false);
  }
}

export function AddModelModal({
  providers,
  onClose,
  onSaved,
}: {
  providers: CatalogueEntry[];
  onClose: () => void;
  onSaved: (result: ProviderCreated | null, key: string) => void | Promise<void>;
}) {
  const first = providers[0];
  const [entryId, setEntryId] = useState(first?.id ?? "custom");
  const entry = providers.find((p) => p.id === entryId) ?? first;
  const chatModels = chatModelsOf(entry);
  const [modelId, setModelId] = useState(chatModels[0]?.id ?? "");
  const [customModel, setCustomModel] = useState(() => offeredModelId(first));
  const [baseUrl, setBaseUrl] = useState(() => offeredBaseUrl(first));
  const [apiKey, setApiKey] = useState("");
  const { message, testing, run, say } = useDialogMessage();
  const [saving, setSaving] = useState(false);
  const setError = (text: string) => say({ kind: "save-refused", text });
  const custom = isCustom(entry);

  const close = () => {
    setApiKey("");
    onClose();
  };

  const runTest = async () => {
    const key = apiKey.trim();
    if (!key) return say({ kind: "test-failed", text: "请先输入 API Key", field: "key" });
    const base = custom ? baseUrl.trim() : (entry?.baseUrl ?? "").trim();
    if (custom && !base) return say({ kind: "test-failed", text: "自定义模式需要填写 API Base URL", field: "url" });
    await run({ provider: entry.id, apiKey: key, baseUrl: base || undefined, authHeader: entry.authHeader });
  };

  const add = async () => {
    const checked = checkAdd({ entry, modelId, customModel, baseUrl, apiKey });
    if ("error" in checked) return setError(checked.error);
    const key = apiKey.trim();
    await saveModel(key, setSaving, setError, async () => {
      const result = await providerCreate(checked.kind, checked.alias, checked.input);
      setApiKey("");
      await onSaved(result, key);
      onClose();
    });
  };

  return (
    <Modal isOpen onClose={close} title="增加模型">
      <div className="field-group">
        <label className="field-label">模型提供商</label>
        <select
          className="field"
          data-testid="add-model-provider"
          value={entryId}
          onChange={(e) => {
            const next = providers.find((p) => p.id === e.target.value);
            setEntryId(e.target.value);
            setModelId(chatModelsOf(next)[0]?.id ?? "");
            setBaseUrl(offeredBaseUrl(next));
            setCustomModel(offeredModelId(next));
            say({ kind: "edited", field: "key" });
          }}
        >
          {providers.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name ?? p.id}
            </option>
          ))}
        </select>
      </div>
      {custom ? (
        <>
          <div className="field-group">
            <label className="field-label">API Base URL</label>
            <UrlField
              testId="add-model-base"
              value={baseUrl}
              onChange={(v) => (setBaseUrl(v), say({ kind: "edited", field: "url" }))}
              placeholder="https://api.example.com/v1"
            />
          </div>
          <div className="field-group">
            <label className="field-label">
              模型 ID <span className="field-required">*</span>
            </label>
            <input
              className="field"
              data-testid="add-model-custom-id"
              placeholder="例如 gpt-4o-mini"
              value={customModel}
              onChange={(e) => (setCustomModel(e.target.value), say({ kind: "edited", field: "model" }))}
            />
          </div>
        </>
      ) : (
        chatModels.length > 0 && (
          <div className="field-group">
            <label className="field-label">模型</label>
            <select
              className="field"
              data-testid="add-model-model"
              value={modelId}
              onChange={(e) => setModelId(e.target.value)}
            >
              {!modelId && <option value="">选择模型</option>}
              {chatModels.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.name ?? m.id}
                </option>
              ))}
            </select>
          </div>
        )
      )}
      <div className="field-group">
        <label className="field-label">API Key</label>
        <SecretField
          testId="add-model-key"
          value={apiKey}
          placeholder={custom ? "sk-..." : "输入你的 API Key"}
          onChange={(v) => {
            setApiKey(v);
            say({ kind: "edited", field: "key" });
          }}
        />
      </div>
      <MessageLine message={message} saveTestId="add-model-error" />
      <ModelActions
        testing={testing}
        testTestId="add-model-test"
        canTest={!!apiKey.trim()}
        onTest={() => void runTest()}
        saving={saving}
        saveTestId="add-model-submit"
        saveText="添加"
        onSave={() => void add()}
      />
    </Modal>
  );
}

export function EditModelModal({
  reference,
  providerId,
  providerMeta,
  initialModel,
  initialBaseUrl,
  hasKey = true,
  isDefault = false,
  listAgents,
  onClose,
  onSaved,
  restarting,
  onRestart,
}: {
  reference: string;
  providerId: string;
  providerMeta?: CatalogueEntry;
  initialModel: string;
  initialBaseUrl: string;
  hasKey?: boolean;
  isDefault?: boolean;
  // Who uses which provider, to know whether the running runtime uses this one.
  listAgents: () => Promise<AgentSummary[]>;
  onClose: () => void;
  // After a save; `needsRestart` when the running runtime still uses the old settings.
  onSaved: (needsRestart: boolean) => void;
  restarting: boolean;
  // Restarts the runtime; the failure's text, or null.
  onRestart: () => Promise<string | null>;
}) {
  const [model, setModel] = useState(initialModel);
  const [baseUrl, setBaseUrl] = useState(initialBaseUrl);
  const [apiKey, setApiKey] = useState("");
  const { message, testing, run, say } = useDialogMessage();
  const [saving, setSaving] = useState(false);
  // Saved, and the runtime not yet restarted onto it.
  const [waiting, setWaiting] = useState(false);
  const [savedKey, setSavedKey] = useState("");
  // The address the provider is kept at: the heading names it, and a save moves it.
  const [storedBaseUrl, setStoredBaseUrl] = useState(initialBaseUrl);
  const setError = (text: string) => say({ kind: "save-refused", text });

  const runTest = async () => {
    const key = apiKey.trim();
    if (!key)
      return say({ kind: "test-failed", text: "请先输入新的 API Key 再测（已保存的 Key 不会回显）", field: "key" });
    await run({
      provider: providerId,
      apiKey: key,
      baseUrl: baseUrl.trim() || providerMeta?.baseUrl || undefined,
      authHeader: providerMeta?.authHeader,
    });
  };

  const keyNeed = editKeyNeed(initialBaseUrl, baseUrl, hasKey);
  const keyNote = editKeyNote(keyNeed, apiKey);

  const save = () => {
    if (keyNeed && !apiKey.trim()) return setError("请输入 API Key");
    const key = apiKey.trim();
    return saveModel(key, setSaving, setError, async () => {
      const patch = buildModelPatch({ model: initialModel, baseUrl: initialBaseUrl }, { model, baseUrl, apiKey });
      await providerUpdate(reference, patch);
      if (patch.baseUrl) setStoredBaseUrl(patch.baseUrl);
      setApiKey("");
      // An answer that cannot be had counts as in use: a restart offered in vain costs less
      // than a change silently not used.
      const agents = await listAgents().catch(() => null);
      const needsRestart = editNeedsRestart(patch, { reference, isDefault }, Array.isArray(agents) ? agents : null);
      onSaved(needsRestart);
      if (!needsRestart) return onClose();
      setSavedKey(key);
      say({ kind: "saved" });
      setSaving(false);
      setWaiting(true);
    });
  };

  const restart = async () => {
    const failure = await onRestart();
    if (failure) setError(redactSecret(failure, savedKey));
    else onClose();
  };

  const fields = (
    <>
      <div className="field-group">
        <label className="field-label">模型</label>
        <input
          className="field"
          data-testid="edit-model-model"
          placeholder="gpt-4o"
          value={model}
          onChange={(e) => (setModel(e.target.value), say({ kind: "edited", field: "model" }))}
        />
        <span className="field-note">别名不变，只换模型名；留空 = 不改</span>
      </div>
      <div className="field-group">
        <label className="field-label">API Base URL</label>
        <UrlField
          testId="edit-model-base"
          value={baseUrl}
          onChange={(v) => (setBaseUrl(v), say({ kind: "edited", field: "url" }))}
          placeholder={providerMeta?.baseUrl || "留空 = 不改"}
        />
      </div>
      <div className="field-group">
        <label className="field-label">API Key</label>
        <SecretField
          testId="edit-model-key"
          value={apiKey}
          placeholder={keyNeed ? "输入你的 API Key" : "留空 = 不改"}
          onChange={(v) => {
            setApiKey(v);
            say({ kind: "edited", field: "key" });
          }}
        />
        <span className={keyNote.ask ? "field-note field-note-ask" : "field-note"} data-testid="edit-model-key-note">
          {keyNote.text}
        </span>
      </div>
    </>
  );

  return (
    <Modal
      isOpen
      onClose={() => {
        setApiKey("");
        onClose();
      }}
      title="修改模型"
    >
      <div className="edit-model-meta">
        <div className="muted mono">{reference}</div>
        <div className="muted" data-testid="edit-model-provider">
          {providerMeta
            ? rowProviderLabel({ provider: providerId, baseUrl: storedBaseUrl }, [providerMeta])
            : providerId}
        </div>
      </div>
      {waiting ? (
        <div className="field-group" data-testid="edit-model-saved">
          <div className="muted">模型：{model.trim() || initialModel || "未配置模型"}</div>
          <div className="muted mono">地址：{baseUrl.trim() || initialBaseUrl}</div>
        </div>
      ) : (
        fields
      )}
      <MessageLine message={message} saveTestId="edit-model-error" />
      {waiting ? (
        <RestartNotice busy={restarting} onRestart={() => void restart()} />
      ) : (
        <ModelActions
          testing={testing}
          testTestId="edit-model-test"
          canTest
          onTest={() => void runTest()}
          saving={saving}
          saveTestId="edit-model-save"
          saveText="保存"
          onSave={() => void save()}
        />
      )}
    </Modal>
  );
}
