// Following the work jobs while the work page is shown: the job list for the selected
// project, the tickets (again 200 ms after a change), acceptance from the agent's first
// reply, and ticket matching written back to the library.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useLatest } from "../../lib/useLatest";
import { api as companion } from "../../api/client";
import { useStore } from "../../store/store";
import { onTicketChanged, ticketList, type Ticket } from "../../workbench/tickets";
import type { TicketListResult } from "../../shell/command-results";
import { readLocalBotAliasMap } from "../../bots/supervisors";
import { toast } from "../../widgets/toast";
import type { WorkApi } from "../client";
import { deliverViaDm, JobList, type Delivery } from "../jobs/delivery";
import { assignTickets, type Job, type ReplyMessage } from "../jobs/rules";
import { useMadeFor } from "../../lib/useMadeFor";

export function useJobTracking({
  api,
  projectId,
  enabled,
  deliver = deliverViaDm,
}: {
  api: WorkApi;
  projectId: string | null;
  enabled: boolean;
  deliver?: (a: { alias: string; content: string }) => Promise<Delivery>;
}) {
  // One job list per client; a delivery goes through the handler of the latest render.
  const delivery = useLatest(deliver);
  const list = useMadeFor(
    [api],
    () =>
      new JobList({
        api,
        deliver: (a) => delivery.current(a),
        toast: (t, type) => toast(t, type ?? "info", { durationMs: 3000 }),
      }),
  );
  const jobs = useSyncExternalStore(list.subscribe, list.getSnapshot);
  const [tickets, setTickets] = useState<Ticket[]>([]);
  const [botIds, setBotIds] = useState<Record<string, string>>({});
  const looked = useRef(new Set<string>());

  useEffect(() => {
    if (enabled) void list.load(projectId);
  }, [enabled, projectId, list]);

  useEffect(() => {
    if (!enabled) return;
    let on = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const load = () =>
      ticketList(50).then(
        (r: TicketListResult | Ticket[] | null) =>
          on && setTickets(Array.isArray(r) ? r : Array.isArray(r?.tickets) ? r.tickets : []),
        () => {},
      );
    void load();
    let off: (() => void) | null = null;
    onTicketChanged(() => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(load, 200);
    }).then(
      (u) => (on ? (off = u) : u()),
      () => {},
    );
    void readLocalBotAliasMap().then((m) => {
      if (!on || !m) return;
      setBotIds(Object.fromEntries(Object.entries(m).map(([a, v]) => [a, v.bot_id])));
    });
    return () => {
      on = false;
      if (timer) clearTimeout(timer);
      off?.();
    };
  }, [enabled]);

  // Acceptance from the page's own store of messages, at once and on every change.
  useEffect(() => {
    if (!enabled) return;
    const check = () => list.acceptFrom(useStore.getState().messages, (alias) => botIds[alias] ?? null);
    check();
    return useStore.subscribe(check);
  }, [enabled, botIds, jobs.length, list]);

  // And once per job from the service, for replies that came while the page was away.
  useEffect(() => {
    const user = useStore.getState().serverUser;
    if (!enabled || !user) return;
    for (const j of jobs) {
      if (j.state !== "sent" || j.error || !j.channelId || looked.current.has(j.id)) continue;
      looked.current.add(j.id);
      companion.getMessages(j.channelId, String(user.id)).then(
        (msgs: ReplyMessage[]) => list.acceptFrom({ [j.channelId]: msgs }, (alias) => botIds[alias] ?? null),
        () => {},
      );
    }
  }, [enabled, jobs, botIds, list]);

  useEffect(() => {
    if (!enabled) return;
    for (const p of assignTickets(jobs, tickets)) {
      list.patch(p.jobId, { ticketId: p.ticketId });
      void api.updateJob?.(p.jobId, { ticketId: p.ticketId })?.then(
        (stored) => {
          const row = stored as Partial<Job> | null;
          if (row?.id) list.patch(p.jobId, row);
        },
        () => {},
      );
    }
  }, [api, enabled, jobs, tickets, list]);

  return {
    list,
    jobs,
    tickets,
    reloadTickets: () =>
      ticketList(50).then(
        (r: TicketListResult | null) => setTickets(Array.isArray(r?.tickets) ? r.tickets : []),
        () => {},
      ),
  };
}
