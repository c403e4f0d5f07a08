// "语音交互": the microphone, the local speech runtime, the recognition models, the speech
// synthesis model, and the advanced details behind them.
import { useEffect, useState, useEffectEvent } from "react";
import { getLocalModelId, hydrateVoiceSettingsFromBackend, setLocalModelId, voiceDoctor } from "../../chat/voice";
import { useAsyncData } from "../../lib/useAsyncData";
import { MicRow } from "./MicRow";
import { RuntimeCard } from "./RuntimeCard";
import { TtsCard } from "./TtsCard";
import { usePoll, WORKER_POLL_MS } from "./usePoll";
import { useTtsModel } from "./useTtsModel";
import { useVoiceModels } from "./useVoiceModels";
import { useVoiceRuntime } from "./useVoiceRuntime";
import { VoiceAdvanced } from "./VoiceAdvanced";
import { voiceWorkerStatus, type VoiceDoctorReport, type VoiceWorkerStatus } from "./voiceApi";
import { VoiceModelsBlock } from "./VoiceModelsBlock";
import { Button } from "../../widgets/Button";

const readReport = () => voiceDoctor() as Promise<VoiceDoctorReport | null>;

export function VoiceSection() {
  // The states load once the settings came from the backend, so the model in use is known.
  const [hydrated, setHydrated] = useState(false);
  const [localModel, setLocalModel] = useState(getLocalModelId());
  const [busy, setBusy] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<"runtime" | "tts" | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const [worker, setWorker] = useState<VoiceWorkerStatus | null>(null);

  useEffect(() => {
    void hydrateVoiceSettingsFromBackend().then(() => {
      setLocalModel(getLocalModelId());
      setHydrated(true);
    });
  }, []);

  const report = useAsyncData(readReport, "doctor", { enabled: hydrated });
  const reloadReport = () => void report.refresh();
  const { models, load: loadModels } = useVoiceModels({ enabled: hydrated, onChanged: reloadReport });
  const rt = useVoiceRuntime({
    enabled: hydrated,
    busy,
    setBusy,
    onChanged: reloadReport,
    onCancelled: () => setWorker(null),
  });
  const tts = useTtsModel({ enabled: hydrated, busy, setBusy, onStart: () => setConfirmDelete(null) });

  const selected = models.find((m) => m?.id === localModel) ?? models.find((m) => m?.isDefault);
  const workerOn = rt.runtime?.state === "installed" && selected?.state === "installed";
  const readWorker = () => {
    if (selected?.id) void voiceWorkerStatus(selected.id).then(setWorker, () => setWorker(null));
  };
  // Read at once when the worker can run or another model is chosen; the poll does the rest.
  const readWorkerNow = useEffectEvent(readWorker);
  const selectedId = selected?.id;
  useEffect(() => {
    if (workerOn && selectedId) readWorkerNow();
  }, [workerOn, selectedId]);
  usePoll(workerOn && Boolean(selected?.id), readWorker, WORKER_POLL_MS);

  const confirm = (which: "runtime" | "tts") => (open: boolean) => setConfirmDelete(open ? which : null);

  return (
    <div className="settings-section" data-testid="section-voice">
      <h2 className="section-title">语音交互</h2>
      <div className="block-title">
        本机识别 <span className="muted small">音频不出本机</span>
      </div>
      <MicRow />
      <RuntimeCard rt={rt} busy={busy} confirming={confirmDelete === "runtime"} onConfirm={confirm("runtime")} />
      <VoiceModelsBlock
        models={models}
        selectedId={selected?.id}
        onSelect={(id) => (setLocalModelId(id), setLocalModel(id))}
        onDeleted={() => Promise.all([loadModels(), report.refresh()])}
        onStarted={loadModels}
      />
      <TtsCard model={tts} busy={busy} confirming={confirmDelete === "tts"} onConfirm={confirm("tts")} />
      <div className="settings-block">
        <Button kind="row" className="collapse-row" onClick={() => setAdvanced((v) => !v)}>
          <span>
            <div>高级</div>
            <div className="muted small">识别通道 · 环境检查 · 常驻进程 · 引擎参数</div>
          </span>
          <span>{advanced ? "▾" : "▸"}</span>
        </Button>
        {advanced && (
          <VoiceAdvanced
            report={report.data ?? null}
            reportErr={report.error ? "环境检查不可用" : ""}
            worker={worker}
            selected={selected}
          />
        )}
      </div>
    </div>
  );
}
