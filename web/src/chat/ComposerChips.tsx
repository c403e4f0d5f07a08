// The attachments waiting under the editor: voice notes (listen, record again, turn into
// text, remove) and files (a thumbnail or the file's name, upload state, remove).
import { useRef, useState } from "react";
import { FileText, X } from "lucide-react";
import type { PendingFile } from "../store/types";
import { formatSize, shortName } from "./composer";
import { formatVoiceDuration } from "./voice";
import { Button } from "../widgets/Button";

export type Chip = PendingFile & {
  file: File;
  isImage?: boolean;
  displayName?: string;
  kind?: string;
  durationMs?: number;
  error?: string;
};

function VoiceChip({
  chip,
  onRemove,
  onRerecord,
  onTranscribe,
  transcribing,
}: {
  chip: Chip;
  onRemove(): void;
  onRerecord(): void;
  onTranscribe(): void;
  transcribing: boolean;
}) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const busy = chip.status === "uploading" || transcribing;
  const duration = formatVoiceDuration(chip.durationMs ?? 0);
  return (
    <div
      className={`voice-chip${chip.status === "failed" ? " chip-failed" : ""}`}
      data-testid="voice-chip"
      title={chip.status === "failed" ? `上传失败：${chip.error || "未知错误"}` : `${chip.displayName}（${duration}）`}
    >
      <div className="voice-chip-label">语音 {duration}</div>
      <audio ref={audio} src={chip.previewUrl} onEnded={() => setPlaying(false)} />
      <div className="voice-chip-buttons">
        <Button
          kind="plain"
          disabled={busy}
          onClick={() => {
            const a = audio.current;
            if (!a) return;
            if (playing) {
              a.pause();
              setPlaying(false);
            } else {
              a.currentTime = 0;
              void a.play().then(
                () => setPlaying(true),
                () => setPlaying(false),
              );
            }
          }}
        >
          {playing ? "暂停" : "试听"}
        </Button>
        <Button kind="plain" disabled={busy} onClick={onRerecord}>
          重录
        </Button>
        <Button
          kind="plain"
          disabled={busy}
          title="转成文字"
          onMouseDown={(e) => e.preventDefault()}
          onClick={onTranscribe}
        >
          文
        </Button>
        <Button kind="plain" disabled={busy} title="移除" onClick={onRemove}>
          <X size={12} />
        </Button>
      </div>
    </div>
  );
}

function FileChip({ chip: c, onRemove }: { chip: Chip; onRemove(): void }) {
  return (
    <div
      className={`attach-chip${c.status === "failed" ? " chip-failed" : ""}`}
      data-testid="file-chip"
      title={
        c.status === "failed" ? `上传失败：${c.error || "未知错误"}` : `${c.displayName} (${formatSize(c.file.size)})`
      }
    >
      {c.isImage ? (
        <img src={c.previewUrl} alt="" />
      ) : (
        <div className="chip-file">
          <FileText size={22} />
          <span>{shortName(c.displayName ?? c.file.name)}</span>
        </div>
      )}
      {c.status === "uploading" && <div className="chip-spinner" />}
      {c.status === "failed" && <div className="chip-error">上传失败</div>}
      <Button kind="plain" className="chip-remove" title="移除" onClick={onRemove}>
        <X size={12} />
      </Button>
    </div>
  );
}

export function ComposerChips({
  pending,
  transcribing,
  onRemove,
  onRerecord,
  onTranscribe,
}: {
  pending: Chip[];
  // The voice note being turned into text, if any.
  transcribing: string | null;
  onRemove(chip: Chip): void;
  onRerecord(chip: Chip): void;
  onTranscribe(chip: Chip): void;
}) {
  return (
    <div className="chips" data-testid="chips">
      {pending.map((c) =>
        c.kind === "voice" ? (
          <VoiceChip
            key={c.id}
            chip={c}
            transcribing={transcribing === c.id}
            onRemove={() => onRemove(c)}
            onRerecord={() => onRerecord(c)}
            onTranscribe={() => onTranscribe(c)}
          />
        ) : (
          <FileChip key={c.id} chip={c} onRemove={() => onRemove(c)} />
        ),
      )}
    </div>
  );
}
