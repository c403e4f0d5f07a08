// The speech runtime's card: its state, size and progress, and the button for what can be
// done next (download, cancel, delete with a confirmation).
import { useState } from "react";
import { formatBytes } from "../../chat/voice";
import { Button } from "../../widgets/Button";
import { SwapButton } from "../../widgets/SwapButton";
import { DownloadProgress } from "./DownloadProgress";
import type { VoiceRuntime } from "./useVoiceRuntime";

function RuntimeActions({
  rt,
  busy,
  confirming,
  onConfirm,
  onToggleDetail,
}: {
  rt: VoiceRuntime;
  busy: string | null;
  confirming: boolean;
  onConfirm: (open: boolean) => void;
  onToggleDetail: () => void;
}) {
  const { runtime } = rt;
  const rtState = runtime?.state;
  if (runtime?.supported === false)
    return (
      <>
        <Button shape="dialog" disabled title="当前平台不能自动安装运行库">
          下载并安装
        </Button>
        <Button kind="link" onClick={onToggleDetail}>
          详情
        </Button>
      </>
    );
  if (rtState === "downloading")
    return (
      <SwapButton
        key="runtime-cancel"
        shape="dialog"
        data-testid="runtime-cancel"
        title="取消下载：后端没有中止通道，这一轮会在后台结束，结束后自动删除已下载文件"
        onClick={() => void rt.cancel()}
      >
        {rt.cancelling ? "取消中…" : "取消"}
      </SwapButton>
    );
  if (rtState === "installed")
    return confirming ? (
      <span className="inline-edit">
        <span className="small">删了没法本机识别</span>
        <SwapButton
          shape="dialog"
          kind="danger"
          size="small"
          title="删除本机识别运行库"
          onClick={() => (onConfirm(false), void rt.remove())}
        >
          确认删除
        </SwapButton>
        <Button shape="dialog" size="small" onClick={() => onConfirm(false)}>
          取消
        </Button>
      </span>
    ) : (
      <SwapButton
        key="runtime-delete"
        shape="dialog"
        kind="danger"
        data-testid="runtime-delete"
        title="删除本机识别运行库"
        onClick={() => onConfirm(true)}
      >
        删除
      </SwapButton>
    );
  const again = rtState === "partial" || rtState === "checksumFailed";
  return (
    <SwapButton
      key="runtime-download"
      shape="dialog"
      kind="primary"
      data-testid="runtime-download"
      title={again ? "重新下载本机识别运行库（约 100MB）" : "下载并安装本机识别运行库（约 100MB）"}
      disabled={busy !== null || !runtime || Boolean(rt.error)}
      onClick={() => void rt.start()}
    >
      {again ? "重新下载" : "下载并安装"}
    </SwapButton>
  );
}

export function RuntimeCard({
  rt,
  busy,
  confirming,
  onConfirm,
}: {
  rt: VoiceRuntime;
  busy: string | null;
  confirming: boolean;
  onConfirm: (open: boolean) => void;
}) {
  const [showDetail, setShowDetail] = useState(false);
  const { runtime, error } = rt;
  const rtState = runtime?.state;
  const badge = error ? "状态不可用" : runtime?.stateText || (runtime ? rtState : "读取中…");
  return (
    <div className="settings-card voice-card" data-testid="runtime-card">
      <div className="model-row-main">
        <div className="model-row-title">
          <span>{runtime?.name || "sherpa-onnx 运行库"}</span>
          <span className="chip" data-testid="runtime-badge">
            {badge}
          </span>
          {rtState === "installed" && (
            <span className="muted small">v{runtime?.installedVersion || runtime?.version}</span>
          )}
          {runtime && (runtime.installedBytes ?? 0) > 0 && (
            <span className="muted small">占用 {formatBytes(runtime.installedBytes)}</span>
          )}
        </div>
        {rtState === "downloading" && (
          <DownloadProgress
            {...(runtime?.progress ?? {})}
            note={rt.cancelling ? "取消中（等这一轮结束）" : undefined}
          />
        )}
        {runtime?.supported === false && (
          <div className="text-amber small">
            这台机器不能自动安装运行库：{runtime.unsupportedReason || "当前平台没有对应的预编译包"}。
            {showDetail && (
              <div>
                {runtime.unsupportedReasonCode ? `原因码 ${runtime.unsupportedReasonCode}。` : ""}
                本机识别不可用，转写会按设置回落云端；也可以手动把静态包解压到 ~/.ostrelai/runtime/sherpa-onnx/。
              </div>
            )}
          </div>
        )}
        {error && <div className="field-error small">{error}</div>}
        {runtime?.error && <div className="field-error small">{runtime.error}</div>}
        <div
          className="muted small"
          title="slim 归档解出 3 个可执行文件；识别时会起常驻进程复用模型，不重复加载，不想占内存可用 CLI voice-models stop-worker 停掉。"
        >
          运行库约 100MB，装好才能在本机识别。
        </div>
      </div>
      <div className="row-actions">
        <RuntimeActions
          rt={rt}
          busy={busy}
          confirming={confirming}
          onConfirm={onConfirm}
          onToggleDetail={() => setShowDetail((v) => !v)}
        />
      </div>
    </div>
  );
}
