// The composer's editor: the mention popup as one types "@", taking a member into the
// text, Enter to send, and pasting files or plain text.
import { useState, type ClipboardEvent, type KeyboardEvent, type RefObject } from "react";
import { mentionCandidates, mentionQuery, type ComposerMember } from "./composer";
import { insertAtCaret, mentionNode } from "./editorDom";
import { addFiles } from "./useComposerDrops";
import { pastedContent } from "../lib/clipboard";
import { clipboardImage } from "./clipboardImage";

export function useMentionEditor({
  editor,
  channelRef,
  members,
  saveDraft,
  onEnter,
}: {
  editor: RefObject<HTMLDivElement | null>;
  channelRef: RefObject<string | null>;
  members: ComposerMember[];
  saveDraft(): void;
  onEnter(): void;
}) {
  const [popup, setPopup] = useState<{ query: string; index: number } | null>(null);

  const onInput = () => {
    const el = editor.current;
    if (!el) return;
    el.querySelectorAll("img").forEach((img) => {
      const src = img.getAttribute("src") ?? "";
      img.remove();
      void fetch(src)
        .then((r) => r.blob())
        .then(
          (b) =>
            addFiles(channelRef.current, [
              new File([b], `粘贴图片-${Date.now()}.png`, { type: b.type || "image/png" }),
            ]),
          () => undefined,
        );
    });
    saveDraft();
    const sel = window.getSelection();
    const node = sel?.anchorNode;
    if (!node || node.nodeType !== 3 || !el.contains(node)) return setPopup(null);
    const q = mentionQuery((node.textContent ?? "").slice(0, sel!.anchorOffset));
    setPopup(q === null ? null : { query: q, index: 0 });
  };

  const takeMention = (m: ComposerMember) => {
    const el = editor.current;
    const sel = window.getSelection();
    const node = sel?.anchorNode;
    if (!el || !node || node.nodeType !== 3) return;
    const text = node.textContent ?? "";
    const caret = sel!.anchorOffset;
    const at = text.slice(0, caret).lastIndexOf("@");
    const after = (node as Text).splitText(at);
    after.textContent = (after.textContent ?? "").slice(caret - at);
    const span = mentionNode(m.id, m.name);
    const space = document.createTextNode(" ");
    after.parentNode!.insertBefore(span, after);
    after.parentNode!.insertBefore(space, after);
    const range = document.createRange();
    range.setStart(space, 1);
    range.collapse(true);
    sel!.removeAllRanges();
    sel!.addRange(range);
    saveDraft();
    setPopup(null);
  };

  const candidates = popup ? mentionCandidates(members, popup.query) : [];
  const onKeyDown = (e: KeyboardEvent) => {
    if (popup) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        const n = candidates.length || 1;
        setPopup({ ...popup, index: (popup.index + (e.key === "ArrowDown" ? 1 : n - 1)) % n });
        return;
      }
      if ((e.key === "Enter" || e.key === "Tab") && candidates.length) {
        e.preventDefault();
        takeMention(candidates[Math.min(popup.index, candidates.length - 1)].member);
        return;
      }
      if (e.key === "Escape") return setPopup(null);
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      onEnter();
    }
  };

  // Ctrl+V and the window's own menu 粘贴 both come here as the engine's paste.
  const onPaste = (e: ClipboardEvent) => {
    e.preventDefault();
    const pasted = pastedContent(e.clipboardData);
    const channel = channelRef.current;
    if ("files" in pasted) return addFiles(channel, pasted.files);
    if ("text" in pasted) {
      if (editor.current) insertAtCaret(editor.current, document.createTextNode(pasted.text));
      return saveDraft();
    }
    void clipboardImage().then((image) => {
      if (image) addFiles(channel, [image]);
    });
  };

  return { popup, setPopup, candidates, onInput, takeMention, onKeyDown, onPaste };
}
