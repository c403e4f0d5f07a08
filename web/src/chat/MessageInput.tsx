// The composer under the message list: a rich-text editor with a draft per channel,
// mentions, emoji, attachments (picked, pasted, dropped), voice notes, and sending.
import { useEffect, useRef } from "react";
import { Paperclip, Send, X } from "lucide-react";
import { useStore } from "../store/store";
import { ActivityStrip } from "./ActivityStrip";
import { ComposerChips, type Chip } from "./ComposerChips";
import { EmojiPicker, MentionPopup, VoiceButton } from "./ComposerControls";
import { clearIfBlank, insertAtCaret, keptDraft, mentionNode, placeCaretAtEnd } from "./editorDom";
import { MarkdownText } from "./MessageContent";
import { headedChannel } from "./navigation";
import { addFiles, useComposerDrops } from "./useComposerDrops";
import { useComposerMembers } from "./useComposerMembers";
import { useComposerSend } from "./useComposerSend";
import { useMentionEditor } from "./useMentionEditor";
import { useVoiceNotes } from "./useVoiceNotes";
import { Button } from "../widgets/Button";
import "./chat.css";

export { addFiles } from "./useComposerDrops";

const NO_CHIPS: never[] = [];

export function MessageInput() {
  // Only the channel the heading names has a composer (`headedChannel`).
  const channelId = useStore((s) => headedChannel(s));
  const dmMode = useStore((s) => s.dmMode);
  const pending =
    useStore((s) => (channelId ? (s.pendingFiles[channelId] as Chip[] | undefined) : undefined)) ?? NO_CHIPS;
  const quoted = useStore((s) => s.quotedMessage);
  const editor = useRef<HTMLDivElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const channelRef = useRef(channelId);
  channelRef.current = channelId;

  const saveDraft = () => {
    const ch = channelRef.current;
    const el = editor.current;
    if (!ch || !el) return;
    clearIfBlank(el);
    useStore.getState().setDraft(ch, keptDraft(el.innerText));
  };
  const members = useComposerMembers(channelId, dmMode);
  const dropping = useComposerDrops(channelRef);
  const voice = useVoiceNotes({ channelRef, pending, editor, saveDraft });
  const { recorder } = voice;
  // Enter in the editor sends; a send closes the mention popup.
  const mentions = useMentionEditor({ editor, channelRef, members, saveDraft, onEnter: () => void handleSend() });
  const { popup, setPopup, candidates } = mentions;
  const { sending, handleSend } = useComposerSend({ channelRef, editor, members, onSent: () => setPopup(null) });

  // Draft of the new channel into the editor, caret at its end.
  useEffect(() => {
    const el = editor.current;
    if (!el) return;
    el.textContent = channelId ? keptDraft(useStore.getState().drafts[channelId]) : "";
    if (document.activeElement === el) placeCaretAtEnd(el);
    setPopup(null);
  }, [channelId, setPopup]);

  // "insert-mention" from other views appends a mention at the end.
  useEffect(() => {
    const on = (e: Event) => {
      const d = (e as CustomEvent).detail as { id?: string; name?: string };
      const el = editor.current;
      if (!el || !d?.name) return;
      el.appendChild(mentionNode(d.id, d.name));
      el.appendChild(document.createTextNode(" "));
      saveDraft();
    };
    window.addEventListener("insert-mention", on);
    return () => window.removeEventListener("insert-mention", on);
  }, []);

  const hasVoice = pending.some((c) => c.kind === "voice");
  const hasFiles = pending.some((c) => c.kind !== "voice");
  const uploading = pending.some((c) => c.status === "uploading");
  // No conversation on screen: the composer stays, shut, so nothing is typed for a channel the
  // heading does not name.
  if (!channelId)
    return (
      <div className="composer composer-shut" data-testid="composer-shut" aria-disabled="true">
        <div className="composer-row">
          <Button kind="icon" shape="field" title="添加附件" disabled>
            <Paperclip size={18} />
          </Button>
          <div className="editor-wrap">
            <div className="editor" data-placeholder="选择一个会话后再输入" aria-disabled="true" />
          </div>
          <Button kind="plain" className="send-button" title="发送" disabled>
            <Send size={18} />
          </Button>
        </div>
      </div>
    );
  return (
    <div className={`composer${dropping ? " composer-drop" : ""}`} data-testid="composer">
      <ActivityStrip />
      {dropping && <div className="drop-hint">释放以添加 {pending.length}/6 个文件</div>}
      {quoted && (
        <div className="quote-bar">
          <span className="quote-name">{quoted.senderName}</span>
          <span className="quote-text">
            <MarkdownText text={quoted.content.slice(0, 120)} />
          </span>
          <Button kind="icon" shape="field" onClick={() => useStore.getState().clearQuotedMessage()}>
            <X size={14} />
          </Button>
        </div>
      )}
      {pending.length > 0 && (
        <ComposerChips
          pending={pending}
          transcribing={voice.transcribing}
          onRemove={(c) => useStore.getState().removePendingFile(channelId, c.id)}
          onRerecord={(c) => {
            useStore.getState().removePendingFile(channelId, c.id);
            setTimeout(voice.startRecording, 0);
          }}
          onTranscribe={(c) => void voice.transcribeChip(c)}
        />
      )}
      <div className="composer-row">
        <Button
          kind="icon"
          shape="field"
          title="添加附件"
          disabled={hasVoice}
          onClick={() => fileInput.current?.click()}
        >
          <Paperclip size={18} />
        </Button>
        <input
          ref={fileInput}
          type="file"
          multiple
          hidden
          data-testid="file-input"
          onChange={(e) => {
            addFiles(channelId, [...(e.target.files ?? [])]);
            e.target.value = "";
          }}
        />
        <div className="editor-wrap">
          <div
            ref={editor}
            className="editor"
            data-testid="editor"
            contentEditable
            suppressContentEditableWarning
            data-placeholder="图片文件可拖放.SHIFT+ENTER换行"
            onInput={mentions.onInput}
            onKeyDown={mentions.onKeyDown}
            onPaste={mentions.onPaste}
            onBlur={() => setTimeout(() => setPopup(null), 150)}
            // The window's own menu (粘贴, and 复制 over a selection): no script opens or
            // clicks it, so its 粘贴 is the user's paste, handled as Ctrl+V's.
            onContextMenu={(e) => e.stopPropagation()}
          />
          {popup && <MentionPopup candidates={candidates} index={popup.index} onTake={mentions.takeMention} />}
        </div>
        <EmojiPicker
          onPick={(e) => {
            if (!editor.current) return;
            insertAtCaret(editor.current, document.createTextNode(e));
            useStore.getState().setDraft(channelId, (useStore.getState().drafts[channelId] ?? "") + e);
          }}
        />
        <VoiceButton
          recording={recorder.recording}
          elapsedMs={recorder.elapsedMs}
          hasFiles={hasFiles}
          onStart={voice.startRecording}
          onStop={recorder.stop}
          onCancel={() => recorder.cancel()}
        />
        <Button
          kind="plain"
          className="send-button"
          data-testid="send"
          title={recorder.recording ? "录音中：先停止或取消录音" : "发送"}
          disabled={sending || uploading || recorder.recording}
          onClick={() => void handleSend()}
        >
          <Send size={18} />
        </Button>
      </div>
    </div>
  );
}
