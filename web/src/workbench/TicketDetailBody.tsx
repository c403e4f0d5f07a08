// An opened ticket's detail: its acceptance items with their checks, and its recent events.
import {
  actorText,
  checkMarks,
  checkText,
  clockOf,
  eventText,
  recentEvents,
  stateView,
  type AcceptanceItem,
  type Ticket,
  type TicketDetail,
} from "./tickets";

export function TicketDetailBody({
  detail,
  labels = {},
}: {
  detail: { data?: TicketDetail; error?: string } | null;
  labels?: Record<string, string>;
}) {
  if (detail?.error) return <div className="ticket-detail error">{`读不到这张单：${detail.error}`}</div>;
  if (!detail?.data) return <div className="ticket-detail">加载中…</div>;
  const t: Ticket = detail.data.ticket ?? ({} as Ticket);
  const acceptance: AcceptanceItem[] = Array.isArray(detail.data.acceptance) ? detail.data.acceptance : [];
  const marks = checkMarks(detail.data.checks);
  const events = recentEvents(Array.isArray(detail.data.events) ? detail.data.events : []);
  const hint = stateView(t).hint;
  return (
    <div className="ticket-detail" data-testid="ticket-detail">
      <div className="ticket-detail-title">{t.title}</div>
      {hint && <div className="ticket-detail-hint">{hint}</div>}
      <div className="ticket-detail-clock">{`创建 ${clockOf(t.created_at)}${t.ended_at ? ` · 结束 ${clockOf(t.ended_at)}` : ` · 更新 ${clockOf(t.updated_at)}`}`}</div>
      <div className="ticket-section">验收项</div>
      {acceptance.length === 0 ? (
        <div className="muted">这张单没有验收项</div>
      ) : (
        acceptance.map((item, i) => {
          const m = marks.get(i);
          return (
            <div key={i} className="ticket-check">
              <span className={m === true ? "ok" : m === false ? "bad" : "muted"}>
                {m === true ? "✓" : m === false ? "✗" : "·"}
              </span>{" "}
              {checkText(item)}
            </div>
          );
        })
      )}
      <div className="ticket-section">最近的事件</div>
      {events.length === 0 ? (
        <div className="muted">还没有事件</div>
      ) : (
        events.map((e, i) => (
          <div key={e.id ?? i} className="ticket-event" title={e.kind}>
            <span className="muted">{clockOf(e.at)}</span> <span>{actorText(e.actor, labels)}</span>{" "}
            <span>{eventText(e, labels)}</span>
          </div>
        ))
      )}
    </div>
  );
}
