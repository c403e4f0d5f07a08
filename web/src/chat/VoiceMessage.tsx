// One voice link of a message as a small player. The address is played directly first;
// a refusal falls back to the bytes fetched natively and played from memory with a type
// sniffed from the bytes; one back-end error is retried; a failure says whether the
// network or the media back end is at fault. One voice note plays at a time.
import { useEffect, useRef, useState } from "react";
import { nativeFetch } from "../shell/fetch";
import { timingLog } from "../timing/timing";
import { releaseMedia } from "../lib/releaseMedia";
import { AUDIO_TEXTS, markAudioBackendBroken, probeAudioBackend } from "./sounds";
import { formatVoiceDuration } from "./voice";
import "./voice.css";
import { Button } from "../widgets/Button";

export function sniffAudioMime(bytes: Uint8Array | null | undefined): string {
  const b = bytes ?? new Uint8Array();
  const ascii = (from: number, to: number) => String.fromCharCode(...b.subarray(from, to));
  if (b.length >= 4 && b[0] === 0x1a && b[1] === 0x45 && b[2] === 0xdf && b[3] === 0xa3) return "audio/webm";
  if (b.length >= 4 && ascii(0, 4) === "OggS") return "audio/ogg";
  if (b.length >= 12 && ascii(0, 4) === "RIFF" && ascii(8, 12) === "WAVE") return "audio/wav";
  if (b.length >= 8 && ascii(4, 8) === "ftyp") return "audio/mp4";
  return "audio/webm";
}

let holder: (() => void) | null = null;
export function claimPlayback(stop: () => void) {
  if (holder && holder !== stop) holder();
  holder = stop;
}
export function releasePlayback(stop: () => void) {
  if (holder === stop) holder = null;
}

type Phase = "direct" | "fetching" | "blob" | "failed" | "disposed";
type Failure = null | "backend" | "network";

// A clip's playback before anything was tried: at first and again for each new source.
const freshPlayback = () => ({
  phase: "direct" as Phase,
  preloadFailed: false,
  healed: false,
  clicked: false,
  autoPlay: false,
  bytes: null as Uint8Array | null,
  mime: "",
  blobUrl: null as string | null,
  clickAt: 0,
});

