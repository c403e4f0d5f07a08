import { useState } from "react";
import {
  buildModelPatch,
  friendlyProviderError,
  providerCreate,
  providerUpdate,
  redactSecret,
} from "../../providers/models";
import { Modal } from "../../widgets/Modal";
import { testConnection } from "./modelApi";
import { SecretField, UrlField } from "./KeyFields";
import {
  KEY_NEED_NOTES,
  chatModelsOf,
  checkAdd,
  editKeyNeed,
  isCustom,
  testError,
  type CatalogueEntry,
  type ProviderCreated,
} from "./modelRules";
import { Button } from "../../widgets/Button";

type Test = { state: "idle" } | { state: "running" } | { state: "ok" } | { state: "failed"; text: string };

function TestLine({ test }: { test: Test }) {
  if (test.state === "ok")
    return (
      <div className="field-ok" data-testid="model-test-result">
        连接测试通过
      </div>
    );
  if (test.state === "failed")
    return (
      <div className="field-error" data-testid="model-test-result">
        {test.text}
      </div>
    );
  return null;
}

// A model dialog's two buttons: test the connection, and save.
function ModelActions({
  test,
  testTestId,
  canTest,
  onTest,
  saving,
  saveTestId,
  saveText,
  onSave,
}: {
  test: Test;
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
      <Button shape="dialog" data-testid={testTestId} disabled={!canTest || test.state === "running"} onClick={onTest}>
        {test.state === "running" ? "测试中..." : "测试连接"}
      </Button>
      <Button kind="primary" shape="dialog" data-testid={saveTestId} disabled={saving} onClick={onSave}>
        {saving ? "保存中..." : saveText}
      </Button>
    </div>
  );
}

// A connection test of a key; its failure never shows the key.
function useConnectionTest() {
  const [test, setTest] = useState<Test>({ state: "idle" });
  const run = async (target: Parameters<typeof testConnection>[0]) => {
    setTest({ state: "running" });
    try {
      await testConnection(target);
      setTest({ state: "ok" });
    } catch (e) {
      setTest({ state: "failed", text: redactSecret(testError(e), target.apiKey) });
    }
  };
  return {
    test,
    run,
    fail: (text: string) => setTest({ state: "failed", text }),
    reset: () => setTest({ state: "idle" }),
  };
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
  const [customModel, setCustomModel] = useState("");
  const [baseUrl, setBaseUrl] = useState("");
  const [apiKey, setApiKey] = useState("");
  const { test, run, fail, reset } = useConnectionTest();
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const custom = isCustom(entry);

  const close = () => {
    setApiKey("");
    onClose();
  };

  const runTest = async () => {
    const key = apiKey.trim();
    if (!key) return fail("请先输入 API Key");
    const base = custom ? baseUrl.trim() : (entry?.baseUrl ?? "").trim();
    if (custom && !base) return fail("自定义模式需要填写 API Base URL");
    await run({ provider: entry.id, apiKey: key, baseUrl: base || undefined, authHeader: entry.authHeader });
  };

  const add = async () => {
    const checked = checkAdd({ entry, modelId, customModel, baseUrl, apiKey });
    if ("error" in checked) return setError(checked.error);
    setError("");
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
            reset();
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
              onChange={setBaseUrl}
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
              onChange={(e) => setCustomModel(e.target.value)}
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
            reset();
          }}
        />
      </div>
      <TestLine test={test} />
      {error && (
        <div className="field-error" data-testid="add-model-error">
          {error}
        </div>
      )}
      <ModelActions
        test={test}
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
  onClose,
  onSaved,
}: {
  reference: string;
  providerId: string;
  providerMeta?: CatalogueEntry;
  initialModel: string;
  initialBaseUrl: string;
  hasKey?: boolean;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [model, setModel] = useState(initialModel);
  const [baseUrl, setBaseUrl] = useState(initialBaseUrl);
  const [apiKey, setApiKey] = useState("");
  const { test, run, fail, reset } = useConnectionTest();
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");

  const runTest = async () => {
    const key = apiKey.trim();
    if (!key) return fail("请先输入新的 API Key 再测（已保存的 Key 不会回显）");
    await run({
      provider: providerId,
      apiKey: key,
      baseUrl: baseUrl.trim() || providerMeta?.baseUrl || undefined,
      authHeader: providerMeta?.authHeader,
    });
  };

  const keyNeed = editKeyNeed(initialBaseUrl, baseUrl, hasKey);

  const save = () => {
    if (keyNeed && !apiKey.trim()) return setError("请输入 API Key");
    return saveModel(apiKey.trim(), setSaving, setError, async () => {
      await providerUpdate(
        reference,
        buildModelPatch({ model: initialModel, baseUrl: initialBaseUrl }, { model, baseUrl, apiKey }),
      );
      setApiKey("");
      onSaved();
      onClose();
    });
  };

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
        <div className="muted">{providerMeta?.name || providerId}</div>
      </div>
      <div className="field-group">
        <label className="field-label">模型</label>
        <input
          className="field"
          data-testid="edit-model-model"
          placeholder="gpt-4o"
          value={model}
          onChange={(e) => (setModel(e.target.value), setError(""))}
        />
        <span className="field-note">别名不变，只换模型名；留空 = 不改</span>
      </div>
      <div className="field-group">
        <label className="field-label">API Base URL</label>
        <UrlField
          testId="edit-model-base"
          value={baseUrl}
          onChange={(v) => (setBaseUrl(v), setError(""))}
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
            setError("");
            reset();
          }}
        />
        <span className={keyNeed ? "field-note field-note-ask" : "field-note"} data-testid="edit-model-key-note">
          {keyNeed ? KEY_NEED_NOTES[keyNeed] : "已保存的 Key 不会回显；留空 = 不改"}
        </span>
      </div>
      <TestLine test={test} />
      {error && (
        <div className="field-error" data-testid="edit-model-error">
          {error}
        </div>
      )}
      <ModelActions
        test={test}
        canTest
        onTest={() => void runTest()}
        saving={saving}
        saveTestId="edit-model-save"
        saveText="保存"
        onSave={() => void save()}
      />
    </Modal>
  );
}
