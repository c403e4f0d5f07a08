import { useCallback, useEffect, useRef, useState } from "react";
import { SwapButton } from "../../widgets/SwapButton";
import { errorText } from "../../auth/login";
import {
  buildMicConstraints,
  deleteVoiceModel,
  downloadVoiceModel,
  formatBytes,
  getLocalModelId,
  getVoiceMicDeviceId,
  getVoiceMicDeviceLabel,
  hydrateVoiceSettingsFromBackend,
  listVoiceModels,
  onVoiceModelFinished,
  setLocalModelId,
  setVoiceMicDevice,
  voiceDoctor,
} from "../../chat/voice";
import { toast } from "../../widgets/toast";
import {
  deleteTtsModel,
  deleteVoiceRuntime,
  downloadTtsModel,
  downloadVoiceRuntime,
  onTtsModelFinished,
  onVoiceRuntimeFinished,
  ttsModelInfo,
  ttsModelStatus,
  voiceRuntimeStatus,
  voiceWorkerStatus,
} from "./voiceApi";
import { microphones } from "./micDevices";
import {
  NO_DEVICE_NOTE,
  classifyTtsError,
  deriveTtsView,
  levelColor,
  levelFromSamples,
  needsAuthProbe,
  resolveMicSelection,
  ttsFailureTitle,
} from "./voiceRules";
import { Button, buttonClass } from "../../widgets/Button";

export const POLL_MS = 800;
export const WORKER_POLL_MS = 5000;

export function DownloadProgress({
  percent,
  downloaded,
  total,
  bytesPerSec,
  phase,
  note,
}: {
  percent?: number;
  downloaded?: number;
  total?: number;
  bytesPerSec?: number;
  phase?: string;
  note?: string;
}) {
  const p = Math.max(0, Math.min(100, Math.round(percent ?? 0)));
  return (
    <div className="download-progress" data-testid="download-progress">
      <div className="setting-line small">
        <span>
          {phase || "下载中"}
          {note ? ` · ${note}` : ""}
        </span>
        <span>{p}%</span>
      </div>
      <div className="progress-bar">
        <div style={{ width: `${Math.max(2, p)}%` }} />
      </div>
      <div className="muted small">
        {formatBytes(downloaded)} / {formatBytes(total)} · {((bytesPerSec ?? 0) / 1024 / 1024).toFixed(1)} MB/s
      </div>
    </div>
  );
}

function useMicrophones() {
  const [devices, setDevices] = useState<MediaDeviceInfo[]>([]);
  const [probeNote, setProbeNote] = useState("");
  const refresh = useCallback(async (fresh = true) => {
    try {
      const inputs = await microphones.list(fresh);
      setDevices(inputs);
      return inputs;
    } catch (e) {
      console.warn("[voice] enumerateDevices 失败", e);
      setDevices([]);
      return [];
    }
  }, []);
  useEffect(() => {
    void (async () => {
      const list = await refresh(false);
      if (!needsAuthProbe(list)) return;
      const probed = await microphones.probeOnce();
      if (probed === "granted") return void (await refresh(false));
      console.warn(
        probed === "unsupported"
          ? "[voice] navigator.mediaDevices.getUserMedia 不可用，设备名读不到"
          : "[voice] 静默授权失败，设备名仍不可读",
      );
      setProbeNote(NO_DEVICE_NOTE);
    })();
    const md = navigator.mediaDevices;
    const onChange = () => void refresh();
    md?.addEventListener?.("devicechange", onChange);
    return () => md?.removeEventListener?.("devicechange", onChange);
  }, [refresh]);
  return { devices, refresh, probeNote };
}

