// The speech synthesis model's card: its state, version and progress, a failed download's
// cause, and the button for what can be done next.
import { formatBytes } from "../../chat/voice";
import { Button } from "../../widgets/Button";
import { DownloadProgress } from "./DownloadProgress";
import type { TtsModel } from "./useTtsModel";

function TtsActions({
  model,
  busy,
  confirming,
  onConfirm,
}: {
  model: TtsModel;
  busy: string | null;
  confirming: boolean;
  onConfirm: (open: boolean) => void;
}) {
  const { view, tts } = model;
  if (view.canCancel)
    return (
      <Button
        shape="dialog"
        data-testid="tts-cancel"
        title="取消下载：后端没有中止通道，这一轮会在后台结束，结束后自动删掉文件"
        onClick={() => void model.cancel()}
      >
        {model.cancelling ? "取消中…" : "取消"}
      </Button>
    );
  if (view.canDelete)
    return confirming ? (
      <span className="inline-edit">
        <span className="small">删了没法本机合成</span>
        <Button kind="danger" shape="dialog" size="small" onClick={() => (onConfirm(false), void model.remove())}>
          确认删除
        </Button>
        <Button shape="dialog" size="small" onClick={() => onConfirm(false)}>
          取消
        </Button>
      </span>
    ) : (
      <Button kind="danger" shape="dialog" title="删除语音合成模型（会二次确认）" onClick={() => onConfirm(true)}>
        删除
      </Button>
    );
  return (
    <Button
      kind="primary"
      shape="dialog"
      data-testid="tts-download"
      title={tts ? "下载并安装语音合成模型（约 63.5MB）" : "状态还没读到，暂时不能下载"}
      disabled={!view.canDownload || busy !== null}
      onClick={() => void model.start()}
    >
      {busy === "tts" ? "准备中…" : view.downloadLabel}
    </Button>
  );
}

export function TtsCard({
  model,
  busy,
  confirming,
  onConfirm,
}: {
  model: TtsModel;
  busy: string | null;
  confirming: boolean;
  onConfirm: (open: boolean) => void;
}) {
  const { tts, info, view } = model;
  return (
    <div className="settings-card voice-card" data-testid="tts-card">
      <div className="model-row-main">
        <div className="model-row-title">
          <span>{tts?.name || "Ostrel v2（本机 TTS）"}</span>
          <span className="chip" data-testid="tts-badge">
            {model.error ? "状态不可用" : view.badgeText}
          </span>
          {view.phase === "installed" && info?.version && <span className="muted small">v{info.version}</span>}
          {view.phase === "installed" && info && (info.installedBytes ?? 0) > 0 && (
            <span className="muted small">占用 {formatBytes(info.installedBytes)}</span>
          )}
        </div>
        <div className="muted small">给「Ostrel」配音</div>
        {view.phase === "downloading" && (
          <DownloadProgress
            percent={view.percent}
            downloaded={view.downloaded}
            total={view.total}
            bytesPerSec={tts?.progress?.bytesPerSec}
            phase={tts?.progress?.phase}
            note={model.cancelling ? "取消中（等这一轮结束）" : undefined}
          />
        )}
        {view.failure && (
          <div className="settings-danger small" data-testid="tts-failure">
            <div>下载失败：{view.failure.title}</div>
            <div>{view.failure.hint}</div>
            <div className="mono">{view.failure.detail}</div>
          </div>
        )}
        {view.phase === "installed" && info && !info.runtimeBin && (
          <div className="text-amber small">
            模型已就位，但没找到 sherpa-onnx-offline-tts——先在上面装好运行库，否则合成本机起不来。
          </div>
        )}
        <div
          className="muted small"
          title="合成用 CPU，每次起一个进程、结束即退出，空闲时不占内存；下载后按 sha256 校验，校验不过不会安装，失败重试会接着用已下载的部分。"
        >
          本机离线合成，不上传任何文本。
        </div>
      </div>
      <div className="row-actions">
        <TtsActions model={model} busy={busy} confirming={confirming} onConfirm={onConfirm} />
      </div>
    </div>
  );
}
