// Notification sounds for other people's messages, and the page-wide record of whether
// the webview's audio output still works (its media back end can fail for the rest of
// the run with "NotSupportedError").
import { timingLog } from "../timing/timing";
import { toBase64 } from "../lib/base64";
import { releaseMedia } from "../lib/releaseMedia";
import { writeWavHeader } from "./wav";

export const NOTIFY_SOUNDS = [
  { id: "chime", label: "清脆铃", file: "chime.mp3" },
  { id: "bell", label: "钟声", file: "bell.mp3" },
  { id: "drop", label: "水滴", file: "drop.mp3" },
  { id: "wood", label: "木鱼", file: "wood.mp3" },
  { id: "rising", label: "上扬", file: "rising.mp3" },
  { id: "triple", label: "三连音", file: "triple.mp3" },
  { id: "soft", label: "柔和", file: "soft.mp3" },
  { id: "pop", label: "气泡", file: "pop.mp3" },
  { id: "tap", label: "轻敲", file: "tap.mp3" },
  { id: "ding", label: "叮咚", file: "ding.mp3" },
] as const;
export type NotifySoundId = (typeof NOTIFY_SOUNDS)[number]["id"];
export interface NotifyConfig {
  enabled: boolean;
  sound: NotifySoundId;
}
export const NOTIFY_KEY = "pindle-notify";
export const NOTIFY_GAP_MS = 2000;
const DEFAULTS: NotifyConfig = { enabled: true, sound: "soft" };

export const isNotifySoundId = (id: unknown): id is NotifySoundId => NOTIFY_SOUNDS.some((s) => s.id === id);
const fileOf = (id: string) => (NOTIFY_SOUNDS.find((s) => s.id === id) ?? NOTIFY_SOUNDS[6]).file;
const soundOrSoft = (id: unknown): NotifySoundId => (isNotifySoundId(id) ? id : "soft");

function normalise(v: { enabled?: unknown; sound?: unknown } | null): NotifyConfig {
  return {
    enabled: typeof v?.enabled === "boolean" ? v.enabled : DEFAULTS.enabled,
    sound: isNotifySoundId(v?.sound) ? v.sound : DEFAULTS.sound,
  };
}

export function loadNotifyConfig(): NotifyConfig {
  try {
    const raw = globalThis.localStorage?.getItem(NOTIFY_KEY);
    return raw ? normalise(JSON.parse(raw)) : { ...DEFAULTS };
  } catch {
    return { ...DEFAULTS };
  }
}

export function saveNotifyConfig(settings: Partial<NotifyConfig>) {
  try {
    globalThis.localStorage?.setItem(NOTIFY_KEY, JSON.stringify(normalise(settings)));
  } catch {
    /* storage may be unavailable */
  }
}

// audio output state
export type AudioBackendStatus = "unknown" | "ok" | "broken";
export interface AudioBackendState {
  status: AudioBackendStatus;
  origin: string | null;
  errorName: string;
  changedAt: number;
}
let backend: AudioBackendState = { status: "unknown", origin: null, errorName: "", changedAt: 0 };
const backendListeners = new Set<() => void>();
export const AUDIO_TEXTS = {
  network: "语音加载失败：网络或文件问题",
  brokenRestart: "音频播放器已失效：重启应用后恢复",
  brokenTitle: "音频播放器已失效",
};

function announce() {
  for (const l of [...backendListeners]) {
    try {
      l();
    } catch {
      /* ignored */
    }
  }
}
export function subscribeAudioBackend(listener: () => void): () => void {
  backendListeners.add(listener);
  return () => backendListeners.delete(listener);
}
export const getAudioBackendSnapshot = () => backend;
export function markAudioBackendBroken(origin: string, errorName = "") {
  if (backend.status === "broken" && backend.origin === origin && backend.errorName === errorName) return;
  backend = { status: "broken", origin, errorName, changedAt: Date.now() };
  announce();
}
export function markAudioBackendOk(origin = "probe") {
  if (backend.status === "ok") return;
  backend = { status: "ok", origin, errorName: "", changedAt: Date.now() };
  announce();
}
export function audioBackendBrokenHint(origin: string | null | undefined): string {
  if (origin === "recording")
    return "录音结束后检测到播放能力已失效：语音和提示音都不会出声。请重启应用恢复（录音本身已保存）。";
  if (origin === "notify") return "提示音播放被媒体后端拒绝：语音和提示音都不会出声。请重启应用恢复。";
  if (origin === "playback") return "语音播放被媒体后端拒绝：请重启应用恢复播放能力。";
  return "语音和提示音都不会出声。请重启应用恢复。";
}
export const isAudioBackendError = (name: unknown) => name === "NotSupportedError";

