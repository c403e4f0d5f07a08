// The webview's own context menu is suppressed, so key and address fields carry a
// one-item menu that pastes the clipboard text where the selection was.
import { useCallback, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { readText } from "../../shell/bindings";
import { Menu, MenuItem } from "../../widgets/Menu";
import { toast } from "../../widgets/toast";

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

export function usePasteContextMenu<T extends Field = HTMLInputElement>(): {
  props: { ref: React.RefObject<T | null>; onContextMenu: (e: MouseEvent<T>) => void };
  menuNode: ReactNode;
} {
  const ref = useRef<T | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; start: number | null; end: number | null } | null>(null);
  const onContextMenu = useCallback((e: MouseEvent<T>) => {
    e.preventDefault();
    e.stopPropagation();
    const f = ref.current;
    let start: number | null = null;
    let end: number | null = null;
    try {
      start = f?.selectionStart ?? null;
      end = f?.selectionEnd ?? null;
    } catch {
      /* no selection on this field type */
    }
    setMenu({ x: e.clientX, y: e.clientY, start, end });
  }, []);
  const close = useCallback(() => setMenu(null), []);
  const paste = async () => {
    const at = menu;
    setMenu(null);
    let text = "";
    try {
      text = (await readText()) ?? "";
    } catch {
      toast("读取剪贴板失败", "error");
      return;
    }
    if (text && ref.current) insertAtCursor(ref.current, text, at?.start ?? null, at?.end ?? null);
  };
  const menuNode = menu ? (
    <Menu x={menu.x} y={menu.y} onClose={close}>
      <MenuItem onClick={() => void paste()}>粘贴</MenuItem>
    </Menu>
  ) : null;
  return { props: { ref, onContextMenu }, menuNode };
}
