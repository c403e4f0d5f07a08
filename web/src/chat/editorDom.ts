// Caret and node work on the composer's rich-text editor.
export function placeCaretAtEnd(el: HTMLElement) {
  const range = document.createRange();
  range.selectNodeContents(el);
  range.collapse(false);
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
}

// The caret right after `node`, in the node's own document.
export function placeCaretAfter(sel: Selection, node: Node) {
  const caret = (node.ownerDocument ?? document).createRange();
  caret.setStartAfter(node);
  caret.collapse(true);
  sel.removeAllRanges();
  sel.addRange(caret);
}

export function insertAtCaret(editor: HTMLElement, node: Node) {
  const sel = window.getSelection();
  if (sel && sel.rangeCount && editor.contains(sel.anchorNode)) {
    const range = sel.getRangeAt(0);
    range.deleteContents();
    range.insertNode(node);
    placeCaretAfter(sel, node);
  } else {
    editor.appendChild(node);
    placeCaretAtEnd(editor);
  }
}

// A mention the caret steps over as a whole; its id and name are read back when sending.
export function mentionNode(id: string | undefined, name: string) {
  const span = document.createElement("span");
  span.className = "mention";
  if (id && id !== "undefined") span.setAttribute("data-user-id", id);
  span.setAttribute("data-user-name", name);
  span.contentEditable = "false";
  span.textContent = `@${name}`;
  return span;
}

// An editor that holds nothing the user wrote is emptied, so `:empty` draws the placeholder
// again. Deleting everything leaves the engine one line break (a <br>, an empty line's
// <div>, a newline), which keeps `:empty` away; a line break the user types into an empty
// editor (Shift+Enter) is a second one, since the line it opens needs its own. So one line
// break alone is nothing, two or more are the user's blank lines and stay; a space, a
// mention or a picture is always something.
export function clearIfBlank(editor: HTMLElement): boolean {
  if (/[^\r\n]/.test(editor.textContent ?? "") || editor.querySelector("img")) return false;
  if (lineBreaks(editor) > 1) return false;
  if (editor.firstChild) editor.replaceChildren();
  return true;
}

// The line breaks an editor holding no text shows: each <br>, each newline, and each block
// after the first (a block begins a line of its own).
function lineBreaks(editor: HTMLElement): number {
  const newlines = (editor.textContent ?? "").split("\n").length - 1;
  const blocks = editor.querySelectorAll("div, p").length;
  return editor.querySelectorAll("br").length + newlines + Math.max(0, blocks - 1);
}

// What is kept of the editor's text as its conversation's draft, and what is put back of a
// stored one: text with nothing in it but white space (an emptied editor's line break, from
// this build or an earlier one) is no draft, and nothing of it would be sent.
export const keptDraft = (text: string | null | undefined): string => (text && /\S/.test(text) ? text : "");
