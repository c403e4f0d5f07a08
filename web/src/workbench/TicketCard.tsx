// One ticket in the list: its state's tone, title, route, timing, last event and the
// actions its state allows.
import {
  ACTION_LABELS,
  actionsFor,
  cancelLabel,
  cardLines,
  eventText,
  formatShortNo,
  needsForceConfirm,
  stateView,
  statusBadge,
  TONE_COLORS,
  type Action,
  type Ticket,
} from "./tickets";
import { Button } from "../widgets/Button";

export function TicketCard({
  ticket: t,
  labels,
  open,
  busy,
  onToggle,
  onAction,
}: {
  ticket: Ticket;
  labels: Record<string, string>;
  open: boolean;
  busy: boolean;
  onToggle(): void;
  onAction(a: Action): void;
}) {
  const view = stateView(t);
  const lines = cardLines(t, labels);
  const badge = statusBadge(t);
  const actions = actionsFor(t);
  const denied = t.state === "failed" && t.last_error_code === "command_denied";
  return (
    <div className="ticket-card" data-testid="ticket-card" data-state={t.state} data-ticket-id={t.id}>
      <div className="ticket-tone" style={{ background: TONE_COLORS[view.tone] }} />
      <div className="ticket-main">
        <Button kind="row" type="button" className="ticket-title" onClick={onToggle} aria-expanded={open}>
          <span className="ticket-title-text">{lines.title}</span>
          <span className="chev">{open ? "▾" : "▸"}</span>
        </Button>
        <div className="ticket-route">
          <span>{lines.route}</span>
          {!badge.mark && (
            <span className="ticket-badge-text" style={{ color: badge.color }}>
              {badge.text}
            </span>
          )}
        </div>
        <div className="ticket-timing">
          <span>{lines.timing}</span>
          {badge.mark && (
            <span
              className="ticket-mark"
              style={{ color: badge.color }}
              aria-label={badge.label}
              title={badge.label !== "已完成" && badge.label !== "失败" ? badge.label : undefined}
            >
              {badge.mark}
            </span>
          )}
        </div>
        {lines.notes && <div className="ticket-notes">{lines.notes}</div>}
        <div className="ticket-last">
          {t.last_event && <span title={t.last_event.kind}>{eventText(t.last_event, labels)}</span>}
          <span className="ticket-no">{formatShortNo(t.short_no)}</span>
        </div>
        {denied && <div className="ticket-denied">{t.last_error || "工人要执行的命令被执行前拦截拦下"}</div>}
        {actions.length > 0 && (
          <div className="ticket-actions">
            {actions.map((a) => (
              <Button
                key={a}
                type="button"
                disabled={busy}
                size="small"
                kind={a === "cancel" && needsForceConfirm(t) ? "warn" : "secondary"}
                onClick={() => onAction(a)}
              >
                {a === "cancel" ? cancelLabel(t) : ACTION_LABELS[a]}
              </Button>
            ))}
            {busy && <span className="ticket-busy">处理中…</span>}
          </div>
        )}
      </div>
    </div>
  );
}
