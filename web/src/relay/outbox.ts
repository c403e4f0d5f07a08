// The frames the chat sends over the companion service's socket. The socket belongs to
// the server sync, which hands its sender over when it loads; a frame sent before that
// waits here, as it would in the socket's own queue.
import type { OutgoingFrame } from "../api/records";

type Frame = OutgoingFrame;
type Sender = (frame: Frame) => void;

let sender: Sender | null = null;
const early: Frame[] = [];

export function sendFrame(frame: Frame): void {
  if (sender) sender(frame);
  else early.push(frame);
}

export function setFrameSender(send: Sender): void {
  sender = send;
  for (const frame of early.splice(0)) send(frame);
}
