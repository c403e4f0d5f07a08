// Widgets every work pane shares: the floating action bar with its content inset, the
// dialog over the window and its action, a name box shown ready to retype, and rendering
// into the document body.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useEffectEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { Dialog, type DialogProps } from "../widgets/Dialog";
import { createPortal } from "react-dom";
import { errorText, workActionBarContentInset } from "./client";
import { Button } from "../widgets/Button";
import "./work.css";

export function Portal({ children }: { children: ReactNode }) {
  return createPortal(children, document.body);
}

// A dialog's action: busy while it runs, and its failure's text shown in the dialog.
export function useDialogAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

// A text box that takes the focus with its text selected, so typing replaces it; again
// whenever `again` changes.
export function useSelectedOnShow(again?: unknown) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, [again]);
  return ref;
}

export function useActionBarInset() {
  const [footer, setFooter] = useState(0);
  const onFooterHeightChange = useCallback((h: number) => {
    const v = Math.max(0, Math.round(h || 0));
    setFooter((old) => (old === v ? old : v));
  }, []);
  return { paddingBottom: workActionBarContentInset(footer), onFooterHeightChange };
}

export function WorkActionBar({
  info,
  children,
  footer,
  onFooterHeightChange,
  scrollRef,
  testId = "work-action-bar",
  inset = 16,
}: {
  info?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  onFooterHeightChange?: (h: number) => void;
  scrollRef?: RefObject<HTMLElement | null>;
  testId?: string;
  inset?: number;
}) {
  const [scrollbar, setScrollbar] = useState(0);
  const footerRef = useRef<HTMLDivElement>(null);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- after every render: the pane's scrollbar follows content this bar does not hold
  useLayoutEffect(() => {
    const el = scrollRef?.current;
    const w = el ? el.offsetWidth - el.clientWidth : 0;
    setScrollbar((old) => (old === w ? old : w));
  });
  // Observed while a footer shows; its height goes to the handler of the latest render.
  const footerShown = Boolean(footer);
  const tellHeight = useEffectEvent((h: number) => onFooterHeightChange?.(h));
  useEffect(() => {
    const el = footerRef.current;
    if (!footerShown || !el) {
      tellHeight(0);
      return;
    }
    tellHeight(el.offsetHeight);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => tellHeight(el.offsetHeight));
    ro.observe(el);
    return () => ro.disconnect();
  }, [footerShown]);
  return (
    <div className="wk-actionbar-wrap" style={{ left: inset, right: inset + scrollbar }}>
      {footer && (
        <div className="wk-actionbar-footer" ref={footerRef}>
          {footer}
        </div>
      )}
      <div className="wk-actionbar" data-testid={testId}>
        <div className="wk-actionbar-info">{info}</div>
        <div className="wk-actionbar-actions">{children}</div>
      </div>
    </div>
  );
}

// A work dialog over the whole window, stacked by level above the panes and each other.
export function WorkDialog({
  level = 50,
  overlayClassName = "",
  ...props
}: DialogProps & { level?: number; overlayClassName?: string }) {
  return (
    <Dialog portal backdropClassName={`wk-overlay ${overlayClassName}`} backdropStyle={{ zIndex: level }} {...props} />
  );
}

export function Banner({
  kind = "error",
  children,
  onClose,
}: {
  kind?: "error" | "notice" | "info";
  children: ReactNode;
  onClose?: () => void;
}) {
  return (
    <div className={`wk-banner wk-banner-${kind}`} role={kind === "error" ? "alert" : "status"}>
      <div className="wk-banner-text">{children}</div>
      {onClose && (
        <Button kind="close" size="small" title="关闭" onClick={onClose}>
          ×
        </Button>
      )}
    </div>
  );
}
