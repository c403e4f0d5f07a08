// Voice notes of the composer: the recorder (a compressed recorder, or raw PCM written as
// WAV where there is none), transcription through the native speech service, clean-up of
// recognised text, its insertion into the editor, the voice command wrappers and the
// small local store of voice settings.
import { type Invoke, inShell, invoke, listen } from "../shell/shell";
import type { TranscriptionResult } from "../shell/command-results";
import { placeCaretAfter } from "./editorDom";
import { writeWavHeader } from "./wav";

// What a finished model download reports; the status is the download's own record.
export interface VoiceModelFinished {
  id: string;
  ok: boolean;
  error: string | null;
  status?: unknown;
}

// The recording and audio constructors, any of which a web view may lack.
const audioGlobals = globalThis as typeof globalThis & {
  MediaRecorder?: typeof MediaRecorder;
  AudioContext?: typeof AudioContext;
  webkitAudioContext?: typeof AudioContext;
};

export type VoiceErrorCode = "unsupported" | "busy" | "aborted" | "overflow";
export class VoiceRecorderError extends Error {
  constructor(
    message: string,
    public code: VoiceErrorCode,
  ) {
    super(message);
    this.name = "VoiceRecorderError";
  }
}
export interface RecordingResult {
  blob: Blob;
  mime: string;
  ext: string;
  durationMs: number;
}

export const COMPOSER_NOTE_MAX_MS = 120_000;
export const COMPRESSED_MAX_BYTES = 50 * 1024 * 1024;
export const PCM_MAX_MS = 300_000;
export const DEFAULT_LOCAL_MODEL = "sensevoice-small-int8";
const FORMATS: [string, string][] = [
  ["audio/webm;codecs=opus", "webm"],
  ["audio/webm", "webm"],
  ["audio/ogg;codecs=opus", "ogg"],
  ["audio/ogg", "ogg"],
  ["audio/mp4", "m4a"],
];

export function pickAudioMime(
  isSupported: (t: string) => boolean = (t) => audioGlobals.MediaRecorder?.isTypeSupported?.(t) === true,
): { mime: string; ext: string } | null {
  for (const [mime, ext] of FORMATS) if (isSupported(mime)) return { mime, ext };
  return null;
}

export function buildMicConstraints(deviceId?: string | null): MediaStreamConstraints {
  const audio: MediaTrackConstraints = {
    channelCount: 1,
    echoCancellation: true,
    noiseSuppression: true,
    autoGainControl: true,
  };
  if (deviceId) audio.deviceId = { exact: deviceId };
  return { audio };
}

export async function openStream(deviceId?: string | null): Promise<MediaStream> {
  const md = globalThis.navigator?.mediaDevices;
  if (!md?.getUserMedia)
    throw new VoiceRecorderError("当前环境不支持录音（navigator.mediaDevices 不可用）", "unsupported");
  try {
    return await md.getUserMedia(buildMicConstraints(deviceId));
  } catch (e) {
    const name = (e as { name?: string } | null)?.name;
    if (deviceId && ["OverconstrainedError", "NotFoundError", "NotReadableError"].includes(name ?? ""))
      return md.getUserMedia(buildMicConstraints(null));
    throw e;
  }
}

// Input level: three times the root mean square of the samples, capped at 1.
export function levelFromSamples(bytes: Uint8Array): number {
  if (bytes.length === 0) return 0;
  let sum = 0;
  for (const b of bytes) {
    const v = (b - 128) / 128;
    sum += v * v;
  }
  return Math.min(1, 3 * Math.sqrt(sum / bytes.length));
}

export function encodeWav(chunks: Float32Array[], sampleRate: number): Blob {
  const samples = chunks.reduce((n, c) => n + c.length, 0);
  const buffer = new ArrayBuffer(44 + samples * 2);
  const v = new DataView(buffer);
  writeWavHeader(v, sampleRate, 16, samples * 2);
  let o = 44;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i++) {
      const s = Math.max(-1, Math.min(1, chunk[i]));
      v.setInt16(o, s < 0 ? s * 32768 : s * 32767, true);
      o += 2;
    }
  }
  return new Blob([buffer], { type: "audio/wav" });
}

