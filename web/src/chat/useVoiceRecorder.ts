// A recorder for the composer's voice button. (Only what the composer needs.)
import { useRef, useState } from "react";
import type { RecordingResult } from "./voice";

export function useVoiceRecorder({ onCapture }: { onCapture(result: RecordingResult): void }) {
  const [recording, setRecording] = useState(false);
  const [elapsedMs, setElapsed] = useState(0);
  const ref = useRef<{ rec: MediaRecorder; stream: MediaStream; chunks: Blob[]; started: number; timer: ReturnType<typeof setInterval>; keep: boolean } | null>(null);
  const finish = () => {
    const r = ref.current;
    if (!r) return;
    clearInterval(r.timer);
    r.stream.getTracks().forEach((t) => t.stop());
    ref.current = null;
    setRecording(false);
  };
  const start = async () => {
    if (ref.current) return;
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const rec = new MediaRecorder(stream);
    const state = { rec, stream, chunks: [] as Blob[], started: Date.now(), timer: setInterval(() => setElapsed(Date.now() - state.started), 200), keep: true };
    rec.ondataavailable = (e) => e.data.size && state.chunks.push(e.data);
    rec.onstop = () => {
      const durationMs = Date.now() - state.started;
      if (state.keep) onCapture({ blob: new Blob(state.chunks, { type: rec.mimeType }), mime: rec.mimeType || "audio/webm", ext: "", durationMs });
    };
    ref.current = state;
    setElapsed(0);
    setRecording(true);
    rec.start();
  };
  const stop = () => {
    ref.current?.rec.stop();
    finish();
  };
  const cancel = () => {
    if (ref.current) ref.current.keep = false;
    stop();
  };
  const toggle = () => (ref.current ? stop() : void start());
  return { recording, elapsedMs, level: 0, start, stop, cancel, toggle };
}
