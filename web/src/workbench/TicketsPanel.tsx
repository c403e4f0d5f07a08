import { useCallback, useEffect, useRef, useState } from "react";
import { Dialog } from "../widgets/Dialog";
import { invoke } from "../bridge/shell";
import { api } from "../api/client";
import { useStore } from "../store/store";
import { CanvasThumb } from "./CanvasThumb";
import { loadWorkerLabels } from "../bots/supervisors";
import {
  ACTION_LABELS,
  actionsFor,
  actorText,
  cancelLabel,
  cardLines,
  checkMarks,
  checkText,
  clockOf,
  createTicketFeed,
  createTicketPoller,
  emptyState,
  eventText,
  filterTickets,
  formatShortNo,
  freshIds,
  isAnchoredAtTop,
  MAX_RETRIES,
  mergeTickets,
  needsForceConfirm,
  newTicketsText,
  onTicketChanged,
  pendingRows,
  recentEvents,
  stateView,
  statusBadge,
  ticketAccept,
  ticketCancel,
  ticketDetail,
  ticketForceCancel,
  ticketList,
  ticketReject,
  ticketRetry,
  ticketWaive,
  TONE_COLORS,
  type Action,
  type Dispatch,
  type Ticket,
} from "./tickets";
import { Button } from "../widgets/Button";

type Json = any;
const errText = (e: unknown) => (typeof e === "string" ? e : (e as Error)?.message) || "拿不到原因";
const labelCache = new Map<string, Promise<Record<string, string>>>();

