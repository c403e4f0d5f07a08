// The ticket list as the dispatcher last reported it, loaded again on every change it
// announces, on a slow poll and on reconnecting; a failed load is retried with backoff.
// New tickets that arrive while the user is reading further down wait behind a banner
// instead of pushing the list under them.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  createTicketFeed,
  createTicketPoller,
  freshIds,
  isAnchoredAtTop,
  MAX_RETRIES,
  mergeTickets,
  onTicketChanged,
  pendingRows,
  ticketList,
  type Dispatch,
  type Ticket,
} from "./tickets";
import { errText } from "./ticketText";

export function useTicketFeed({ connected, openId }: { connected: boolean; openId: string | null }) {
  const [tickets, setTickets] = useState<Ticket[]>([]);
  const [total, setTotal] = useState(0);
  const [dispatch, setDispatch] = useState<Partial<Dispatch>>({});
  const [refreshError, setRefreshError] = useState<string | null>(null);
  const [pendingCount, setPendingCount] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const alive = useRef(true);
  const seen = useRef(new Set<string>());
  const held = useRef(new Set<string>());
  const heldRows = useRef(new Map<string, Ticket>());
  const firstDone = useRef(false);
  const retries = useRef(0);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const list = useRef<HTMLDivElement | null>(null);
  const openRef = useRef(openId);
  openRef.current = openId;

  const load = useCallback(async () => {
    try {
      const r = await ticketList(50);
      if (!alive.current) return;
      if (retryTimer.current) clearTimeout(retryTimer.current);
      retryTimer.current = null;
      retries.current = 0;
      const rows = Array.isArray(r?.tickets) ? r.tickets : [];
      const fresh = firstDone.current ? freshIds(rows, seen.current) : [];
      const atTop = isAnchoredAtTop(openRef.current, list.current?.scrollTop ?? 0);
      if (fresh.length && !atTop) {
        for (const t of rows)
          if (fresh.includes(t.id)) {
            held.current.add(t.id);
            heldRows.current.set(t.id, t);
          }
        setPendingCount(held.current.size);
        setTickets((old) =>
          mergeTickets(
            old,
            rows.filter((t) => !held.current.has(t.id)),
          ),
        );
      } else {
        setTickets((old) => mergeTickets(old, rows));
        if (held.current.size) {
          for (const t of rows) {
            held.current.delete(t.id);
            heldRows.current.delete(t.id);
          }
          setPendingCount(held.current.size);
        }
      }
      for (const t of rows) seen.current.add(t.id);
      firstDone.current = true;
      setDispatch(r?.dispatch ?? {});
      setTotal(typeof r?.total === "number" ? r.total : rows.length);
      setRefreshError(null);
      setLoaded(true);
    } catch (e) {
      if (!alive.current) return;
      setRefreshError(errText(e));
      if (retries.current < MAX_RETRIES) {
        const wait = 1000 * 2 ** retries.current;
        retries.current += 1;
        retryTimer.current = setTimeout(() => void load(), wait);
      }
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    const feed = createTicketFeed({ load, listen: (cb) => onTicketChanged(() => cb()) });
    const poller = createTicketPoller({ load: () => void load() });
    poller.start();
    return () => {
      alive.current = false;
      feed.stop();
      poller.stop();
      if (retryTimer.current) clearTimeout(retryTimer.current);
    };
  }, [load]);
  useEffect(() => {
    if (connected) void load();
  }, [connected, load]);

  const releaseHeld = () => {
    const rows = pendingRows(held.current, heldRows.current);
    held.current.clear();
    heldRows.current.clear();
    setPendingCount(0);
    setTickets((old) => mergeTickets(old, rows));
    if (list.current) list.current.scrollTop = 0;
  };
  // Scrolled back to the top, the held tickets join the list.
  const onScroll = () => {
    if (held.current.size && isAnchoredAtTop(openRef.current, list.current?.scrollTop ?? 0)) releaseHeld();
  };

  return { tickets, total, dispatch, refreshError, pendingCount, loaded, load, list, releaseHeld, onScroll };
}