export function VoiceMessage({ src, index, total }: { src: string; index: number; total: number }) {
  const audio = useRef<HTMLAudioElement | null>(null);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(0);
  const [position, setPosition] = useState(0);
  const [failure, setFailure] = useState<Failure>(null);
  const s = useRef(freshPlayback());
  const stopRef = useRef<() => void>(() => undefined);

  const unload = () => {
    if (audio.current) releaseMedia(audio.current);
  };
  const stop = () => {
    audio.current?.pause();
    setPlaying(false);
  };
  stopRef.current = stop;
  const stopFn = useRef(() => stopRef.current());

  const fail = async (errorName: string, why: string) => {
    if (s.current.phase === "disposed") return;
    s.current.phase = "failed";
    void timingLog("voice.fail", { why, errorName });
    const probe = await probeAudioBackend();
    if (probe === "broken") {
      setFailure("backend");
      markAudioBackendBroken("playback", errorName || "NotSupportedError");
    } else setFailure("network");
    setPlaying(false);
    releasePlayback(stopFn.current);
  };

  const playFrom = async (url: string) => {
    const el = audio.current;
    if (!el || s.current.phase === "disposed") return;
    el.src = url;
    el.load();
    try {
      await el.play();
      setPlaying(true);
      void timingLog("voice.t5", { sinceClickMs: Date.now() - s.current.clickAt });
    } catch (e) {
      const name = (e as { name?: string } | null)?.name;
      if (name === "NotAllowedError") return;
      if (name === "NotSupportedError") return void heal(name);
      await fail(name ?? "Error", "兜底产物仍无法播放");
    }
  };

  const fallback = async () => {
    if (s.current.phase !== "direct") return;
    s.current.phase = "fetching";
    void timingLog("voice.t3", { stage: "begin" });
    try {
      const r = await nativeFetch(src);
      if (!r.ok) throw new Error("HTTP " + r.status);
      const bytes = new Uint8Array(await r.arrayBuffer());
      if (!bytes.length) throw new Error("响应体为空");
      void timingLog("voice.t3", { stage: "end", bytes: bytes.length });
      const mime = sniffAudioMime(bytes);
      if ((s.current.phase as Phase) === "disposed") return;
      s.current.bytes = bytes;
      s.current.mime = mime;
      if (s.current.blobUrl) URL.revokeObjectURL(s.current.blobUrl);
      const url = URL.createObjectURL(new Blob([bytes], { type: mime }));
      if ((s.current.phase as Phase) === "disposed") {
        URL.revokeObjectURL(url);
        return;
      }
      s.current.blobUrl = url;
      s.current.phase = "blob";
      s.current.autoPlay = true;
      await playFrom(url);
    } catch (e) {
      console.warn("[voice] 取字节或重建 Blob 失败:", e);
      await fail("", "取字节或重建 Blob 失败");
    }
  };

  const heal = async (errorName: string) => {
    if (errorName !== "NotSupportedError" || s.current.healed) return fail(errorName, "heal-refused");
    s.current.healed = true;
    void timingLog("voice.retry", { phase: s.current.phase });
    if (s.current.phase === "blob" && s.current.bytes) {
      if (s.current.blobUrl) URL.revokeObjectURL(s.current.blobUrl);
      const url = URL.createObjectURL(new Blob([s.current.bytes.slice()], { type: s.current.mime }));
      s.current.blobUrl = url;
      return playFrom(url);
    }
    if (s.current.phase === "direct") {
      s.current.preloadFailed = false;
      return fallback();
    }
    return fail(errorName, "heal-impossible");
  };

  const onClick = async () => {
    if (failure) return;
    const el = audio.current;
    if (!el) return;
    if (playing) {
      el.pause();
      setPlaying(false);
      releasePlayback(stopFn.current);
      unload();
      return;
    }
    s.current.clickAt = Date.now();
    s.current.clicked = true;
    void timingLog("voice.t0", { index, total });
    claimPlayback(stopFn.current);
    if (s.current.phase === "direct" && s.current.preloadFailed) return fallback();
    const current = s.current.phase === "blob" ? s.current.blobUrl! : src;
    if (!el.getAttribute("src")) el.src = current;
    const stall = setTimeout(() => void timingLog("voice.play.stall", {}), 6000);
    try {
      await el.play();
      setPlaying(true);
    } catch (e) {
      setPlaying(false);
      releasePlayback(stopFn.current);
      if (s.current.phase === "direct") await fallback();
      else if (s.current.phase === "blob") await heal((e as { name?: string } | null)?.name ?? "");
    } finally {
      clearTimeout(stall);
    }
  };

  useEffect(() => {
    s.current = freshPlayback();
    setPlaying(false);
    setDuration(0);
    setPosition(0);
    setFailure(null);
    const stopper = stopFn.current;
    return () => {
      s.current.phase = "disposed";
      unload();
      if (s.current.blobUrl) URL.revokeObjectURL(s.current.blobUrl);
      releasePlayback(stopper);
    };
  }, [src]);

  const onError = () => {
    const el = audio.current;
    if (!el?.getAttribute("src")) return;
    if (s.current.phase === "direct") {
      if (s.current.clicked) void fallback();
      else s.current.preloadFailed = true;
    } else if (s.current.phase === "blob") void heal("MediaError");
  };

  const seek = (e: React.MouseEvent<HTMLButtonElement>) => {
    const el = audio.current;
    if (!el || !duration) return;
    const rect = e.currentTarget.getBoundingClientRect();
    const f = Math.max(0, Math.min(1, (e.clientX - rect.left) / (rect.width || 1)));
    el.currentTime = (duration * f) / 1000;
    setPosition(duration * f);
  };

  const label =
    failure === "backend" ? "播放器失效" : failure === "network" ? "语音加载失败" : `语音 ${index}/${total}`;
  const title =
    failure === "backend"
      ? AUDIO_TEXTS.brokenRestart
      : failure === "network"
        ? AUDIO_TEXTS.network
        : `语音 ${index}/${total}`;
  const known = duration > 0 && !failure;
  return (
    <div className={`voice-message${failure ? " failed" : ""}`} title={title} data-testid="voice-message">
      <Button
        kind="plain"
        className="voice-play"
        type="button"
        onClick={() => void onClick()}
        title={failure ? title : playing ? "暂停" : "播放"}
        aria-label={failure ? title : playing ? "暂停" : "播放"}
      >
        {failure ? "⚠" : playing ? "❚❚" : "▶"}
      </Button>
      <div className="voice-body">
        <div className="voice-label">{label}</div>
        {/* A place to click on the way through; the play button is the one the keys reach. */}
        <Button kind="plain" className="voice-bar as-box" tabIndex={-1} aria-hidden onClick={seek}>
          <div className="voice-fill" style={{ width: `${known ? Math.min(100, (position / duration) * 100) : 0}%` }} />
        </Button>
        <div className="voice-time">
          {known ? `${formatVoiceDuration(position)} / ${formatVoiceDuration(duration)}` : "--:--"}
        </div>
      </div>
      <audio
        ref={audio}
        preload="none"
        onLoadedMetadata={(e) =>
          setDuration(Number.isFinite(e.currentTarget.duration) ? e.currentTarget.duration * 1000 : 0)
        }
        onTimeUpdate={(e) => setPosition(e.currentTarget.currentTime * 1000)}
        onPause={() => {
          setPlaying(false);
          releasePlayback(stopFn.current);
        }}
        onEnded={() => {
          setPlaying(false);
          setPosition(0);
          releasePlayback(stopFn.current);
          unload();
        }}
        onError={onError}
      />
    </div>
  );
}