function MicRow() {
  const { devices, refresh, probeNote } = useMicrophones();
  const [saved, setSaved] = useState({ id: getVoiceMicDeviceId(), label: getVoiceMicDeviceLabel() });
  const [level, setLevel] = useState(0);
  const [testing, setTesting] = useState(false);
  const stopRef = useRef<(() => void) | null>(null);
  const sel = resolveMicSelection(
    devices.map((d) => ({ deviceId: d.deviceId, label: d.label })),
    saved.id,
    saved.label,
  );
  useEffect(() => {
    if (sel.rebindTo && sel.rebindTo !== saved.id) {
      console.log("[voice] 保存的麦克风 deviceId 已变化，按设备名改绑到新 id");
      setVoiceMicDevice(sel.rebindTo, saved.label);
      setSaved({ id: sel.rebindTo, label: saved.label });
    }
  }, [sel.rebindTo, saved.id, saved.label]);
  const stop = () => {
    stopRef.current?.();
    stopRef.current = null;
    setTesting(false);
    setLevel(0);
  };
  useEffect(() => () => stopRef.current?.(), []);
  const start = async () => {
    if (!navigator.mediaDevices?.getUserMedia)
      return toast("当前环境不支持录音（navigator.mediaDevices 不可用）", "error");
    try {
      const stream = await navigator.mediaDevices.getUserMedia(buildMicConstraints(sel.selectedId || null));
      const ctx = new AudioContext();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 512;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const buf = new Uint8Array(analyser.fftSize);
      let raf = 0;
      let last = 0;
      const tick = (t: number) => {
        if (t - last >= 100) {
          last = t;
          analyser.getByteTimeDomainData(buf);
          setLevel(levelFromSamples(buf));
        }
        raf = requestAnimationFrame(tick);
      };
      raf = requestAnimationFrame(tick);
      stopRef.current = () => {
        cancelAnimationFrame(raf);
        stream.getTracks().forEach((tr) => tr.stop());
        void ctx.close().catch(() => undefined);
      };
      setTesting(true);
      void refresh();
    } catch (e: any) {
      if (e?.name === "NotAllowedError" || e?.name === "SecurityError")
        toast("麦克风权限被拒绝，请在系统设置里允许后重试", "error");
      else toast("打开麦克风失败：" + errorText(e, ""), "error");
    }
  };
  return (
    <div className="settings-block" data-testid="mic-row">
      <div className="setting-line">
        <label className="field-label">麦克风</label>
        <span className="inline-edit">
          <select
            className="field field-sm"
            data-testid="mic-select"
            value={sel.selectedId}
            onChange={(e) => {
              const opt = sel.options.find((o) => o.value === e.target.value);
              const label = devices.find((d) => d.deviceId === e.target.value)?.label ?? "";
              setVoiceMicDevice(e.target.value, label);
              setSaved({ id: e.target.value, label });
              stop();
              toast(opt?.value ? "已保存默认麦克风" : "已恢复系统默认麦克风", "success");
            }}
          >
            {sel.options.map((o) => (
              <option key={o.value || "default"} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
          <Button shape="dialog" size="small" title="刷新设备列表" onClick={() => void refresh()}>
            ⟳
          </Button>
          <Button shape="dialog" size="small" data-testid="mic-test" onClick={() => (testing ? stop() : void start())}>
            {testing ? "停止测试" : "测试麦克风"}
          </Button>
        </span>
      </div>
      <div className="setting-line">
        <span className="muted small">输入音量</span>
        <div className="level-bar" data-testid="mic-level" data-level={level.toFixed(3)}>
          <div style={{ width: `${Math.round(level * 100)}%`, background: levelColor(level) }} />
        </div>
      </div>
      {(probeNote || sel.note) && <div className="text-amber small">{probeNote || sel.note}</div>}
      <div className="muted small">选择后立即生效，录音时使用这台设备。</div>
    </div>
  );
}

export function VoiceSection() {
  const [runtime, setRuntime] = useState<any>(null);
  const [runtimeErr, setRuntimeErr] = useState("");
  const [models, setModels] = useState<any[]>([]);
  const [report, setReport] = useState<any>(null);
  const [reportErr, setReportErr] = useState("");
  const [tts, setTts] = useState<any>(null);
  const [ttsErr, setTtsErr] = useState("");
  const [ttsInfo, setTtsInfo] = useState<any>(null);
  const [ttsLastError, setTtsLastError] = useState("");
  const [worker, setWorker] = useState<any>(null);
  const [localModel, setLocalModel] = useState(getLocalModelId());
  const [busy, setBusy] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<"runtime" | "tts" | null>(null);
  const [showDetail, setShowDetail] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const runtimeCancel = useRef(false);
  const ttsCancel = useRef(false);
  const [, bump] = useState(0);

  const loadModels = useCallback(async () => {
    try {
      const l = await listVoiceModels();
      setModels(Array.isArray(l) ? l : []);
    } catch {
      toast("读取模型清单失败", "error");
    }
  }, []);
  const loadReport = useCallback(async () => {
    try {
      setReport(await voiceDoctor());
      setReportErr("");
    } catch {
      setReportErr("环境检查不可用");
    }
  }, []);
  const loadRuntime = useCallback(async () => {
    try {
      setRuntime(await voiceRuntimeStatus());
      setRuntimeErr("");
    } catch (e) {
      setRuntimeErr(errorText(e, "读取运行库状态失败"));
    }
  }, []);
  const loadTts = useCallback(async () => {
    try {
      setTts(await ttsModelStatus());
      setTtsErr("");
    } catch (e) {
      setTtsErr(errorText(e, "读取语音合成模型状态失败"));
    }
    try {
      setTtsInfo(await ttsModelInfo());
    } catch {
      console.log("[voice] tts_model_info 读取失败（版本/占用不显示）");
    }
  }, []);

  useEffect(() => {
    void (async () => {
      await hydrateVoiceSettingsFromBackend();
      setLocalModel(getLocalModelId());
      await Promise.all([loadModels(), loadReport(), loadRuntime(), loadTts()]);
    })();
  }, [loadModels, loadReport, loadRuntime, loadTts]);

  const modelsDownloading = models.some((m) => m?.state === "downloading");
  const runtimeDownloading = runtime?.state === "downloading";
  const ttsDownloading = tts?.state === "downloading";
  useEffect(() => {
    if (!modelsDownloading) return;
    const t = setInterval(() => void loadModels(), POLL_MS);
    return () => clearInterval(t);
  }, [modelsDownloading, loadModels]);
  useEffect(() => {
    if (!runtimeDownloading) return;
    const t = setInterval(() => void loadRuntime(), POLL_MS);
    return () => clearInterval(t);
  }, [runtimeDownloading, loadRuntime]);
  useEffect(() => {
    if (!ttsDownloading) return;
    const t = setInterval(() => void loadTts(), POLL_MS);
    return () => clearInterval(t);
  }, [ttsDownloading, loadTts]);
  const selected = models.find((m) => m?.id === localModel) ?? models.find((m) => m?.isDefault);
  const workerOn = runtime?.state === "installed" && selected?.state === "installed";
  useEffect(() => {
    if (!workerOn || !selected?.id) return;
    const read = () => voiceWorkerStatus(selected.id).then(setWorker, () => setWorker(null));
    void read();
    const t = setInterval(read, WORKER_POLL_MS);
    return () => clearInterval(t);
  }, [workerOn, selected?.id]);

  useEffect(() => {
    const offModel = onVoiceModelFinished((p) => {
      void loadModels();
      void loadReport();
      if (p?.ok) toast("识别模型已安装完成", "success");
      else toast("模型下载失败：" + (p?.error || "未知原因"), "error");
    });
    const offRuntime = onVoiceRuntimeFinished(async (p) => {
      if (runtimeCancel.current) {
        runtimeCancel.current = false;
        bump((n) => n + 1);
        if (p?.ok) {
          try {
            await deleteVoiceRuntime();
            toast("已取消下载：运行库文件已清理", "success");
          } catch (e) {
            toast("取消后清理失败：" + errorText(e, ""), "error");
          }
        } else toast("已取消下载", "info");
      } else if (p?.ok) toast("本机识别运行库已安装完成", "success");
      else toast("运行库下载失败：" + (p?.error || "未知原因"), "error");
      void loadRuntime();
      void loadReport();
    });
    const offTts = onTtsModelFinished(async (p) => {
      if (p?.ok && ttsCancel.current) {
        ttsCancel.current = false;
        bump((n) => n + 1);
        try {
          await deleteTtsModel();
          toast("已取消下载：模型文件已清理", "success");
        } catch (e) {
          toast("取消后清理失败：" + errorText(e, ""), "error");
        }
      } else if (p?.ok) {
        setTtsLastError("");
        toast("语音合成模型已安装完成", "success");
      } else {
        ttsCancel.current = false;
        const err = String(p?.error || "");
        setTtsLastError(err);
        toast(`语音合成模型下载失败（${ttsFailureTitle(classifyTtsError(err))}）：${err}`, "error");
      }
      void loadTts();
    });
    return () => {
      void offModel.then((off) => off());
      offRuntime();
      offTts();
    };
  }, [loadModels, loadReport, loadRuntime, loadTts]);

  const startRuntime = async () => {
    if (busy || runtimeDownloading || runtime?.supported === false) return;
    setBusy("runtime");
    try {
      setRuntime(await downloadVoiceRuntime());
      toast("已开始下载运行库", "success");
    } catch (e) {
      const t = errorText(e, "运行库下载失败");
      setRuntimeErr(t);
      toast("运行库下载失败：" + t, "error");
    } finally {
      setBusy(null);
    }
  };
  const cancelRuntime = async () => {
    if (runtimeCancel.current) return;
    runtimeCancel.current = true;
    bump((n) => n + 1);
    try {
      await deleteVoiceRuntime();
      runtimeCancel.current = false;
      setWorker(null);
      await loadRuntime();
      toast("已取消下载", "info");
    } catch {
      toast("已取消：这一轮下载会在后台结束，结束后自动删除已下载文件", "info");
    }
    bump((n) => n + 1);
  };
  const removeRuntime = async () => {
    setConfirmDelete(null);
    try {
      await deleteVoiceRuntime();
      await loadRuntime();
      toast("运行库已删除，本机识别不可用", "success");
    } catch (e) {
      toast("删除运行库失败：" + errorText(e, ""), "error");
    }
  };
  const startTts = async () => {
    if (busy || ttsDownloading) return;
    setTtsLastError("");
    setConfirmDelete(null);
    setBusy("tts");
    try {
      await downloadTtsModel();
      await loadTts();
      toast("已开始下载语音合成模型", "success");
    } catch (e) {
      const t = errorText(e, "下载失败");
      setTtsLastError(t);
      toast(`语音合成模型下载失败（${ttsFailureTitle(classifyTtsError(t))}）：${t}`, "error");
    } finally {
      setBusy(null);
    }
  };
  const cancelTts = async () => {
    if (ttsCancel.current) return;
    ttsCancel.current = true;
    bump((n) => n + 1);
    try {
      await deleteTtsModel();
      ttsCancel.current = false;
      await loadTts();
      toast("已取消下载", "info");
    } catch {
      toast("已取消：这一轮下载会在后台结束，结束后自动删除已下载文件", "info");
    }
    bump((n) => n + 1);
  };
  const removeTts = async () => {
    setConfirmDelete(null);
    try {
      await deleteTtsModel();
      await loadTts();
      toast("语音合成模型已删除，本机合成不可用", "success");
    } catch (e) {
      toast("删除失败：" + errorText(e, ""), "error");
    }
  };

  const rtState = runtime?.state;
  const rtBadge = runtimeErr ? "状态不可用" : runtime?.stateText || (runtime ? rtState : "读取中…");
  const view = deriveTtsView({ status: tts, lastError: ttsLastError });
  const installedCount = models.filter((m) => m?.state === "installed").length;

  return (
    <div className="settings-section" data-testid="section-voice">
      <h2 className="section-title">语音交互</h2>
      <div className="block-title">
        本机识别 <span className="muted small">音频不出本机</span>
      </div>
      <MicRow />

      <div className="settings-card voice-card" data-testid="runtime-card">
        <div className="model-row-main">
          <div className="model-row-title">
            <span>{runtime?.name || "sherpa-onnx 运行库"}</span>
            <span className="chip" data-testid="runtime-badge">
              {rtBadge}
            </span>
            {rtState === "installed" && (
              <span className="muted small">v{runtime?.installedVersion || runtime?.version}</span>
            )}
            {runtime?.installedBytes > 0 && (
              <span className="muted small">占用 {formatBytes(runtime.installedBytes)}</span>
            )}
          </div>
          {rtState === "downloading" && (
            <DownloadProgress
              {...(runtime?.progress ?? {})}
              note={runtimeCancel.current ? "取消中（等这一轮结束）" : undefined}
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
          {runtimeErr && <div className="field-error small">{runtimeErr}</div>}
          {runtime?.error && <div className="field-error small">{runtime.error}</div>}
          <div
            className="muted small"
            title="slim 归档解出 3 个可执行文件；识别时会起常驻进程复用模型，不重复加载，不想占内存可用 CLI voice-models stop-worker 停掉。"
          >
            运行库约 100MB，装好才能在本机识别。
          </div>
        </div>
        <div className="row-actions">
          {runtime?.supported === false ? (
            <>
              <Button shape="dialog" disabled title="当前平台不能自动安装运行库">
                下载并安装
              </Button>
              <button className="link" onClick={() => setShowDetail((v) => !v)}>
                详情
              </button>
            </>
          ) : rtState === "downloading" ? (
            <SwapButton
              key="runtime-cancel"
              className={buttonClass({ shape: "dialog" })}
              data-testid="runtime-cancel"
              title="取消下载：后端没有中止通道，这一轮会在后台结束，结束后自动删除已下载文件"
              onClick={() => void cancelRuntime()}
            >
              {runtimeCancel.current ? "取消中…" : "取消"}
            </SwapButton>
          ) : rtState === "installed" ? (
            confirmDelete === "runtime" ? (
              <span className="inline-edit">
                <span className="small">删了没法本机识别</span>
                <SwapButton
                  className={buttonClass({ shape: "dialog", kind: "danger", size: "small" })}
                  title="删除本机识别运行库"
                  onClick={() => void removeRuntime()}
                >
                  确认删除
                </SwapButton>
                <Button shape="dialog" size="small" onClick={() => setConfirmDelete(null)}>
                  取消
                </Button>
              </span>
            ) : (
              <SwapButton
                key="runtime-delete"
                className={buttonClass({ shape: "dialog", kind: "danger" })}
                data-testid="runtime-delete"
                title="删除本机识别运行库"
                onClick={() => setConfirmDelete("runtime")}
              >
                删除
              </SwapButton>
            )
          ) : (
            <SwapButton
              key="runtime-download"
              className={buttonClass({ shape: "dialog", kind: "primary" })}
              data-testid="runtime-download"
              title={
                rtState === "partial" || rtState === "checksumFailed"
                  ? "重新下载本机识别运行库（约 100MB）"
                  : "下载并安装本机识别运行库（约 100MB）"
              }
              disabled={busy !== null || !runtime || Boolean(runtimeErr)}
              onClick={() => void startRuntime()}
            >
              {rtState === "partial" || rtState === "checksumFailed" ? "重新下载" : "下载并安装"}
            </SwapButton>
          )}
        </div>
      </div>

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
                  checked={selected?.id === m.id}
                  onChange={() => (setLocalModelId(m.id), setLocalModel(m.id))}
                />
                <span>{m.name}</span>
                <span className="muted small">{m.sizeLabel}</span>
                {m.isDefault && <span className="chip">默认</span>}
                <span className="chip">{m.stateText || m.state}</span>
              </div>
              <div className="muted small" title={`${(m.languages ?? []).join?.("、") ?? ""} · ${m.speedNote ?? ""}`}>
                {Array.isArray(m.languages) ? m.languages.join("、") : m.languages}
              </div>
              {m.state === "downloading" && <DownloadProgress {...(m.progress ?? {})} phase="下载模型" />}
              {m.error && <div className="field-error small">{m.error}</div>}
              {m.note && <div className="muted small">{m.note}</div>}
            </div>
            <div className="row-actions">
              {m.state === "downloading" ? (
                <span className="small">
                  <span className="spinner" /> {m.progress?.percent ? `${Math.round(m.progress.percent)}%` : "下载中"}
                </span>
              ) : m.state === "installed" ? (
                <SwapButton
                  key="model-delete"
                  className={buttonClass({ shape: "dialog", kind: "danger" })}
                  data-testid="voice-model-delete"
                  title="删除模型（不二次确认，删了要重下）"
                  onClick={async () => {
                    try {
                      await deleteVoiceModel(m.id);
                      await Promise.all([loadModels(), loadReport()]);
                      toast("模型已删除", "success");
                    } catch (e) {
                      toast("删除失败：" + errorText(e, ""), "error");
                    }
                  }}
                >
                  删除
                </SwapButton>
              ) : (
                <SwapButton
                  key="model-download"
                  className={buttonClass({ shape: "dialog", kind: "primary" })}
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
                      await loadModels();
                      toast("已开始下载", "success");
                    } catch (e) {
                      toast("下载失败：" + errorText(e, ""), "error");
                    }
                  }}
                >
                  {m.state === "partial" ? "续传" : "下载并安装"}
                </SwapButton>
              )}
            </div>
          </div>
        ))}
      </div>

      <div className="settings-card voice-card" data-testid="tts-card">
        <div className="model-row-main">
          <div className="model-row-title">
            <span>{tts?.name || "Ostrel v2（本机 TTS）"}</span>
            <span className="chip" data-testid="tts-badge">
              {ttsErr ? "状态不可用" : view.badgeText}
            </span>
            {view.phase === "installed" && ttsInfo?.version && <span className="muted small">v{ttsInfo.version}</span>}
            {view.phase === "installed" && ttsInfo?.installedBytes > 0 && (
              <span className="muted small">占用 {formatBytes(ttsInfo.installedBytes)}</span>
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
              note={ttsCancel.current ? "取消中（等这一轮结束）" : undefined}
            />
          )}
          {view.failure && (
            <div className="settings-danger small" data-testid="tts-failure">
              <div>下载失败：{view.failure.title}</div>
              <div>{view.failure.hint}</div>
              <div className="mono">{view.failure.detail}</div>
            </div>
          )}
          {view.phase === "installed" && ttsInfo && !ttsInfo.runtimeBin && (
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
          {view.canCancel ? (
            <Button
              shape="dialog"
              data-testid="tts-cancel"
              title="取消下载：后端没有中止通道，这一轮会在后台结束，结束后自动删掉文件"
              onClick={() => void cancelTts()}
            >
              {ttsCancel.current ? "取消中…" : "取消"}
            </Button>
          ) : view.canDelete ? (
            confirmDelete === "tts" ? (
              <span className="inline-edit">
                <span className="small">删了没法本机合成</span>
                <Button kind="danger" shape="dialog" size="small" onClick={() => void removeTts()}>
                  确认删除
                </Button>
                <Button shape="dialog" size="small" onClick={() => setConfirmDelete(null)}>
                  取消
                </Button>
              </span>
            ) : (
              <Button
                kind="danger"
                shape="dialog"
                title="删除语音合成模型（会二次确认）"
                onClick={() => setConfirmDelete("tts")}
              >
                删除
              </Button>
            )
          ) : (
            <Button
              kind="primary"
              shape="dialog"
              data-testid="tts-download"
              title={tts ? "下载并安装语音合成模型（约 63.5MB）" : "状态还没读到，暂时不能下载"}
              disabled={!view.canDownload || busy !== null}
              onClick={() => void startTts()}
            >
              {busy === "tts" ? "准备中…" : view.downloadLabel}
            </Button>
          )}
        </div>
      </div>

      <div className="settings-block">
        <button className="collapse-row" onClick={() => setAdvanced((v) => !v)}>
          <span>
            <div>高级</div>
            <div className="muted small">识别通道 · 环境检查 · 常驻进程 · 引擎参数</div>
          </span>
          <span>{advanced ? "▾" : "▸"}</span>
        </button>
        {advanced && (
          <div className="voice-advanced">
            <div className="block-title">识别通道</div>
            <div className="muted small">
              默认在本机识别：音频不出本机，也不产生调用费用。只有本机不可用时（缺少运行库 / 模型， 或转写失败）才会
              <b>自动</b>改用云端；云端需要先在 「模型配置 → 能力密钥」配置 <code>asr / minimax</code> 或{" "}
              <code>asr / dashscope</code>，没配就不会启用。云端按服务商计费， 且音频会上传到对应服务商。
            </div>
            <div className="block-title">环境检查</div>
            <div className="muted small">
              {reportErr || (report ? `${report.ok ? "环境就绪" : "环境未就绪"}：${report.summary ?? ""}` : "")}
            </div>
            {(report?.recommendations ?? []).map((r: string, i: number) => (
              <div className="muted small" key={i}>
                · {r}
              </div>
            ))}
            <div className="block-title">常驻识别进程</div>
            <div className="muted small">
              {worker?.pid
                ? `运行中 · PID ${worker.pid} · 端口 ${worker.port}`
                : "未启动（第一次本机识别时自动拉起，之后复用）"}
            </div>
            <div className="block-title">当前识别模型</div>
            <div className="muted small">
              {selected
                ? `${selected.name} · 引擎 ${selected.engine}${selected.speedNote ? ` · ${selected.speedNote}` : ""}`
                : "未选择"}
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
