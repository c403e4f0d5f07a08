// The two answers a ticket's action asks for first: why it is not done, and whether to
// stop the worker's round by force.
import { useState } from "react";
import { Dialog } from "../widgets/Dialog";
import type { Ticket } from "./tickets";
import { Button } from "../widgets/Button";

export function RejectDialog({
  ticket,
  busy,
  onBack,
  onConfirm,
}: {
  ticket: Ticket;
  busy: boolean;
  onBack(): void;
  onConfirm(reason: string): void;
}) {
  const [reason, setReason] = useState("");
  return (
    <Dialog
      onClose={onBack}
      busy={busy}
      closeOnOutside={false}
      backdropClassName="wb-dialog-backdrop"
      className="wb-dialog"
      label="判为未完成"
    >
      <div className="wb-dialog-title">判为未完成</div>
      <div className="wb-dialog-text">{ticket.title}</div>
      <textarea
        rows={3}
        placeholder="哪里没达到要求？（必填）"
        value={reason}
        onChange={(e) => setReason(e.target.value)}
      />
      <div className="wb-dialog-buttons">
        <Button type="button" onClick={onBack}>
          返回
        </Button>
        <Button type="button" kind="danger" disabled={!reason.trim() || busy} onClick={() => onConfirm(reason)}>
          确认未完成
        </Button>
      </div>
    </Dialog>
  );
}

export function ForceCancelDialog({
  ticket,
  busy,
  onBack,
  onConfirm,
}: {
  ticket: Ticket;
  busy: boolean;
  onBack(): void;
  onConfirm(): void;
}) {
  return (
    <Dialog
      onClose={onBack}
      busy={busy}
      closeOnOutside={false}
      backdropClassName="wb-dialog-backdrop"
      className="wb-dialog"
      label="强制中止这张单？"
    >
      <div className="wb-dialog-title">强制中止这张单？</div>
      <div className="wb-dialog-text">{ticket.title}</div>
      <div className="wb-dialog-note">会中断工人当前这一轮，可能留下半成品文件；这张单会被标记为已取消</div>
      <div className="wb-dialog-buttons">
        <Button type="button" onClick={onBack}>
          返回
        </Button>
        <Button type="button" kind="danger" disabled={busy} onClick={onConfirm}>
          强制中止
        </Button>
      </div>
    </Dialog>
  );
}
