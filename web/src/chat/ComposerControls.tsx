// The composer row's smaller parts: the mention popup under the editor, the emoji picker,
// the voice button (or the running recording), and the editor's context menu.
import { useState } from "react";
import { Mic, Smile, Square, X } from "lucide-react";
import { EMOJI_GROUPS, MIX_FILES_FIRST, type ComposerMember } from "./composer";
import { formatVoiceDuration } from "./voice";
import { Button } from "../widgets/Button";

export interface MentionCandidate {
  member: ComposerMember;
  label: string;
}

export function MentionPopup({
  candidates,
  index,
  onTake,
}: {
  candidates: MentionCandidate[];
  index: number;
  onTake(m: ComposerMember): void;
}) {
  return (
    <div className="mention-popup" data-testid="mention-popup">
      {candidates.length === 0 && <div className="muted mention-empty">无匹配成员</div>}
      {candidates.map((c, i) => (
        <Button
          kind="row"
          key={c.member.id}
          className={`mention-item${i === index ? " mention-item-active" : ""}`}
          onMouseDown={(e) => (e.preventDefault(), onTake(c.member))}
        >
          {c.member.memberType === "bot" ? "🤖 " : ""}
          {c.label}
        </Button>
      ))}
    </div>
  );
}

export function EmojiPicker({ onPick }: { onPick(emoji: string): void }) {
  const [group, setGroup] = useState<number | null>(null);
  return (
    <div className="emoji-wrap">
      <Button kind="icon" shape="field" title="表情" onClick={() => setGroup(group === null ? 0 : null)}>
        <Smile size={18} />
      </Button>
      {group !== null && (
        <div className="emoji-panel" data-testid="emoji-panel">
          <div className="emoji-tabs">
            {EMOJI_GROUPS.map(([g], i) => (
              <Button
                kind="tab"
                key={g}
                className={`emoji-tab${i === group ? " emoji-tab-active" : ""}`}
                onClick={() => setGroup(i)}
              >
                {g}
              </Button>
            ))}
          </div>
          <div className="emoji-grid">
            {EMOJI_GROUPS[group][1].map((e, i) => (
              <Button kind="tile" key={i} onMouseDown={(ev) => ev.preventDefault()} onClick={() => onPick(e)}>
                {e}
              </Button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

export function VoiceButton({
  recording,
  elapsedMs,
  hasFiles,
  onStart,
  onStop,
  onCancel,
}: {
  recording: boolean;
  elapsedMs: number;
  // Files wait in the composer: a voice note is sent on its own.
  hasFiles: boolean;
  onStart(): void;
  onStop(): void;
  onCancel(): void;
}) {
  if (recording)
    return (
      <div className="recording" data-testid="recording">
        <span className="rec-dot" /> 录音中 {formatVoiceDuration(elapsedMs)}
        <Button kind="icon" shape="field" title="停止录音" onClick={onStop}>
          <Square size={14} />
        </Button>
        <Button kind="icon" shape="field" title="取消录音（不留文件、不发送）" onClick={onCancel}>
          <X size={14} />
        </Button>
      </div>
    );
  return (
    <Button
      kind="icon"
      shape="field"
      data-testid="voice-button"
      title={hasFiles ? MIX_FILES_FIRST : "语音（点一下开始，再点一下结束）"}
      disabled={hasFiles}
      onClick={onStart}
    >
      <Mic size={18} />
    </Button>
  );
}
