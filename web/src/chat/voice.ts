// Voice command wrappers and the voice settings kept by the page.
import { inShell, invoke, listen } from "../bridge/shell";

const NO_SHELL = "当前环境没有 shell 后端（浏览器预览不支持本机语音识别）";

function requireShell(): void {
  if (!inShell()) throw new Error(NO_SHELL);
}

async function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  requireShell();
  return invoke<T>(cmd, args);
}

export const listVoiceModels = () => call<any[]>("list_voice_models");
export const voiceModelStatus = (id: string) => call<any>("voice_model_status", { id });
export const downloadVoiceModel = (id: string) => call<any>("download_voice_model", { id });
export const deleteVoiceModel = (id: string) => call<any>("delete_voice_model", { id });
export const voiceSettingsGet = () => call<any>("voice_settings_get");
export const voiceSettingsSet = (patch: Record<string, unknown>) => call<any>("voice_settings_set", { patch });
export const voiceDoctor = () => call<any>("voice_doctor");

export function onVoiceModelFinished(callback: (payload: any) => void): () => void {
  if (!inShell()) return () => undefined;
  let off: (() => void) | null = null;
  let gone = false;
  void listen<any>("voice-model-finished", (e) => callback(e.payload)).then(
    (u) => (gone ? u() : (off = u)),
    () => undefined,
  );
  return () => {
    gone = true;
    off?.();
  };
}

export function formatBytes(n: unknown): string {
  const v = typeof n === "number" ? n : Number.NaN;
  if (!Number.isFinite(v) || v <= 0) return "0 B";
  if (v < 1024) return `${v} B`;
  if (v < 1024 * 1024) return `${Math.round(v / 1024)} KB`;
  if (v < 1024 * 1024 * 1024) return `${Math.round(v / 1024 / 1024)} MB`;
  return `${(v / 1024 / 1024 / 1024).toFixed(1)} GB`;
}

export function buildMicConstraints(deviceId?: string | null): MediaStreamConstraints {
  const audio: MediaTrackConstraints = { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true };
  if (deviceId) audio.deviceId = { exact: deviceId };
  return { audio };
}

const K_ID = "ostrelai.voice.micDeviceId";
const K_LABEL = "ostrelai.voice.micDeviceLabel";
const K_MODEL = "ostrelai.voice.localModel";
const read = (k: string) => {
  try {
    return globalThis.localStorage?.getItem(k) ?? "";
  } catch {
    return "";
  }
};
const write = (k: string, v: string) => {
  try {
    if (v) globalThis.localStorage?.setItem(k, v);
    else globalThis.localStorage?.removeItem(k);
  } catch {
    /* storage refused */
  }
};
const announce = () => {
  try {
    window.dispatchEvent(new Event("ostrelai:voice-settings-changed"));
  } catch {
    /* no window */
  }
};

export const getVoiceMicDeviceId = () => read(K_ID);
export const getVoiceMicDeviceLabel = () => read(K_LABEL);
export const getLocalModelId = () => read(K_MODEL);

export function setVoiceMicDevice(id: string, label: string): void {
  write(K_ID, id);
  write(K_LABEL, label);
  void voiceSettingsSet({ micDeviceId: id }).catch((e) => console.warn("[voice] 保存麦克风失败:", e));
  announce();
}

export function setLocalModelId(id: string): void {
  write(K_MODEL, id);
  void voiceSettingsSet({ localModel: id }).catch((e) => console.warn("[voice] 保存本机模型失败:", e));
  announce();
}

export async function hydrateVoiceSettingsFromBackend(): Promise<void> {
  try {
    const s = await voiceSettingsGet();
    if (typeof s?.localModel === "string" && s.localModel) write(K_MODEL, s.localModel);
    const id = typeof s?.micDeviceId === "string" ? s.micDeviceId : "";
    if (id !== getVoiceMicDeviceId()) write(K_LABEL, "");
    write(K_ID, id);
    announce();
  } catch {
    /* the local values stay */
  }
}
