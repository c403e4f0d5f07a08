// Key and address fields: the window's own context menu, and inserting text at the caret.
import { useCallback, useRef, type MouseEvent, type ReactNode } from "react";

type Field = HTMLInputElement | HTMLTextAreaElement;

export function setNativeValue(field: Field, value: string): void {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  if (setter) setter.call(field, value);
  else field.value = value;
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

export function insertAtCursor(field: Field, text: string, start: number | null, end: number | null): void {
  const value = field.value;
  const from = start ?? value.length;
  const to = end ?? from;
  setNativeValue(field, value.slice(0, from) + text + value.slice(to));
  const caret = from + text.length;
  try {
    field.setSelectionRange(caret, caret);
  } catch {
    /* password fields in some engines refuse a selection */
  }
  field.focus();
}

// The window's own menu for the field (粘贴, and 复制 over a selection), which the app's
// root otherwise suppresses: no script opens or clicks it, and its paste is the engine's, so
// the page never reads the clipboard for it.
export function usePasteContextMenu<T extends Field = HTMLInputElement>(): {
  props: { ref: React.RefObject<T | null>; onContextMenu: (e: MouseEvent<T>) => void };
  menuNode: ReactNode;
} {
  const ref = useRef<T | null>(null);
  const onContextMenu = useCallback((e: MouseEvent<T>) => e.stopPropagation(), []);
  return { props: { ref, onContextMenu }, menuNode: null };
}
