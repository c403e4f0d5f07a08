// The page's one modal dialog: the focus moves in, stays in (Tab and Shift+Tab go round),
// and goes back where it came from; Escape and a click outside close only the topmost.
import { focusByKey, isTabKey } from "./focus";
import { useEffect, useRef, type CSSProperties, type HTMLAttributes, type ReactNode, type Ref } from "react";
import { createPortal } from "react-dom";
import { isTopLayer, LayerContext, returnFocus, tabbables, topLayer, useLayer } from "./layers";

export interface DialogProps extends Omit<
  HTMLAttributes<HTMLDivElement>,
  "role" | "aria-modal" | "aria-label" | "aria-labelledby"
> {
  open?: boolean;
  // Escape and a click on the backdrop; without it the dialog closes only by its buttons.
  onClose?: () => void;
  // Its name for assistive technology: a text, or the id of its visible title.
  label?: string;
  labelledBy?: string;
  // While busy, Escape and the backdrop do nothing (the work in flight must finish).
  busy?: boolean;
  // Off where a click beside the dialog must not throw away what was typed.
  closeOnOutside?: boolean;
  backdropClassName?: string;
  backdropStyle?: CSSProperties;
  backdropTestId?: string;
  // The backdrop lies beside the panel rather than around it, for panels placed by their own CSS.
  beside?: boolean;
  // Rendered into the document body, above the page's stacking contexts.
  portal?: boolean;
  // The page behind does not scroll while the dialog is open.
  lockScroll?: boolean;
  // A dialog that wants an answer before anything else (an approval), read out at once.
  alert?: boolean;
  panelRef?: Ref<HTMLDivElement>;
  children?: ReactNode;
}

export function Dialog({ open = true, ...props }: DialogProps) {
  return open ? <OpenDialog {...props} /> : null;
}

function OpenDialog({
  onClose,
  label,
  labelledBy,
  busy = false,
  closeOnOutside = true,
  backdropClassName = "",
  backdropStyle,
  backdropTestId,
  beside = false,
  portal = false,
  lockScroll = false,
  alert = false,
  panelRef,
  children,
  ...panel
}: Omit<DialogProps, "open">) {
  const closeRef = useRef<(() => void) | null>(null);
  closeRef.current = busy ? null : (onClose ?? null);
  const { ref, setRef, backdrop, layer, opener } = useLayer("dialog", () => closeRef.current?.(), panelRef);

  useEffect(() => {
    const node = ref.current;
    if (node && !node.contains(document.activeElement)) node.focus({ preventScroll: true });
    const tab = (e: KeyboardEvent) => {
      if (!isTabKey(e) || e.defaultPrevented || topLayer() !== layer || !node) return;
      const list = tabbables(node);
      e.preventDefault();
      if (list.length === 0) return node.focus({ preventScroll: true });
      const at = list.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : at < 0 || at === list.length - 1 ? 0 : at + 1;
      focusByKey(list[next]);
    };
    window.addEventListener("keydown", tab);
    return () => {
      window.removeEventListener("keydown", tab);
      returnFocus(opener, node);
    };
  }, [layer, opener, ref]);
  useEffect(() => {
    if (!lockScroll) return;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      document.body.style.overflow = overflow;
    };
  }, [lockScroll]);

  const outside = (e: React.MouseEvent) => {
    if ((beside || e.target === e.currentTarget) && closeOnOutside && isTopLayer(layer)) closeRef.current?.();
  };
  const box = (
    <div
      {...panel}
      ref={setRef}
      role={alert ? "alertdialog" : "dialog"}
      aria-modal="true"
      aria-label={labelledBy ? undefined : label}
      aria-labelledby={labelledBy}
      tabIndex={-1}
    >
      <LayerContext.Provider value={layer}>{children}</LayerContext.Provider>
    </div>
  );
  const backdropProps = {
    className: backdropClassName,
    style: backdropStyle,
    "data-testid": backdropTestId,
    onMouseDown: outside,
  };
  const tree = beside ? (
    <>
      <div {...backdropProps} ref={backdrop} />
      {box}
    </>
  ) : (
    <div {...backdropProps}>{box}</div>
  );
  return portal ? createPortal(tree, document.body) : tree;
}