// 80 ms of silence: 8-bit mono PCM at 8000 Hz, every sample 128.
function silentWav(): string {
  const samples = 640;
  const bytes = new Uint8Array(44 + samples);
  writeWavHeader(new DataView(bytes.buffer), 8000, 8, samples);
  bytes.fill(128, 44);
  return "data:audio/wav;base64," + toBase64(bytes);
}
export const PROBE_CLIP = silentWav();

type ProbeResult = "ok" | "broken" | "unknown";
let lastProbe: { at: number; result: ProbeResult } | null = null;
let probeElement: HTMLAudioElement | null = null;
export async function probeAudioBackend({
  useCache = true,
  createElement,
  timeoutMs = 1200,
  advanceMs = 250,
}: {
  useCache?: boolean;
  createElement?: () => HTMLAudioElement | null;
  timeoutMs?: number;
  advanceMs?: number;
} = {}): Promise<ProbeResult> {
  if (useCache && lastProbe && Date.now() - lastProbe.at < 3000) return lastProbe.result;
  const el = createElement ? createElement() : (probeElement ??= typeof Audio === "function" ? new Audio() : null);
  let result: ProbeResult = "unknown";
  if (el) {
    let errored = false;
    const onError = () => (errored = true);
    el.addEventListener("error", onError);
    try {
      el.muted = false;
      el.volume = 0.01;
      el.src = PROBE_CLIP;
      el.currentTime = 0;
      const started = await Promise.race([
        el.play().then(
          () => "started" as const,
          (e: { name?: string } | null) =>
            e?.name === "NotSupportedError" || (e?.name === "Error" && errored)
              ? ("broken" as const)
              : ("unknown" as const),
        ),
        new Promise<"unknown">((r) => setTimeout(() => r("unknown"), timeoutMs)),
      ]);
      if (started === "started") {
        await new Promise((r) => setTimeout(r, advanceMs));
        result = errored ? "broken" : el.currentTime > 0 ? "ok" : "unknown";
      } else result = started;
    } finally {
      el.removeEventListener("error", onError);
      try {
        releaseMedia(el);
      } catch {
        /* cleanup only */
      }
    }
  }
  lastProbe = { at: Date.now(), result };
  return result;
}

// playing
let lastStart = 0;
let playCount = 0;
let reportedFailure = false;
const urls = new Map<string, string>();
const urlMaking = new Map<string, Promise<string | null>>();
const bytesOf = new Map<string, ArrayBuffer>();
const buffers = new Map<string, AudioBuffer>();
let element: HTMLAudioElement | null = null;
let context: AudioContext | null = null;

export function resetSoundsForTests() {
  lastStart = 0;
  playCount = 0;
  reportedFailure = false;
  urls.clear();
  urlMaking.clear();
  bytesOf.clear();
  buffers.clear();
  element = null;
  context = null;
  warmed = false;
  lastProbe = null;
  backend = { status: "unknown", origin: null, errorName: "", changedAt: 0 };
}
export const notifyPlayCount = () => playCount;

const blobSupport = () =>
  typeof fetch === "function" && typeof Blob === "function" && typeof URL?.createObjectURL === "function";

async function fetchBytes(id: string): Promise<ArrayBuffer> {
  const file = fileOf(id);
  const r = await fetch("/notify/" + file);
  if (!r.ok) throw new Error(`notify sound HTTP ${r.status}: ${file}`);
  return r.arrayBuffer();
}

function objectUrl(id: string): Promise<string | null> {
  const made = urls.get(id);
  if (made) return Promise.resolve(made);
  const running = urlMaking.get(id);
  if (running) return running;
  if (!blobSupport()) return Promise.resolve(null);
  const p = fetchBytes(id)
    .then((bytes) => {
      bytesOf.set(id, bytes);
      const url = URL.createObjectURL(new Blob([bytes], { type: "audio/mpeg" }));
      urls.set(id, url);
      return url;
    })
    .finally(() => urlMaking.delete(id));
  urlMaking.set(id, p);
  return p;
}