export function formatVoiceDuration(ms: number): string {
  const total = Math.round(Math.max(0, Number(ms) || 0) / 1000);
  return `${String(Math.floor(total / 60)).padStart(2, "0")}:${String(total % 60).padStart(2, "0")}`;
}

const live = new Set<VoiceRecorder>();
let safetyNet = false;
function installSafetyNet() {
  if (safetyNet || typeof window === "undefined") return;
  safetyNet = true;
  const cancelAll = () => [...live].forEach((r) => r.cancel("page-hidden"));
  window.addEventListener("pagehide", cancelAll);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") cancelAll();
  });
}

export interface StartOptions {
  deviceId?: string | null;
  onLevel?: (level: number) => void;
  onEnded?: () => void;
  onError?: (e: VoiceRecorderError) => void;
}

export class VoiceRecorder {
  private phase: "idle" | "starting" | "recording" | "closed" = "idle";
  private aborted = false;
  private cleaned = false;
  private stream: MediaStream | null = null;
  private recorder: MediaRecorder | null = null;
  private chunks: Blob[] = [];
  private bytes = 0;
  private format: { mime: string; ext: string } | null = null;
  private pcm: {
    ctx: AudioContext;
    source: MediaStreamAudioSourceNode;
    proc: ScriptProcessorNode;
    gain: GainNode;
  } | null = null;
  private samples: Float32Array[] = [];
  private sampleBytes = 0;
  private rate = 16000;
  private startedAt = 0;
  private meter: { ctx: AudioContext; timer: ReturnType<typeof setInterval> } | null = null;
  private options: StartOptions = {};
  private errorReported = false;

  get active() {
    return this.phase === "starting" || this.phase === "recording";
  }
  get elapsedMs() {
    return this.startedAt ? Date.now() - this.startedAt : 0;
  }

  async start(options: StartOptions = {}) {
    if (this.phase !== "idle") throw new VoiceRecorderError("录音已在进行中", "busy");
    this.options = options;
    this.phase = "starting";
    const stream = await openStream(options.deviceId);
    this.stream = stream;
    if (this.aborted) {
      this.cleanup();
      throw new VoiceRecorderError("录音已取消", "aborted");
    }
    this.phase = "recording";
    this.startedAt = Date.now();
    installSafetyNet();
    live.add(this);
    const track = stream.getAudioTracks()[0];
    track?.addEventListener("ended", this.onTrackEnded);
    if (options.onLevel) this.startMeter(stream, options.onLevel);
    const format = typeof audioGlobals.MediaRecorder === "function" ? pickAudioMime() : null;
    if (format) {
      try {
        const rec = new MediaRecorder(stream, { mimeType: format.mime });
        this.format = format;
        this.recorder = rec;
        rec.ondataavailable = (e) => {
          if (!e.data || !e.data.size || this.aborted) return;
          this.chunks.push(e.data);
          this.bytes += e.data.size;
          if (this.bytes > COMPRESSED_MAX_BYTES) this.fail(new VoiceRecorderError("录音超过上限（50MB）", "overflow"));
        };
        rec.onerror = () => this.fail(new VoiceRecorderError("录音设备出错", "unsupported"));
        rec.start(250);
        return;
      } catch {
        this.recorder = null;
        this.format = null;
      }
    }
    this.startPcm(stream);
  }

  private startPcm(stream: MediaStream) {
    const Ctor = audioGlobals.AudioContext ?? audioGlobals.webkitAudioContext;
    if (!Ctor) {
      this.cleanup();
      throw new VoiceRecorderError("当前环境不支持录音（AudioContext 不可用）", "unsupported");
    }
    const ctx: AudioContext = new Ctor({ sampleRate: 16000 });
    this.rate = ctx.sampleRate;
    const source = ctx.createMediaStreamSource(stream);
    const proc = ctx.createScriptProcessor(4096, 1, 1);
    const gain = ctx.createGain();
    gain.gain.value = 0;
    proc.onaudioprocess = (e) => {
      if (this.aborted) return;
      const copy = new Float32Array(e.inputBuffer.getChannelData(0));
      this.samples.push(copy);
      this.sampleBytes += copy.length * 4;
      if (this.sampleBytes > COMPRESSED_MAX_BYTES || this.elapsedMs > PCM_MAX_MS)
        this.fail(new VoiceRecorderError("录音超过上限（5 分钟 / 50MB）", "overflow"));
    };
    source.connect(proc);
    proc.connect(gain);
    gain.connect(ctx.destination);
    this.pcm = { ctx, source, proc, gain };
  }

