// What the ticket cards' buttons do: most act at once; rejecting asks why, and cancelling a
// ticket whose worker is mid-round asks first. The list is loaded again after each.
import { useState } from "react";
import { useMounted } from "../lib/useMounted";
import {
  needsForceConfirm,
  ticketAccept,
  ticketCancel,
  ticketForceCancel,
  ticketReject,
  ticketRetry,
  ticketWaive,
  type Action,
  type Ticket,
} from "./tickets";
import { errText } from "./ticketText";

export function useTicketActions({ load, supervisorAlias }: { load: () => Promise<void>; supervisorAlias: string }) {
  const [busyId, setBusyId] = useState<string | null>(null);
  const [rejecting, setRejecting] = useState<Ticket | null>(null);
  const [forcing, setForcing] = useState<Ticket | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const alive = useMounted();

  const act = async (t: Ticket, action: Action) => {
    if (action === "reject") return setRejecting(t);
    if (action === "cancel" && needsForceConfirm(t)) return setForcing(t);
    setBusyId(t.id);
    setActionError(null);
    try {
      if (action === "accept") await ticketAccept(t.id);
      else if (action === "retry") await ticketRetry(t.id);
      else if (action === "waive") await ticketWaive(t.id, supervisorAlias.trim(), "");
      else await ticketCancel(t.id);
      await load();
    } catch (e) {
      setActionError(`没成功：${errText(e)}`);
      await load();
    } finally {
      if (alive.current) setBusyId(null);
    }
  };
  const confirmForce = async () => {
    if (!forcing) return;
    const t = forcing;
    setBusyId(t.id);
    try {
      const r = await ticketForceCancel(t.id);
      setForcing(null);
      await load();
      setActionError(r?.warning ? `已取消，但${r.warning}` : null);
    } catch (e) {
      setForcing(null);
      setActionError(`没成功：${errText(e)}`);
      await load();
    } finally {
      if (alive.current) setBusyId(null);
    }
  };
  const confirmReject = async (reason: string) => {
    if (!rejecting) return;
    const t = rejecting;
    setBusyId(t.id);
    try {
      await ticketReject(t.id, reason.trim());
      setRejecting(null);
      await load();
    } catch (e) {
      setRejecting(null);
      setActionError(`没成功：${errText(e)}`);
    } finally {
      if (alive.current) setBusyId(null);
    }
  };

  return {
    busyId,
    rejecting,
    forcing,
    actionError,
    act,
    confirmForce,
    confirmReject,
    cancelReject: () => setRejecting(null),
    cancelForce: () => setForcing(null),
  };
}
