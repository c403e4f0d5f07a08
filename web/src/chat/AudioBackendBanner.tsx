// The floating notice for an audio output that the media back end refused: voice messages
// and notification sounds stay silent until the program restarts. Closing it hides only
// this breakage; a later one (a new `changedAt`) shows it again.
import { useState, useSyncExternalStore } from "react";
import "./chat.css";
import { AUDIO_TEXTS, audioBackendBrokenHint, getAudioBackendSnapshot, subscribeAudioBackend } from "./sounds";
import { Button } from "../widgets/Button";

export function AudioBackendBanner() {
  const state = useSyncExternalStore(subscribeAudioBackend, getAudioBackendSnapshot);
  const [dismissedAt, setDismissedAt] = useState<number | null>(null);
  if (state.status !== "broken" || state.changedAt === dismissedAt) return null;
  return (
    <div className="audio-banner" role="alert" data-testid="audio-banner">
      <span className="audio-banner-icon" aria-hidden>
        !
      </span>
      <div className="audio-banner-text">
        <div className="audio-banner-title">{AUDIO_TEXTS.brokenTitle}</div>
        <div className="audio-banner-hint">{audioBackendBrokenHint(state.origin)}</div>
      </div>
      <Button
        kind="close"
        size="small"
        title="关闭提示（问题不会因此消失）"
        aria-label="关闭提示（问题不会因此消失）"
        onClick={() => setDismissedAt(state.changedAt)}
      >
        ×
      </Button>
    </div>
  );
}
