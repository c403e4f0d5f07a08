// Voice notes: durations, transcription and the model check. (Only the names the
// composer needs.)
import { invoke, inShell } from "../bridge/shell";

export interface RecordingResult {
  blob: Blob;
  mime: string;
  ext: string;
  durationMs: number;
}

export function formatVoiceDuration(ms: number): string {
  const total = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `${String(m).padStart(2, "0")}:${String(s).padStart(2, "0")}`;
}

function requireShell() {
  if (!inShell()) throw new Error("当前环境没有桌面后端，浏览器预览不支持本机语音识别");
}

export async function voiceModelStatus(id: string): Promise<{ state?: string; sizeLabel?: string }> {
  requireShell();
  return invoke("voice_model_status", { id });
}

export const cleanAsrText = (text: string) => String(text ?? "").replace(/<\|[^|]*\|>/g, "").replace(/\s+/g, " ").trim();

async function toBase64(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let raw = "";
  for (let i = 0; i < bytes.length; i += 32768) raw += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(raw);
}

export async function transcribeVoiceFile(file: Blob, opts: { label?: string; durationMs?: number; onError?: (e: unknown) => void } = {}) {
  try {
    requireShell();
    const answer = await invoke<{ text?: string }>("asr_transcribe", { path: null, audioBase64: await toBase64(file), engine: null, mode: null });
    return { text: cleanAsrText(answer?.text ?? "") };
  } catch (e) {
    opts.onError?.(e);
    return null;
  }
}
