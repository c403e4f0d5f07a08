// A button that takes the place of another under the pointer (download → delete, start →
// keep). The click sequence that pressed the old button must not press this one: the
// second click of a double click lands here after the swap. Its own tooltip comes with it.
import { useRef } from "react";
import { Button, type ButtonProps } from "./Button";

// Counts click sequences: a click with detail 1 starts a new one.
let sequence = 0;
if (typeof document !== "undefined") {
  document.addEventListener(
    "click",
    (e) => {
      if (e.detail <= 1) sequence++;
    },
    true,
  );
}

// True for a click that continues the click sequence that was running when the button appeared.
export const continuesEarlierClicks = (detail: number, current: number, atMount: number) =>
  detail > 1 && current === atMount;

// The tooltip names the action: a new title is a new action, even when React keeps the element.
export function SwapButton({ onClick, title, ...rest }: ButtonProps & { title: string }) {
  const shown = useRef({ title, sequence });
  if (shown.current.title !== title) shown.current = { title, sequence };
  const atMount = shown.current.sequence;
  return (
    <Button
      {...rest}
      title={title}
      onClick={(e) => {
        if (continuesEarlierClicks(e.detail, sequence, atMount)) return;
        onClick?.(e);
      }}
    />
  );
}
