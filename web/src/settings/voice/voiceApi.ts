// Speech runtime and synthesis wrappers; each needs the desktop shell.
import { type Invoke, inShell, invoke, listen } from "../../shell/shell";

const NO_SHELL_ASR = "当前环境没有 shell 后端（浏览器预览不支持本机语音识别）";
const NO_SHELL_TTS = "当前环境没有 shell 后端（浏览器预览不支持本机语音合成）";

function requireShell(text: string) {
  if (!inShell()) throw new Error(text);
}
const asr: Invoke = async (cmd, ...args) => (requireShell(NO_SHELL_ASR), invoke(cmd, ...args));
const tts: Invoke = async (cmd, ...args) => (requireShell(NO_SHELL_TTS), invoke(cmd, ...args));

// What the speech commands answer, as the voice section reads them.
export interface DownloadProgressInfo {
  percent?: number;
  downloaded?: number;
  total?: number;
  bytesPerSec?: number;
  phase?: string;
}
export interface VoiceRuntimeStatus {
  state?: string;
  stateText?: string;
  name?: string;
  version?: string;
  installedVersion?: string;
  installedBytes?: number;
  supported?: boolean;
  unsupportedReason?: string;
  unsupportedReasonCode?: string;
  error?: string;
  progress?: DownloadProgressInfo;
}
export interface TtsModelStatus {
  state?: string;
  name?: string;
  error?: string;
  downloadable?: boolean;
  sizeBytes?: number;
  installedBytes?: number;
  progress?: DownloadProgressInfo;
}
export interface TtsModelInfo {
  version?: string;
  installedBytes?: number;
  runtimeBin?: string | null;
}
export interface VoiceWorkerStatus {
  pid?: number | null;
  port?: number | null;
}
export interface VoiceModel {
  id: string;
  name?: string;
  engine?: string;
  state?: string;
  stateText?: string;
  sizeLabel?: string;
  isDefault?: boolean;
  downloadable?: boolean;
  languages?: string[] | string;
  speedNote?: string;
  error?: string;
  note?: string;
  progress?: DownloadProgressInfo;
}
export interface VoiceDoctorReport {
  ok?: boolean;
  summary?: string;
  recommendations?: string[];
}
// The end of a download round.
export interface DownloadFinished {
  ok?: boolean;
  error?: unknown;
}

export const voiceRuntimeStatus = () => asr("voice_runtime_status") as Promise<VoiceRuntimeStatus | null>;
export const downloadVoiceRuntime = () => asr("download_voice_runtime") as Promise<VoiceRuntimeStatus | null>;
export const deleteVoiceRuntime = () => asr("delete_voice_runtime");
export const voiceWorkerStatus = (modelId: string) =>
  asr("voice_worker_status", { modelId }) as Promise<VoiceWorkerStatus | null>;
export const ttsModelStatus = () => tts("tts_model_status", { id: null }) as Promise<TtsModelStatus | null>;
export const ttsModelInfo = () => tts("tts_model_info") as Promise<TtsModelInfo | null>;
export const downloadTtsModel = () => tts("download_tts_model", { id: null });
export const deleteTtsModel = () => tts("delete_tts_model", { id: null });

function subscribe(event: string, handler: (p: DownloadFinished | null) => void): () => void {
  if (!inShell()) return () => undefined;
  let off: (() => void) | null = null;
  let gone = false;
  void listen<DownloadFinished | null>(event, (e) => handler(e.payload)).then(
    (u) => (gone ? u() : (off = u)),
    () => undefined,
  );
  return () => {
    gone = true;
    off?.();
  };
}

export const onVoiceRuntimeFinished = (h: (p: DownloadFinished | null) => void) =>
  subscribe("voice-runtime-finished", h);
export const onTtsModelFinished = (h: (p: DownloadFinished | null) => void) => subscribe("tts-model-finished", h);
