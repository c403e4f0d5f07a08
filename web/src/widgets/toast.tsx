import { useEffect, useSyncExternalStore } from "react";
import { Button } from "./Button";

export type ToastType = "error" | "success" | "info" | "warning";
export interface Toast {
  id: number;
  message: string;
  type: ToastType;
  action?: { label: string; onClick: () => void };
}

export const MAX_TOASTS = 5;
let nextId = 1;
let toasts: Toast[] = [];
let mounted = 0;
const listeners = new Set<() => void>();
const timers = new Map<number, ReturnType<typeof setTimeout>>();
const changed = () => listeners.forEach((l) => l());

export function dismissToast(id: number) {
  clearTimeout(timers.get(id));
  timers.delete(id);
  const before = toasts.length;
  toasts = toasts.filter((t) => t.id !== id);
  if (toasts.length !== before) changed();
}

// Shown only once the container is mounted; at most five at a time, the oldest goes.
export function toast(
  message: string,
  type: ToastType = "error",
  options: { durationMs?: number; action?: Toast["action"] } = {},
) {
  if (mounted === 0) return;
  const t: Toast = { id: nextId++, message, type, action: options.action };
  toasts = [...toasts, t];
  while (toasts.length > MAX_TOASTS) dismissToast(toasts[0].id);
  timers.set(
    t.id,
    setTimeout(() => dismissToast(t.id), options.durationMs ?? (t.action ? 8000 : 4000)),
  );
  changed();
}

const subscribe = (l: () => void) => {
  listeners.add(l);
  return () => listeners.delete(l);
};

const ICON: Record<ToastType, string> = { error: "✕", success: "✓", info: "i", warning: "!" };

export function ToastContainer() {
  const list = useSyncExternalStore(subscribe, () => toasts);
  useEffect(() => {
    mounted++;
    return () => {
      mounted--;
    };
  }, []);
  return (
    <div className="toasts" data-testid="toasts">
      {list.map((t) => (
        <div key={t.id} className={`toast toast-${t.type}`} data-testid="toast">
          <span className="toast-icon">{ICON[t.type]}</span>
          <span className="toast-message">{t.message}</span>
          {t.action && (
            <Button
              kind="plain"
              className="toast-action"
              onClick={() => {
                dismissToast(t.id);
                t.action!.onClick();
              }}
            >
              {t.action.label}
            </Button>
          )}
          <Button kind="close" size="small" title="关闭" onClick={() => dismissToast(t.id)}>
            ×
          </Button>
        </div>
      ))}
    </div>
  );
}