export function TicketsPanel({ activeSupervisorAlias }: { activeSupervisorAlias: string }) {
  const connected = useStore((s) => s.connected);
  const user = useStore((s) => s.serverUser);
  const [tickets, setTickets] = useState<Ticket[]>([]);
  const [total, setTotal] = useState(0);
  const [dispatch, setDispatch] = useState<Dispatch>({});
  const [refreshError, setRefreshError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [detail, setDetail] = useState<{ id: string; data?: Json; error?: string } | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);
  const [rejecting, setRejecting] = useState<Ticket | null>(null);
  const [forcing, setForcing] = useState<Ticket | null>(null);
  const [labels, setLabels] = useState<Record<string, string>>({});
  const [mode, setMode] = useState<"all" | "supervisor">("all");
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

  useEffect(() => {
    if (!user) {
      setLabels({});
      return;
    }
    const key = `worker-labels:${user.id}`;
    let p = labelCache.get(key);
    if (!p) {
      p = loadWorkerLabels({
        getBots: () => api.getBots(String(user.id)),
        getBatchBotBindings: (ids) => api.getBatchBotBindings(ids),
        getPreferred: async () => {
          const id = await invoke("read_pindle_config", { key: "bot-identity" });
          const out: Record<string, string> = {};
          for (const [alias, e] of Object.entries(id ?? {})) {
            const b = (e as Json)?.bot_id;
            if (typeof b === "string" && b) out[alias] = b;
          }
          return out;
        },
      });
      labelCache.set(key, p);
    }
    let live = true;
    void p.then((l) => live && setLabels(l));
    return () => {
      live = false;
    };
  }, [user?.id]);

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

  const releaseHeld = () => {
    const rows = pendingRows(held.current, heldRows.current);
    held.current.clear();
    heldRows.current.clear();
    setPendingCount(0);
    setTickets((old) => mergeTickets(old, rows));
    if (list.current) list.current.scrollTop = 0;
  };

  const act = async (t: Ticket, action: Action) => {
    if (action === "reject") return setRejecting(t);
    if (action === "cancel" && needsForceConfirm(t)) return setForcing(t);
    setBusyId(t.id);
    setActionError(null);
    try {
      if (action === "accept") await ticketAccept(t.id);
      else if (action === "retry") await ticketRetry(t.id);
      else if (action === "waive") await ticketWaive(t.id, activeSupervisorAlias.trim(), "");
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
  const openRisk = async (agent: string) => {
    try {
      const id = await invoke("read_pindle_config", { key: "bot-identity" });
      const bot = id?.[agent]?.bot_id;
      if (typeof bot === "string" && bot) return useStore.getState().openBotRiskDialog({ botId: bot, name: agent });
    } catch {
      /* the settings instead */
    }
    useStore.getState().setUserSettingsOpen(true, "bots");
  };

  const shown = filterTickets(tickets, mode, activeSupervisorAlias);
  const empty = emptyState(dispatch);
  let body;
  if (mode === "supervisor" && shown.length === 0) body = <div className="tickets-empty">该总管还没有工单</div>;
  else if (empty)
    body = (
      <div className="tickets-empty-block" data-testid="tickets-empty-block">
        <div className="tickets-empty-icon">🧰</div>
        <div className="tickets-empty-title">{empty.title}</div>
        <div className="tickets-empty-body">{empty.body}</div>
        <Button type="button" kind="primary" onClick={() => useStore.getState().setUserSettingsOpen(true, "bots")}>
          {empty.primary}
        </Button>
        {empty.secondary && (
          <Button type="button" onClick={() => void openRisk(empty.agent!)}>
            {empty.secondary}
          </Button>
        )}
      </div>
    );
  else if (loaded && shown.length === 0)
    body = <div className="tickets-empty">还没有工单。在总管的私聊里派一张单试试。</div>;
  else
    body = shown.map((t) => (
      <div key={t.id}>
        <TicketCard
          ticket={t}
          labels={labels}
          open={openId === t.id}
          busy={busyId === t.id}
          onToggle={() => setOpenId((o) => (o === t.id ? null : t.id))}
          onAction={(a) => void act(t, a)}
        />
        {openId === t.id && <TicketDetailBody detail={detail?.id === t.id ? detail : null} />}
      </div>
    ));

  return (
    <aside className="tickets-panel" data-testid="tickets-panel">
      <CanvasThumb />
      <div className="tickets-head">
        <span className="tickets-title">工单({total})</span>
        <div role="radiogroup" aria-label="工单范围" className="tickets-mode">
          {(["all", "supervisor"] as const).map((m) => (
            <button
              key={m}
              type="button"
              role="radio"
              aria-checked={mode === m}
              className={mode === m ? "on" : ""}
              onClick={() => setMode(m)}
            >
              {m === "all" ? "全部" : "分别"}
            </button>
          ))}
        </div>
      </div>
      {refreshError ? (
        <div className="tickets-error">{`刷新失败：${refreshError}`}</div>
      ) : actionError ? (
        <div className="tickets-error">{actionError}</div>
      ) : null}
      <div
        className="tickets-list"
        ref={list}
        onScroll={() => {
          if (held.current.size && isAnchoredAtTop(openRef.current, list.current?.scrollTop ?? 0)) releaseHeld();
        }}
      >
        {pendingCount > 0 && (
          <button type="button" className="tickets-new-banner" onClick={releaseHeld}>
            {newTicketsText(pendingCount)}
          </button>
        )}
        {body}
      </div>
      {rejecting && (
        <RejectDialog
          ticket={rejecting}
          busy={busyId === rejecting.id}
          onBack={() => setRejecting(null)}
          onConfirm={(r) => void confirmReject(r)}
        />
      )}
      {forcing && (
        <ForceCancelDialog
          ticket={forcing}
          busy={busyId === forcing.id}
          onBack={() => setForcing(null)}
          onConfirm={() => void confirmForce()}
        />
      )}
    </aside>
  );
}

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
        <button type="button" className="ticket-title" onClick={onToggle} aria-expanded={open}>
          <span className="ticket-title-text">{lines.title}</span>
          <span className="chev">{open ? "▾" : "▸"}</span>
        </button>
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
          {t.last_event && <span title={t.last_event.kind}>{eventText(t.last_event)}</span>}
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

export function TicketDetailBody({ detail }: { detail: { data?: Json; error?: string } | null }) {
  if (detail?.error) return <div className="ticket-detail error">{`读不到这张单：${detail.error}`}</div>;
  if (!detail?.data) return <div className="ticket-detail">加载中…</div>;
  const t: Ticket = detail.data.ticket ?? {};
  const acceptance: Json[] = Array.isArray(detail.data.acceptance) ? detail.data.acceptance : [];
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
            <span className="muted">{clockOf(e.at)}</span> <span>{actorText(e.actor)}</span> <span>{eventText(e)}</span>
          </div>
        ))
      )}
    </div>
  );
}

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
