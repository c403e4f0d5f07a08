// The composer's handle on the recorder: start, stop, cancel, the elapsed time (capped at
// two minutes, when the recording stops by itself) and the level meter.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "../widgets/toast";
import { errorText } from "../lib/errorText";
import { markAudioBackendBroken, markAudioBackendOk, probeAudioBackend } from "./sounds";
import { COMPOSER_NOTE_MAX_MS, getVoiceMicDeviceId, VoiceRecorder, type RecordingResult } from "./voice";

// A recording can leave the webview's media back end broken; check it soon after.
function scheduleBackendCheck() {
  setTimeout(() => {
    void probeAudioBackend({ useCache: false }).then((r) => {
      if (r === "broken") markAudioBackendBroken("recording", "NotSupportedError");
      else if (r === "ok") markAudioBackendOk("recording");
    });
  }, 250);
}

export function useVoiceRecorder({ onCapture }: { onCapture: (r: RecordingResult) => void }) {
  const [recording, setRecording] = useState(false);
  const [elapsedMs, setElapsedMs] = useState(0);
  const [level, setLevel] = useState(0);
  const recorder = useRef<VoiceRecorder | null>(null);
  const stopping = useRef(false);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const capture = useRef(onCapture);
  capture.current = onCapture;

  const clearTimer = () => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
  };

  const stopWith = useCallback(async (automatic: boolean) => {
    const r = recorder.current;
    if (!r || stopping.current) return;
    stopping.current = true;
    clearTimer();
    try {
      const result = await r.stop();
      if (result && result.blob.size > 0) capture.current(result);
      else toast("没录到声音，请检查麦克风", "error");
      if (automatic) toast("已达 2 分钟上限，已自动停止", "info");
    } catch (e) {
      toast("录音失败：" + errorText(e, "未知错误"), "error");
    } finally {
      recorder.current = null;
      stopping.current = false;
      setRecording(false);
      setLevel(0);
      scheduleBackendCheck();
    }
  }, []);

  const start = useCallback(async () => {
    if (recorder.current || stopping.current) return;
    const r = new VoiceRecorder();
    recorder.current = r;
    try {
      await r.start({
        deviceId: getVoiceMicDeviceId() || null,
        onLevel: setLevel,
        onEnded: () => {
          toast("麦克风已断开，录音已停止", "error");
          clearTimer();
          recorder.current = null;
          setRecording(false);
        },
        onError: (e) => {
          toast("录音已中止：" + errorText(e, "未知错误"), "error");
          clearTimer();
          recorder.current = null;
          setRecording(false);
        },
      });
    } catch (e) {
      recorder.current = null;
      const err = e as { code?: string; name?: string } | null;
      if (err?.code === "aborted") return;
      if (err?.name === "NotAllowedError" || err?.name === "SecurityError")
        toast("麦克风权限被拒绝，请在系统设置里允许后重试", "error");
      else toast("无法开始录音：" + errorText(e, "未知错误"), "error");
      return;
    }
    setRecording(true);
    setElapsedMs(0);
    timer.current = setInterval(() => {
      const ms = Math.min(r.elapsedMs, COMPOSER_NOTE_MAX_MS);
      setElapsedMs(ms);
      if (ms >= COMPOSER_NOTE_MAX_MS) void stopWith(true);
    }, 200);
  }, [stopWith]);

  const stop = useCallback(() => stopWith(false), [stopWith]);

  const cancel = useCallback(() => {
    clearTimer();
    recorder.current?.cancel("user");
    recorder.current = null;
    setRecording(false);
    setLevel(0);
    scheduleBackendCheck();
  }, []);

  const toggle = useCallback(() => (recorder.current ? stop() : start()), [start, stop]);

  useEffect(
    () => () => {
      clearTimer();
      recorder.current?.cancel("unmount");
    },
    [],
  );

  return { recording, elapsedMs, level, start, stop, cancel, toggle };
}