function sharedElement(): HTMLAudioElement | null {
  if (element) return element;
  if (typeof Audio !== "function") return null;
  element = new Audio();
  element.preload = "auto";
  return element;
}

async function tryPlay(el: HTMLAudioElement, url: string): Promise<"ok" | "not-supported" | "rejected"> {
  el.volume = 1;
  el.muted = false;
  // A new address is a new load and a new media pipeline in the webview; the same sound
  // again is only rewound.
  if (el.src !== url) el.src = url;
  el.currentTime = 0;
  try {
    await el.play();
    return "ok";
  } catch (e) {
    return (e as { name?: string } | null)?.name === "NotSupportedError" ? "not-supported" : "rejected";
  }
}

async function playElement(
  id: string,
  ctx: Record<string, unknown>,
): Promise<"ok" | "backend-broken" | "unavailable" | "not-allowed"> {
  let url: string | null;
  try {
    url = await objectUrl(id);
  } catch {
    void timingLog("notify.play.mode", { mode: "webaudio", reason: "blob-build-failed" });
    return "unavailable";
  }
  if (!url) {
    void timingLog("notify.play.mode", { mode: "webaudio", reason: "blob-unavailable" });
    return "unavailable";
  }
  const el = sharedElement();
  if (!el) {
    void timingLog("notify.play.mode", { mode: "webaudio", reason: "audio-element-unavailable" });
    return "unavailable";
  }
  const first = await tryPlay(el, url);
  if (first === "ok") {
    playCount++;
    void timingLog("notify.play.mode", { mode: "blob" });
    setTimeout(() => {
      void timingLog("notify.play.after", {
        paused: el.paused,
        ended: el.ended,
        currentTime: el.currentTime,
        duration: Number.isFinite(el.duration) ? el.duration : -1,
        readyState: el.readyState,
        networkState: el.networkState,
        volume: el.volume,
        muted: el.muted,
        errorCode: el.error?.code ?? 0,
        errorMessage: el.error?.message ?? "",
        // Played from position 0: a later position means the output really ran.
        advanced: el.currentTime > 0,
        playCount,
        sound: id,
        via: String(ctx.via ?? ""),
      });
    }, 300);
    return "ok";
  }
  if (first === "rejected") {
    void timingLog("notify.play.mode", { mode: "webaudio", reason: "audio-rejected" });
    return "not-allowed";
  }
  void timingLog("notify.play.retry", { stage: "begin" });
  const bytes = bytesOf.get(id);
  if (!bytes || !blobSupport() || typeof Audio !== "function") {
    void timingLog("notify.play.retry", { stage: "skip", reason: "no-bytes-or-env" });
  } else {
    let fresh: string;
    let freshEl: HTMLAudioElement;
    try {
      fresh = URL.createObjectURL(new Blob([bytes], { type: "audio/mpeg" }));
      freshEl = new Audio();
    } catch {
      void timingLog("notify.play.retry", { stage: "skip", reason: "build-failed" });
      void timingLog("notify.play.mode", {
        mode: "failed",
        reason: "audio-rejected",
        retried: "fresh-url+fresh-element",
      });
      return "backend-broken";
    }
    if ((await tryPlay(freshEl, fresh)) === "ok") {
      element = freshEl;
      urls.set(id, fresh);
      playCount++;
      void timingLog("notify.play.retry", { stage: "end", ok: true });
      void timingLog("notify.play.mode", { mode: "blob", retried: true });
      return "ok";
    }
  }
  void timingLog("notify.play.mode", { mode: "failed", reason: "audio-rejected", retried: "fresh-url+fresh-element" });
  return "backend-broken";
}

function sharedContext(): AudioContext | null {
  if (context) return context;
  const audio = globalThis as typeof globalThis & {
    AudioContext?: typeof AudioContext;
    webkitAudioContext?: typeof AudioContext;
  };
  const Ctor = audio.AudioContext ?? audio.webkitAudioContext;
  if (!Ctor) return null;
  try {
    context = new Ctor();
  } catch {
    return null;
  }
  return context;
}

// Seconds as the context gives them, written in full (the timing line rounds numbers to a
// tenth, which would show every latency as 0); "-1" where the webview reports none.
const seconds = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(v) : "-1");

