// A voice note in a message. (The player the message list needs.)
export function VoiceMessage({ src, index, total }: { src: string; index: number; total: number }) {
  return (
    <div className="voice-message">
      <span className="voice-label">
        语音 {index}/{total}
      </span>
      <audio controls preload="none" src={src} />
    </div>
  );
}