  private startMeter(stream: MediaStream, onLevel: (l: number) => void) {
    const Ctor = audioGlobals.AudioContext ?? audioGlobals.webkitAudioContext;
    if (!Ctor) return;
    try {
      const ctx: AudioContext = new Ctor();
      const analyser = ctx.createAnalyser();
      analyser.fftSize = 512;
      ctx.createMediaStreamSource(stream).connect(analyser);
      const data = new Uint8Array(analyser.fftSize);
      let last = -1;
      let silent = 0;
      const timer = setInterval(() => {
        analyser.getByteTimeDomainData(data);
        const level = levelFromSamples(data);
        if (Math.abs(level - last) >= 0.02) {
          last = level;
          try {
            onLevel(level);
          } catch (e) {
            console.warn("[voice] onLevel 出错:", e);
          }
        }
        silent = level === 0 ? silent + 1 : 0;
        if (silent >= 50) {
          silent = 0;
          if (stream.getAudioTracks()[0]?.readyState === "ended") this.onTrackEnded();
        }
      }, 100);
      this.meter = { ctx, timer };
    } catch {
      /* no meter */
    }
  }

  private onTrackEnded = () => {
    if (this.cleaned) return;
    this.cleanup();
    try {
      this.options.onEnded?.();
    } catch (e) {
      console.warn("[voice] onEnded 出错:", e);
    }
  };

  private fail(e: VoiceRecorderError) {
    this.aborted = true;
    try {
      if (this.recorder && this.recorder.state !== "inactive") this.recorder.stop();
    } catch {
      /* already stopped */
    }
    this.cleanup();
    if (this.errorReported) return;
    this.errorReported = true;
    try {
      this.options.onError?.(e);
    } catch (err) {
      console.warn("[voice] onError 出错:", err);
    }
  }

  async stop(): Promise<RecordingResult | null> {
    if (this.phase === "starting") {
      this.cancel("stop-while-starting");
      return null;
    }
    if (!this.stream || this.aborted) {
      this.cleanup();
      return null;
    }
    try {
      if (this.recorder && this.format) {
        const rec = this.recorder;
        const format = this.format;
        await new Promise<void>((done) => {
          rec.onstop = () => done();
          if (rec.state === "inactive") done();
          else rec.stop();
        });
        return {
          blob: new Blob(this.chunks, { type: format.mime }),
          mime: format.mime,
          ext: format.ext,
          durationMs: this.elapsedMs,
        };
      }
      const blob = encodeWav(this.samples, this.rate);
      const computed = Math.round((this.sampleBytes / 4 / this.rate) * 1000);
      return { blob, mime: "audio/wav", ext: "wav", durationMs: computed || this.elapsedMs };
    } finally {
      this.cleanup();
    }
  }

  cancel(_reason = "cancel") {
    this.aborted = true;
    try {
      if (this.recorder && this.recorder.state !== "inactive") {
        this.recorder.ondataavailable = null;
        this.recorder.stop();
      }
    } catch {
      /* already stopped */
    }
    this.chunks = [];
    this.samples = [];
    if (this.phase !== "starting") this.cleanup();
  }

