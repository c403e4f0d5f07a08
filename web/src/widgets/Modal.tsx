// The page's titled dialog: a head with the title and a close button over a body.
import { useId, type ReactNode } from "react";
import { Dialog } from "./Dialog";
import { Button } from "./Button";

export function Modal({
  isOpen,
  onClose,
  title,
  size = "md",
  busy,
  closeOnOutside,
  children,
}: {
  isOpen: boolean;
  onClose: () => void;
  title?: ReactNode;
  size?: "sm" | "md" | "lg";
  busy?: boolean;
  closeOnOutside?: boolean;
  children?: ReactNode;
}) {
  const titleId = useId();
  return (
    <Dialog
      open={isOpen}
      onClose={onClose}
      busy={busy}
      closeOnOutside={closeOnOutside}
      labelledBy={titleId}
      lockScroll
      backdropClassName="modal-backdrop"
      className={`modal modal-${size}`}
    >
      <div className="modal-head">
        <span className="modal-title" id={titleId}>
          {title}
        </span>
        <Button kind="close" title="关闭" onClick={onClose}>
          ×
        </Button>
      </div>
      <div className="modal-body">{children}</div>
    </Dialog>
  );
}
