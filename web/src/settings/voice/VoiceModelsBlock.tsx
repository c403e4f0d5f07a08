// "语音识别模型": every recognition model with its state, the one in use picked by its radio.
import { errorText } from "../../auth/login";
import { deleteVoiceModel, downloadVoiceModel } from "../../chat/voice";
import { SwapButton } from "../../widgets/SwapButton";
import { toast } from "../../widgets/toast";
import { DownloadProgress } from "./DownloadProgress";
import type { VoiceModel } from "./voiceApi";

function ModelActions({
  model: m,
  onDeleted,
  onStarted,
}: {
  model: VoiceModel;
  onDeleted: () => Promise<unknown>;
  onStarted: () => Promise<unknown>;
}) {
  if (m.state === "downloading")
    return (
      <span className="small">
        <span className="spinner" /> {m.progress?.percent ? `${Math.round(m.progress.percent)}%` : "下载中"}
      </span>
    );
  if (m.state === "installed")
    return (
      <SwapButton
        key="model-delete"
        shape="dialog"
        kind="danger"
        data-testid="voice-model-delete"
        title="删除模型（不二次确认，删了要重下）"
        onClick={async () => {
          try {
            await deleteVoiceModel(m.id);
            await onDeleted();
            toast("模型已删除", "success");
          } catch (e) {
            toast("删除失败：" + errorText(e, ""), "error");
          }
        }}
      >
        删除
      </SwapButton>
    );
  return (
    <SwapButton
      key="model-download"
      shape="dialog"
      kind="primary"
      data-testid="voice-model-download"
      disabled={!m.downloadable}
      title={
        !m.downloadable
          ? "该模型暂不提供下载"
          : m.state === "partial"
            ? "续传：接着上次下到一半的地方"
            : "下载并安装：装完就能把语音转成文字"
      }
      onClick={async () => {
        try {
          await downloadVoiceModel(m.id);
          await onStarted();
          toast("已开始下载", "success");
        } catch (e) {
          toast("下载失败：" + errorText(e, ""), "error");
        }
      }}
    >
      {m.state === "partial" ? "续传" : "下载并安装"}
    </SwapButton>
  );
}

export function VoiceModelsBlock({
  models,
  selectedId,
  onSelect,
  onDeleted,
  onStarted,
}: {
  models: VoiceModel[];
  selectedId: string | undefined;
  onSelect: (id: string) => void;
  onDeleted: () => Promise<unknown>;
  onStarted: () => Promise<unknown>;
}) {
  const installedCount = models.filter((m) => m?.state === "installed").length;
  return (
    <div className="settings-block" data-testid="models-block">
      <div className="block-title">
        语音识别模型 <span className="muted small">{installedCount ? `已安装 ${installedCount} 个` : "未安装"}</span>
      </div>
      <div className="muted small">装好后即可把语音转成文字。</div>
      {models.map((m) => (
        <div className="settings-card model-row" key={m.id} data-testid="voice-model-row">
          <div className="model-row-main">
            <div className="model-row-title">
              <input
                type="radio"
                title="设为使用中的模型"
                checked={selectedId === m.id}
                onChange={() => onSelect(m.id)}
              />
              <span>{m.name}</span>
              <span className="muted small">{m.sizeLabel}</span>
              {m.isDefault && <span className="chip">默认</span>}
              <span className="chip">{m.stateText || m.state}</span>
            </div>
            <div
              className="muted small"
              title={`${(Array.isArray(m.languages) ? m.languages : []).join("、")} · ${m.speedNote ?? ""}`}
            >
              {Array.isArray(m.languages) ? m.languages.join("、") : m.languages}
            </div>
            {m.state === "downloading" && <DownloadProgress {...(m.progress ?? {})} phase="下载模型" />}
            {m.error && <div className="field-error small">{m.error}</div>}
            {m.note && <div className="muted small">{m.note}</div>}
          </div>
          <div className="row-actions">
            <ModelActions model={m} onDeleted={onDeleted} onStarted={onStarted} />
          </div>
        </div>
      ))}
    </div>
  );
}