  private cleanup() {
    if (this.cleaned) return;
    this.cleaned = true;
    this.phase = "closed";
    if (this.meter) {
      clearInterval(this.meter.timer);
      void this.meter.ctx.close().catch(() => undefined);
      this.meter = null;
    }
    this.stream?.getAudioTracks()[0]?.removeEventListener("ended", this.onTrackEnded);
    if (this.pcm) {
      this.pcm.proc.onaudioprocess = null;
      try {
        this.pcm.source.disconnect();
        this.pcm.proc.disconnect();
        this.pcm.gain.disconnect();
      } catch {
        /* already detached */
      }
      void this.pcm.ctx.close().catch(() => undefined);
      this.pcm = null;
    }
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    this.recorder = null;
    live.delete(this);
  }
}

// transcription
export type { TranscriptionResult };

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 32768) binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(binary);
}

export async function transcribeVoiceFile(
  file: Blob,
  { durationMs, onError }: { label?: string; durationMs?: number; onError?: (e: unknown) => void } = {},
): Promise<TranscriptionResult | null> {
  if (typeof durationMs === "number" && durationMs > COMPOSER_NOTE_MAX_MS) return null;
  try {
    const audioBase64 = bytesToBase64(new Uint8Array(await file.arrayBuffer()));
    const r = await asrTranscribe({ path: null, audioBase64, engine: null });
    const text = String(r?.text ?? "").trim();
    return text ? { ...r, text } : null;
  } catch (e) {
    onError?.(e);
    return null;
  }
}

const RANK: Record<string, number> = { "。": 4, "？": 3, "！": 2, "，": 1 };
const ASCII: Record<string, string> = { ",": "，", ".": "。", "?": "？", "!": "！" };
const FILLERS = new Set(["嗯", "呃", "额", "啊"]);

export function cleanAsrText(text: string): string {
  const out: string[] = [];
  for (const raw of String(text ?? "")) {
    const ch = ASCII[raw] ?? raw;
    if (FILLERS.has(ch)) {
      if (out.length && !(out[out.length - 1] in RANK)) out.push("，");
      continue;
    }
    if (ch in RANK && out.length && out[out.length - 1] in RANK) {
      if (RANK[ch] > RANK[out[out.length - 1]]) out[out.length - 1] = ch;
      continue;
    }
    out.push(ch);
  }
  let s = out.join("");
  s = s.replace(/^[\s，。？！]+/, "").trim();
  // A run of punctuation left behind by trimming collapses once more.
  s = s.replace(/[，。？！]{2,}/g, (run) => [...run].reduce((a, b) => (RANK[b] > RANK[a] ? b : a)));
  if (!s) return "";
  if (!(s[s.length - 1] in RANK)) s += "。";
  return s;
}

export interface InsertedText {
  node: Text;
  payload: string;
}

export function insertTranscribedText(editor: HTMLElement, range: Range | null, text: string): InsertedText {
  const doc = editor.ownerDocument;
  let r: Range;
  if (range && editor.contains(range.startContainer)) r = range.cloneRange();
  else {
    r = doc.createRange();
    r.selectNodeContents(editor);
    r.collapse(false);
  }
  const before = doc.createRange();
  before.selectNodeContents(editor);
  before.setEnd(r.startContainer, r.startOffset);
  const after = doc.createRange();
  after.selectNodeContents(editor);
  after.setStart(r.endContainer, r.endOffset);
  const b = before.toString();
  const a = after.toString();
  let payload = text;
  if (a === "" && b !== "" && !b.endsWith("\n")) payload = "\n" + payload;
  if (b === "" && a !== "" && !a.startsWith("\n")) payload = payload + "\n";
  const node = doc.createTextNode(payload);
  r.deleteContents();
  r.insertNode(node);
  const sel = doc.defaultView?.getSelection();
  if (sel) placeCaretAfter(sel, node);
  editor.dispatchEvent(new Event("input", { bubbles: true }));
  return { node, payload };
}

export function removeInsertedText(editor: HTMLElement, record: InsertedText): boolean {
  const { node, payload } = record;
  if (!node.isConnected || !editor.contains(node)) return false;
  const at = node.data.indexOf(payload);
  if (at < 0) return false;
  node.data = node.data.slice(0, at) + node.data.slice(at + payload.length);
  if (!node.data) node.remove();
  editor.dispatchEvent(new Event("input", { bubbles: true }));
  return true;
}

