// Speech runtime and synthesis wrappers; each needs the desktop shell.
import { type Invoke, inShell, invoke, listen } from "../../bridge/shell";

const NO_SHELL_ASR = "当前环境没有 shell 后端（浏览器预览不支持本机语音识别）";
const NO_SHELL_TTS = "当前环境没有 shell 后端（浏览器预览不支持本机语音合成）";

function requireShell(text: string) {
  if (!inShell()) throw new Error(text);
}
const asr: Invoke = async (cmd, ...args) => (requireShell(NO_SHELL_ASR), invoke(cmd, ...args));
const tts: Invoke = async (cmd, ...args) => (requireShell(NO_SHELL_TTS), invoke(cmd, ...args));

export const voiceRuntimeStatus = () => asr<any>("voice_runtime_status");
export const downloadVoiceRuntime = () => asr<any>("download_voice_runtime");
export const deleteVoiceRuntime = () => asr<any>("delete_voice_runtime");
export const voiceWorkerStatus = (modelId: string) => asr<any>("voice_worker_status", { modelId });
export const ttsModelStatus = () => tts<any>("tts_model_status", { id: null });
export const ttsModelInfo = () => tts<any>("tts_model_info");
export const downloadTtsModel = () => tts<any>("download_tts_model", { id: null });
export const deleteTtsModel = () => tts<any>("delete_tts_model", { id: null });

function subscribe(event: string, handler: (p: any) => void): () => void {
  if (!inShell()) return () => undefined;
  let off: (() => void) | null = null;
  let gone = false;
  void listen<any>(event, (e) => handler(e.payload)).then(
    (u) => (gone ? u() : (off = u)),
    () => undefined,
  );
  return () => {
    gone = true;
    off?.();
  };
}

export const onVoiceRuntimeFinished = (h: (p: any) => void) => subscribe("voice-runtime-finished", h);
export const onTtsModelFinished = (h: (p: any) => void) => subscribe("tts-model-finished", h);
