// The page's one popup menu: placed inside the window, closed by Escape or a click
// outside (only the topmost layer reacts), walked with the arrow keys.
import { focusByKey, isTabKey } from "./focus";
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type HTMLAttributes,
  type KeyboardEvent,
  type ReactNode,
  type Ref,
} from "react";
import { createPortal } from "react-dom";
import { placeMenu } from "./layout";
import { isTopLayer, LayerContext, returnFocus, useLayer } from "./layers";
import { Button } from "./Button";

export interface MenuProps extends Omit<HTMLAttributes<HTMLDivElement>, "role" | "aria-label"> {
  onClose: () => void;
  // A point (the pointer, say): the menu opens there, turned left or up where it would not fit.
  // Without one the caller places it through style.
  x?: number;
  y?: number;
  label?: string;
  // Companion popups of this menu (a sub-picker beside it): a click there is not outside.
  keepOpenWithin?: string;
  closeOnScroll?: boolean;
  portal?: boolean;
  menuRef?: Ref<HTMLDivElement>;
  children?: ReactNode;
}

const ITEMS = "[role=menuitem]:not(:disabled):not([aria-disabled=true])";

export function Menu({
  onClose,
  x,
  y,
  label,
  keepOpenWithin,
  closeOnScroll = false,
  portal = false,
  menuRef,
  className = "context-menu",
  style,
  onKeyDown,
  children,
  ...rest
}: MenuProps) {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const { ref, setRef, layer, opener } = useLayer("menu", () => closeRef.current(), menuRef);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(
    x === undefined || y === undefined ? null : { left: x, top: y },
  );

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || x === undefined || y === undefined) return;
    setPos(placeMenu(x, y, el.offsetWidth, el.offsetHeight, window.innerWidth, window.innerHeight));
  }, [x, y, ref]);
  useEffect(() => {
    const node = ref.current;
    if (node && !node.contains(document.activeElement)) node.focus({ preventScroll: true });
    const down = (e: MouseEvent) => {
      const t = e.target instanceof Element ? e.target : null;
      if (!isTopLayer(layer) || (t && (node?.contains(t) || (keepOpenWithin && t.closest(keepOpenWithin))))) return;
      closeRef.current();
    };
    const scroll = (e: Event) => !(e.target instanceof Node && node?.contains(e.target)) && closeRef.current();
    // Capture: the menu hears the press before any handler of the page can swallow it.
    window.addEventListener("mousedown", down, true);
    if (closeOnScroll) window.addEventListener("scroll", scroll, true);
    return () => {
      window.removeEventListener("mousedown", down, true);
      window.removeEventListener("scroll", scroll, true);
      returnFocus(opener, node);
    };
  }, [layer, opener, ref, keepOpenWithin, closeOnScroll]);

  const keys = (e: KeyboardEvent<HTMLDivElement>) => {
    onKeyDown?.(e);
    if (e.defaultPrevented || !ref.current) return;
    if (isTabKey(e)) return closeRef.current();
    const items = Array.from(ref.current.querySelectorAll<HTMLElement>(ITEMS));
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const go = {
      ArrowDown: at < 0 ? 0 : (at + 1) % items.length,
      ArrowUp: at <= 0 ? items.length - 1 : at - 1,
      Home: 0,
      End: items.length - 1,
    }[e.key];
    if (go === undefined) return;
    e.preventDefault();
    focusByKey(items[go]);
  };
  const menu = (
    <div
      data-testid={className === "context-menu" ? "context-menu" : undefined}
      {...rest}
      ref={setRef}
      role="menu"
      aria-label={label}
      tabIndex={-1}
      className={className}
      style={pos ? { ...style, left: pos.left, top: pos.top } : style}
      onKeyDown={keys}
      onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => e.stopPropagation()}
    >
      <LayerContext.Provider value={layer}>{children}</LayerContext.Provider>
    </div>
  );
  return portal ? createPortal(menu, document.body) : menu;
}

export function MenuItem({
  onClick,
  children,
  danger,
  disabled,
  className = "menu-item",
  ...rest
}: Omit<ButtonHTMLAttributes<HTMLButtonElement>, "onClick"> & { onClick?: () => void; danger?: boolean }) {
  return (
    <Button
      {...rest}
      kind="row"
      role="menuitem"
      tabIndex={-1}
      className={`${className}${danger ? " menu-danger" : ""}`}
      disabled={disabled}
      onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        if (!disabled) onClick?.();
      }}
    >
      {children}
    </Button>
  );
}

export const MenuSeparator = ({ className = "menu-separator" }: { className?: string }) => (
  <div className={className} role="separator" />
);
