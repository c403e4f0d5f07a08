// The two answers a ticket's action asks for first: why it is not done, and whether to
// stop the worker's round by force.
import { useState, type ReactNode } from "react";
import { Dialog } from "../widgets/Dialog";
import type { Ticket } from "./tickets";
import { Button } from "../widgets/Button";

// A ticket's question: its title and what the answer does, and a danger button to confirm.
function TicketConfirm({
  ticket,
  title,
  busy,
  onBack,
  confirmText,
  canConfirm,
  onConfirm,
  children,
}: {
  ticket: Ticket;
  title: string;
  busy: boolean;
  onBack(): void;
  confirmText: string;
  canConfirm: boolean;
  onConfirm(): void;
  children: ReactNode;
}) {
  return (
    <Dialog
      onClose={onBack}
      busy={busy}
      closeOnOutside={false}
      backdropClassName="wb-dialog-backdrop"
      className="wb-dialog"
      label={title}
    >
      <div className="wb-dialog-title">{title}</div>
      <div className="wb-dialog-text">{ticket.title}</div>
      {children}
      <div className="wb-dialog-buttons">
        <Button type="button" onClick={onBack}>
          返回
        </Button>
        <Button type="button" kind="danger" disabled={!canConfirm || busy} onClick={onConfirm}>
          {confirmText}
        </Button>
      </div>
    </Dialog>
  );
}

interface TicketQuestion<A extends unknown[]> {
  ticket: Ticket;
  busy: boolean;
  onBack(): void;
  onConfirm(...answer: A): void;
}

export function RejectDialog({ ticket, busy, onBack, onConfirm }: TicketQuestion<[reason: string]>) {
  const [reason, setReason] = useState("");
  return (
    <TicketConfirm
      ticket={ticket}
      title="判为未完成"
      busy={busy}
      onBack={onBack}
      confirmText="确认未完成"
      canConfirm={!!reason.trim()}
      onConfirm={() => onConfirm(reason)}
    >
      <textarea
        rows={3}
        placeholder="哪里没达到要求？（必填）"
        value={reason}
        onChange={(e) => setReason(e.target.value)}
      />
    </TicketConfirm>
  );
}

export function ForceCancelDialog({ ticket, busy, onBack, onConfirm }: TicketQuestion<[]>) {
  return (
    <TicketConfirm
      ticket={ticket}
      title="强制中止这张单？"
      busy={busy}
      onBack={onBack}
      confirmText="强制中止"
      canConfirm
      onConfirm={onConfirm}
    >
      <div className="wb-dialog-note">会中断工人当前这一轮，可能留下半成品文件；这张单会被标记为已取消</div>
    </TicketConfirm>
  );
}
