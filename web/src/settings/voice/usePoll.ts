// Runs `read` every `ms` while `active` holds, as a download's progress is followed.
import { useEffect, useRef } from "react";

export const POLL_MS = 800;
export const WORKER_POLL_MS = 5000;

export function usePoll(active: boolean, read: () => unknown, ms = POLL_MS) {
  const latest = useRef(read);
  useEffect(() => {
    latest.current = read;
  });
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => void latest.current(), ms);
    return () => clearInterval(t);
  }, [active, ms]);
}
