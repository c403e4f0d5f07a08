// The workbench's tickets column: every ticket of the dispatcher, or only the open
// supervisor's, with their actions and each one's detail when opened.
import { useEffect, useState } from "react";
import { useStore } from "../store/store";
import { CanvasThumb } from "./CanvasThumb";
import { filterTickets, newTicketsText, ticketDetail, type TicketDetail } from "./tickets";
import { TicketsList } from "./TicketsList";
import { ForceCancelDialog, RejectDialog } from "./TicketDialogs";
import { errText } from "./ticketText";
import { useTicketActions } from "./useTicketActions";
import { useTicketFeed } from "./useTicketFeed";
import { useWorkerLabels } from "./useWorkerLabels";
import { Button } from "../widgets/Button";

// The opened ticket's detail, read again whenever the list changes so it follows the ticket.
function useTicketDetail(openId: string | null, tickets: unknown) {
  const [detail, setDetail] = useState<{ id: string; data?: TicketDetail; error?: string } | null>(null);
  useEffect(() => {
    if (!openId) {
      setDetail(null);
      return;
    }
    let live = true;
    ticketDetail(openId).then(
      (data) => live && setDetail({ id: openId, data }),
      (e) => live && setDetail({ id: openId, error: errText(e) }),
    );
    return () => {
      live = false;
    };
  }, [openId, tickets]);
  return detail;
}

export function TicketsPanel({ activeSupervisorAlias }: { activeSupervisorAlias: string }) {
  const connected = useStore((s) => s.connected);
  const user = useStore((s) => s.serverUser);
  const [openId, setOpenId] = useState<string | null>(null);
  const [mode, setMode] = useState<"all" | "supervisor">("all");
  const feed = useTicketFeed({ connected, openId });
  const actions = useTicketActions({ load: feed.load, supervisorAlias: activeSupervisorAlias });
  const labels = useWorkerLabels(
    user?.id,
    feed.tickets.flatMap((t) => [t.assignee ?? "", (t.requester ?? "").trim()]),
  );
  const detail = useTicketDetail(openId, feed.tickets);
  const { rejecting, forcing, busyId } = actions;

  return (
    <aside className="tickets-panel" data-testid="tickets-panel">
      <CanvasThumb />
      <div className="tickets-head">
        <span className="tickets-title">工单({feed.total})</span>
        <div role="radiogroup" aria-label="工单范围" className="tickets-mode">
          {(["all", "supervisor"] as const).map((m) => (
            <Button
              kind="tab"
              key={m}
              type="button"
              role="radio"
              aria-checked={mode === m}
              className={mode === m ? "on" : ""}
              onClick={() => setMode(m)}
            >
              {m === "all" ? "全部" : "分别"}
            </Button>
          ))}
        </div>
      </div>
      {feed.refreshError ? (
        <div className="tickets-error">{`刷新失败：${feed.refreshError}`}</div>
      ) : actions.actionError ? (
        <div className="tickets-error">{actions.actionError}</div>
      ) : null}
      <div className="tickets-list" ref={feed.list} onScroll={feed.onScroll}>
        {feed.pendingCount > 0 && (
          <Button kind="row" type="button" className="tickets-new-banner" onClick={feed.releaseHeld}>
            {newTicketsText(feed.pendingCount)}
          </Button>
        )}
        <TicketsList
          shown={filterTickets(feed.tickets, mode, activeSupervisorAlias)}
          mode={mode}
          dispatch={feed.dispatch}
          loaded={feed.loaded}
          labels={labels}
          openId={openId}
          detail={detail}
          busyId={busyId}
          onToggle={(id) => setOpenId((o) => (o === id ? null : id))}
          onAction={(t, a) => void actions.act(t, a)}
        />
      </div>
      {rejecting && (
        <RejectDialog
          ticket={rejecting}
          busy={busyId === rejecting.id}
          onBack={actions.cancelReject}
          onConfirm={(r) => void actions.confirmReject(r)}
        />
      )}
      {forcing && (
        <ForceCancelDialog
          ticket={forcing}
          busy={busyId === forcing.id}
          onBack={actions.cancelForce}
          onConfirm={() => void actions.confirmForce()}
        />
      )}
    </aside>
  );
}
