// One confirmation dialog at the page root; requests wait in line and each gets its
// own answer, so a caller is never left hanging by a later request.
import { useEffect, useId, useRef, useSyncExternalStore, type KeyboardEvent } from "react";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { focusAsLastInput } from "./layers";

export interface ConfirmRequest {
  title?: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
}

interface Queued {
  id: number;
  request: ConfirmRequest;
  resolve: (ok: boolean) => void;
}

let queue: Queued[] = [];
let asked = 0;
let mounted = 0;
const listeners = new Set<() => void>();
const changed = () => listeners.forEach((l) => l());

export function showConfirm(request: string | ConfirmRequest): Promise<boolean> {
  if (mounted === 0) return Promise.resolve(false);
  const r = typeof request === "string" ? { message: request } : request;
  return new Promise((resolve) => {
    queue = [...queue, { id: ++asked, request: r, resolve }];
    changed();
  });
}

function answer(ok: boolean) {
  const [head, ...rest] = queue;
  if (!head) return;
  queue = rest;
  changed();
  head.resolve(ok);
}

const subscribe = (l: () => void) => {
  listeners.add(l);
  return () => listeners.delete(l);
};

export function ConfirmDialog() {
  const list = useSyncExternalStore(subscribe, () => queue);
  const titleId = useId();
  useEffect(() => {
    mounted++;
    return () => {
      mounted--;
      // Nobody can answer once the dialog is gone.
      if (mounted === 0) {
        const left = queue;
        queue = [];
        left.forEach((q) => q.resolve(false));
      }
    };
  }, []);
  const head = list[0];
  if (!head) return null;
  const r = head.request;
  return (
    <Dialog
      onClose={() => answer(false)}
      backdropClassName="modal-backdrop confirm-backdrop"
      backdropTestId="confirm"
      className="modal modal-sm confirm"
      labelledBy={titleId}
    >
      <div className={`confirm-icon${r.danger ? " danger" : ""}`}>!</div>
      <div className="confirm-title" id={titleId}>
        {r.title || "确认操作"}
      </div>
      <div className="confirm-message">{r.message}</div>
      <ConfirmButtons key={head.id} request={r} />
    </Dialog>
  );
}

// Enter and Space answer at once: the focus starts on the confirm button, or on 取消 where the
// confirm destroys something. Inside the dialog, so it has the focus before the dialog looks.
function ConfirmButtons({ request: r }: { request: ConfirmRequest }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  // Keyed by the request: each in the line, the same one asked twice too, starts afresh.
  useEffect(() => focusAsLastInput((r.danger ? cancel : confirm).current), [r]);
  // The auto-repeats of the key that opened the dialog, still held, answer nothing.
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.repeat && (e.key === "Enter" || e.key === " ")) e.preventDefault();
  };
  return (
    <div className="confirm-buttons" onKeyDown={onKeyDown}>
      <Button ref={cancel} shape="dialog" onClick={() => answer(false)}>
        {r.cancelText ?? "取消"}
      </Button>
      <Button ref={confirm} shape="dialog" kind={r.danger ? "danger" : "primary"} onClick={() => answer(true)}>
        {r.confirmText ?? "确定"}
      </Button>
    </div>
  );
}