// voice command wrappers
export const NO_SHELL_TEXT = "当前环境没有桌面后端：浏览器预览不支持本机语音识别";
function requireShell() {
  if (!inShell()) throw new Error(NO_SHELL_TEXT);
}
const call: Invoke = (cmd, ...args) => {
  requireShell();
  return invoke(cmd, ...args);
};
export const listVoiceModels = () => call("list_voice_models");
export const voiceModelStatus = (id: string) => call("voice_model_status", { id });
export const downloadVoiceModel = (id: string) => call("download_voice_model", { id });
export const deleteVoiceModel = (id: string) => call("delete_voice_model", { id });
export const asrTranscribe = ({
  path = null,
  audioBase64 = null,
  engine = null,
}: {
  path?: string | null;
  audioBase64?: string | null;
  engine?: string | null;
}) => call("asr_transcribe", { path, audioBase64, engine, mode: null });
export const voiceSettingsGet = () => call("voice_settings_get");
export const voiceSettingsSet = (patch: Record<string, unknown>) => call("voice_settings_set", { patch });
export const voiceDoctor = () => call("voice_doctor");

export async function onVoiceModelFinished(
  callback: (payload: VoiceModelFinished | null) => void,
): Promise<() => void> {
  if (!inShell()) return () => undefined;
  return listen<VoiceModelFinished | null>("voice-model-finished", (e) => callback(e.payload));
}

export function formatBytes(n: unknown): string {
  const v = typeof n === "number" && Number.isFinite(n) ? n : 0;
  if (v <= 0) return "0 B";
  if (v < 1024) return `${v} B`;
  if (v < 1024 * 1024) return `${Math.round(v / 1024)} KB`;
  if (v < 1024 ** 3) return `${Math.round(v / 1024 / 1024)} MB`;
  return `${(v / 1024 ** 3).toFixed(1)} GB`;
}

// voice settings
const KEYS = {
  mic: "ostrelai.voice.micDeviceId",
  label: "ostrelai.voice.micDeviceLabel",
  model: "ostrelai.voice.localModel",
};
const memory = new Map<string, string>();
function read(key: string): string | null {
  try {
    const v = globalThis.localStorage?.getItem(key);
    if (v !== null && v !== undefined) return v;
  } catch {
    /* the memory copy answers */
  }
  return memory.has(key) ? memory.get(key)! : null;
}
function write(key: string, value: string) {
  memory.set(key, value);
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    /* kept in memory */
  }
}
const announceSettings = () => {
  if (typeof window !== "undefined") window.dispatchEvent(new Event("ostrelai:voice-settings-changed"));
};
export const getVoiceMicDeviceId = () => read(KEYS.mic) ?? "";
export const getVoiceMicDeviceLabel = () => read(KEYS.label) ?? "";
export const getLocalModelId = () => read(KEYS.model) || DEFAULT_LOCAL_MODEL;
export function setVoiceMicDevice(id: string, label: string) {
  write(KEYS.mic, id ?? "");
  write(KEYS.label, label ?? "");
  void Promise.resolve()
    .then(() => voiceSettingsSet({ micDeviceId: id ?? "" }))
    .catch((e) => console.warn("[voice] 保存麦克风设置失败:", e));
  announceSettings();
}
export function setLocalModelId(id: string) {
  write(KEYS.model, id);
  void Promise.resolve()
    .then(() => voiceSettingsSet({ localModel: id }))
    .catch((e) => console.warn("[voice] 保存识别模型设置失败:", e));
  announceSettings();
}
export async function hydrateVoiceSettingsFromBackend() {
  try {
    const got = await voiceSettingsGet();
    const s = got && typeof got === "object" ? (got as { localModel?: unknown; micDeviceId?: unknown }) : null;
    if (typeof s?.localModel === "string" && s.localModel) write(KEYS.model, s.localModel);
    const mic = typeof s?.micDeviceId === "string" ? s.micDeviceId : "";
    if (mic !== getVoiceMicDeviceId()) write(KEYS.label, "");
    write(KEYS.mic, mic);
    announceSettings();
  } catch {
    /* the local copy stays */
  }
}