async function decoded(id: string, ctx: AudioContext, tag: string): Promise<AudioBuffer> {
  const hit = buffers.get(id);
  if (hit) {
    void timingLog(`${tag}.t5`, { cacheHit: true, bytes: 0, fetchMs: 0, decodeMs: 0, sound: id });
    return hit;
  }
  const t0 = performance.now();
  const bytes = bytesOf.get(id) ?? (await fetchBytes(id));
  const t1 = performance.now();
  const buffer = await ctx.decodeAudioData(bytes.slice(0));
  buffers.set(id, buffer);
  void timingLog(`${tag}.t5`, {
    cacheHit: false,
    bytes: bytes.byteLength,
    fetchMs: t1 - t0,
    decodeMs: performance.now() - t1,
    sound: id,
  });
  return buffer;
}

async function playContext(id: string, tag: string) {
  const reused = context !== null;
  const ctx = sharedContext();
  if (!ctx) return;
  void timingLog(`${tag}.t3`, {
    state: ctx.state,
    sampleRate: ctx.sampleRate,
    baseLatency: seconds(ctx.baseLatency),
    outputLatency: seconds(ctx.outputLatency),
    reused,
  });
  if (ctx.state === "suspended") {
    const t = performance.now();
    await ctx.resume();
    void timingLog(`${tag}.t4`, { stateBefore: "suspended", stateAfter: ctx.state, resumeMs: performance.now() - t });
  }
  const buffer = await decoded(id, ctx, tag);
  const source = ctx.createBufferSource();
  source.buffer = buffer;
  source.connect(ctx.destination);
  source.start();
  void timingLog(`${tag}.t6`, { started: true });
}

export async function playSound(id: string, context: Record<string, unknown> = {}) {
  const sound = soundOrSoft(id);
  const tag = String(context.tag ?? "notify.play");
  try {
    const r = await playElement(sound, context);
    if (r === "ok") return;
    if (r === "backend-broken") {
      console.warn(
        "[notify] 提示音播放失败：媒体后端已失效（NotSupportedError，换新 blob URL + 新元素重试仍失败），需要重启应用",
      );
      markAudioBackendBroken("notify", "NotSupportedError");
      return;
    }
    await playContext(sound, tag);
  } catch (e) {
    if (!reportedFailure) {
      reportedFailure = true;
      console.warn("[notify] 提醒音播放失败（后续不再重复提示）:", e);
    }
  }
}

export function maybePlayNotify(
  { senderId, selfId, msgAgeMs }: { senderId: string; selfId: string | null; msgAgeMs: number },
  now = Date.now(),
): boolean {
  const t0 = now;
  void timingLog("notify.play.t0", { ageMs: msgAgeMs, senderIsSelf: Boolean(selfId) && senderId === selfId });
  const cfg = loadNotifyConfig();
  void timingLog("notify.play.t1", { dt: Date.now() - t0, enabled: cfg.enabled, sound: cfg.sound });
  if (!cfg.enabled) return false;
  const self = Boolean(senderId) && Boolean(selfId) && senderId === selfId;
  const throttled = lastStart > 0 && now - lastStart < NOTIFY_GAP_MS;
  const play = !self && !throttled;
  void timingLog("notify.play.t2", {
    dt: Date.now() - t0,
    play,
    reason: self ? "self" : throttled ? "throttle" : "play",
    gapMs: lastStart ? now - lastStart : -1,
  });
  if (!play) return false;
  lastStart = now;
  void playSound(cfg.sound, { t0, tag: "notify.play", via: "message" });
  return true;
}

export function previewSound(id: string) {
  void timingLog("notify.preview.t0", { sound: id });
  return playSound(soundOrSoft(id), { tag: "notify.preview", via: "preview" });
}

let warmed = false;
// Readies the sounds' bytes only. The audio element plays them; the audio context is the
// fallback and starts when first needed: a running one keeps the webview's audio output
// and its decoders (about 40 MiB) for the whole session.
export function warmUpNotifySound() {
  if (warmed) return;
  warmed = true;
  for (const s of NOTIFY_SOUNDS) void objectUrl(s.id).catch(() => undefined);
  void timingLog("notify.warmup", { sounds: NOTIFY_SOUNDS.length, context: "on-demand" });
}
