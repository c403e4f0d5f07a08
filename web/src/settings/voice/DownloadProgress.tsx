// A download's progress bar with its phase, size so far and speed.
import { formatBytes } from "../../chat/voice";

export function DownloadProgress({
  percent,
  downloaded,
  total,
  bytesPerSec,
  phase,
  note,
}: {
  percent?: number;
  downloaded?: number;
  total?: number;
  bytesPerSec?: number;
  phase?: string;
  note?: string;
}) {
  const p = Math.max(0, Math.min(100, Math.round(percent ?? 0)));
  return (
    <div className="download-progress" data-testid="download-progress">
      <div className="setting-line small">
        <span>
          {phase || "下载中"}
          {note ? ` · ${note}` : ""}
        </span>
        <span>{p}%</span>
      </div>
      <div className="progress-bar">
        <div style={{ width: `${Math.max(2, p)}%` }} />
      </div>
      <div className="muted small">
        {formatBytes(downloaded)} / {formatBytes(total)} · {((bytesPerSec ?? 0) / 1024 / 1024).toFixed(1)} MB/s
      </div>
    </div>
  );
}
