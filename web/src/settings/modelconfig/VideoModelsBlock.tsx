import { useState } from "react";
import { errorText } from "../../auth/login";
import { useAsyncData } from "../../lib/useAsyncData";
import { friendlyProviderError, redactSecret } from "../../providers/models";
import { showConfirm } from "../../widgets/confirm";
import { Modal } from "../../widgets/Modal";
import { toast } from "../../widgets/toast";
import { homepageLabel, isWebUrl, openHomepage } from "../links";
import { getVideoConfig, setVideoConfig, testVideoModel } from "./modelApi";
import {
  MAX_VIDEO_MODELS,
  catalogueName,
  groupVideoOptions,
  homepageFor,
  moveToFront,
  videoOptions,
  videoPayload,
  type CatalogueEntry,
  type VideoModel,
} from "./modelRules";
import { InlineKeyInput, PasteInput } from "./KeyFields";
import { Button } from "../../widgets/Button";

export function VideoKeyButton({
  name,
  onSave,
  disabled,
}: {
  name: string;
  onSave: (key: string) => Promise<boolean>;
  disabled?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [key, setKey] = useState("");
  const [saving, setSaving] = useState(false);
  const save = async () => {
    if (!key.trim() || saving) return;
    setSaving(true);
    const ok = await onSave(key.trim());
    setSaving(false);
    if (ok) {
      setKey("");
      setOpen(false);
    }
  };
  if (!open)
    return (
      <Button shape="dialog" disabled={disabled} onClick={() => setOpen(true)} data-testid="video-change-key">
        换 Key
      </Button>
    );
  return (
    <span className="inline-edit">
      <InlineKeyInput
        type="password"
        data-testid="video-key-input"
        placeholder={`${name} 的 Key`}
        value={key}
        onChange={(e) => setKey(e.target.value)}
        onEnter={() => void save()}
        onEscape={() => (setKey(""), setOpen(false))}
      />
      <Button
        kind="primary"
        shape="dialog"
        size="small"
        disabled={saving}
        onClick={() => void save()}
        data-testid="video-key-save"
      >
        {saving ? <span className="spinner" /> : "保存"}
      </Button>
    </span>
  );
}

function AddVideoModelModal({
  options,
  providers,
  onClose,
  onSubmit,
  saving,
}: {
  options: { provider: string; model: string; name: string }[];
  providers: CatalogueEntry[];
  onClose: () => void;
  onSubmit: (o: { provider: string; model: string; name: string }, key: string) => void;
  saving: boolean;
}) {
  const groups = groupVideoOptions(options, providers);
  const [provider, setProvider] = useState(groups[0]?.provider ?? "");
  const group = groups.find((g) => g.provider === provider);
  const [model, setModel] = useState(group?.models[0]?.model ?? "");
  const [key, setKey] = useState("");
  const chosen = group?.models.find((m) => m.model === model);
  return (
    <Modal isOpen onClose={() => (setKey(""), onClose())} title="添加视频模型">
      {options.length === 0 ? (
        <div className="muted">服务端没有可用的视频模型（kind='video'）</div>
      ) : (
        <>
          <div className="field-group">
            <label className="field-label">提供商</label>
            <select
              className="field"
              value={provider}
              onChange={(e) => {
                setProvider(e.target.value);
                setModel(groups.find((g) => g.provider === e.target.value)?.models[0]?.model ?? "");
              }}
            >
              {groups.map((g) => (
                <option key={g.provider} value={g.provider}>
                  {g.label}
                </option>
              ))}
            </select>
          </div>
          <div className="field-group">
            <label className="field-label">模型</label>
            <select className="field" value={model} onChange={(e) => setModel(e.target.value)}>
              {group?.models.map((m) => (
                <option key={m.model} value={m.model}>
                  {m.name}
                </option>
              ))}
            </select>
          </div>
          <div className="field-group">
            <label className="field-label">API Key</label>
            <PasteInput
              className="field"
              type="password"
              autoComplete="off"
              data-testid="video-add-key"
              value={key}
              onChange={(e) => setKey(e.target.value)}
            />
          </div>
          <div className="modal-actions">
            <Button
              kind="primary"
              shape="dialog"
              data-testid="video-add-submit"
              disabled={!provider || !model || !key.trim() || saving}
              onClick={() => chosen && onSubmit(chosen, key.trim())}
            >
              {saving ? "验证中..." : "验证并添加"}
            </Button>
          </div>
        </>
      )}
    </Modal>
  );
}

const NO_MODELS: VideoModel[] = [];

async function loadModels(): Promise<VideoModel[]> {
  const c = await getVideoConfig();
  return Array.isArray(c?.models) ? c.models : [];
}

export function VideoModelsBlock({ catalogue }: { catalogue: CatalogueEntry[] }) {
  const config = useAsyncData(loadModels, "video", { fallback: "未知错误" });
  const models = config.data ?? NO_MODELS;
  const reload = config.refresh;
  const [saving, setSaving] = useState(false);
  const [adding, setAdding] = useState(false);
  const [testing, setTesting] = useState<string | null>(null);
  // Until the first answer the block says nothing about its models: "none" would be wrong.
  // A list never read is not offered for changes either: a save would replace the stored one.
  const unread = config.data === undefined ? config.error : "";
  const loaded = config.data !== undefined || Boolean(unread);

  const persist = async (list: VideoModel[], keyAt?: number, apiKey?: string) => {
    await setVideoConfig(videoPayload(list, keyAt, apiKey));
    await Promise.resolve();
    await reload();
  };

  const add = async (o: { provider: string; model: string; name: string }, key: string) => {
    if (!key) return toast("请填写 API Key", "error");
    setSaving(true);
    try {
      await testVideoModel(o.provider, o.model, key);
      const list = [...models, { provider: o.provider, model: o.model, name: o.name }];
      await persist(list, list.length - 1, key);
      setAdding(false);
      toast("视频模型已添加", "success");
    } catch (e) {
      toast("添加失败：" + redactSecret(errorText(e, ""), key), "error");
    } finally {
      setSaving(false);
    }
  };

  const changeKey = async (i: number, key: string) => {
    const m = models[i];
    try {
      await testVideoModel(m.provider, m.model, key);
      await persist(models, i, key);
      toast("API Key 已更新", "success");
      return true;
    } catch (e) {
      toast("更新失败：" + redactSecret(errorText(e, ""), key), "error");
      return false;
    }
  };

  const test = async (m: VideoModel) => {
    const id = `${m.provider}/${m.model}`;
    setTesting(id);
    try {
      await testVideoModel(m.provider, m.model);
      toast(`${m.name || m.model} 连接正常`, "success");
    } catch (e) {
      toast(`${m.name || m.model} 不可用：${errorText(e, "")}`, "error");
    } finally {
      setTesting(null);
    }
  };

  const makeDefault = async (i: number) => {
    try {
      await persist(moveToFront(models, i));
      toast("已设为默认视频模型", "success");
    } catch (e) {
      toast("设置失败：" + errorText(e, ""), "error");
    }
  };

  const remove = async (i: number) => {
    const m = models[i];
    const ok = await showConfirm({
      title: "删除视频模型",
      message: `确定删除 ${m.name || m.model} 吗？`,
      confirmText: "删除",
      danger: true,
    });
    if (!ok) return;
    if (models.length <= 1) return toast("至少需要保留一个视频模型", "error");
    try {
      await persist(models.filter((_, k) => k !== i));
      toast("已删除", "success");
    } catch (e) {
      toast("删除失败：" + friendlyProviderError(e), "error");
    }
  };

  return (
    <div className="settings-block" data-testid="video-block" aria-busy={!loaded}>
      <div className="section-head">
        <div>
          <h3 className="block-title">视频配置</h3>
          <div className="muted">按顺序依次尝试：第一个不可用时自动用第二个（最多 {MAX_VIDEO_MODELS} 个）</div>
        </div>
        <Button
          shape="dialog"
          data-testid="video-add"
          disabled={models.length >= MAX_VIDEO_MODELS || saving || Boolean(unread)}
          onClick={() => setAdding(true)}
        >
          添加视频模型
        </Button>
      </div>
      {unread && <div className="field-error">视频模型读取失败：{unread}</div>}
      {loaded && !unread && models.length === 0 && (
        <div className="settings-empty">尚未配置视频模型，机器人将无法生成视频</div>
      )}
      {models.map((m, i) => {
        const home = homepageFor(m.provider, catalogue);
        return (
          <div className="settings-card model-row" key={`${m.provider}/${m.model}`} data-testid="video-row">
            <div className="model-row-main">
              <div className="model-row-title">
                <span>{m.name || m.model}</span>
                <span className="chip">{catalogueName(catalogue, m.provider)}</span>
                {i === 0 ? <span className="chip chip-accent">默认</span> : <span className="chip">备用 {i}</span>}
              </div>
              <div className="muted mono">API Key：{m.apiKeyMasked || "未配置"}</div>
              {home && isWebUrl(home) && (
                <Button kind="link" onClick={() => void openHomepage(home)}>
                  {homepageLabel(home)}
                </Button>
              )}
            </div>
            <div className="row-actions">
              <VideoKeyButton name={m.name || m.model} onSave={(k) => changeKey(i, k)} />
              <Button shape="dialog" disabled={testing === `${m.provider}/${m.model}`} onClick={() => void test(m)}>
                测试连通性
              </Button>
              {i > 0 && (
                <Button shape="dialog" data-testid="video-set-default" onClick={() => void makeDefault(i)}>
                  设为默认
                </Button>
              )}
              <Button kind="danger" shape="dialog" data-testid="video-delete" onClick={() => void remove(i)}>
                删除
              </Button>
            </div>
          </div>
        );
      })}
      {adding && (
        <AddVideoModelModal
          options={videoOptions(catalogue)}
          providers={catalogue}
          saving={saving}
          onClose={() => setAdding(false)}
          onSubmit={(o, k) => void add(o, k)}
        />
      )}
    </div>
  );
}
