import { useEffect, useState, useCallback } from "react";
import { Dialog } from "../widgets/Dialog";
import { api } from "../api/client";
import { useStore } from "../store/store";
import {
  badCount,
  bucketColor,
  checkSummary,
  clockText,
  FILTERS,
  filterRows,
  hasEvidence,
  intervalLabel,
  isPaused,
  lastCheckText,
  mainNumber,
  monitorApi,
  notificationTitle,
  notifyLines,
  notifyTargetText,
  ruleLines,
  ruleText,
  stampText,
  stateColor,
  stateName,
  STATES,
  targetText,
  TEXTS,
  useMonitorDialog,
  type MonitorCheck,
  type MonitorDetail,
  type MonitorNote,
  type MonitorRecord,
  type MonitorRow,
  type NotifyCtx,
} from "./monitors";
import { loadWorkerLabels, readLocalBotDmMap } from "../bots/supervisors";
import { Button } from "../widgets/Button";
import { toggled } from "../lib/toggled";

export async function buildNotifyTargetCtx(userId: string | null): Promise<NotifyCtx> {
  const map = (await readLocalBotDmMap().catch(() => null)) ?? {};
  const dmToAlias: Record<string, string> = {};
  const preferred: Record<string, string> = {};
  for (const [alias, e] of Object.entries(map)) {
    if (e.dm_id && !(e.dm_id in dmToAlias)) dmToAlias[e.dm_id] = alias;
    if (e.bot_id) preferred[alias] = e.bot_id;
  }
  let labels: Record<string, string> = {};
  if (userId) {
    labels = await loadWorkerLabels({
      getBots: () => api.getBots(userId),
      getBatchBotBindings: (ids) => api.getBatchBotBindings(ids),
      getPreferred: async () => preferred,
    }).catch(() => ({}));
  }
  return { dmToAlias, labels };
}
const ctxCache = new Map<string, Promise<NotifyCtx>>();
export function loadNotifyTargetCtx(userId: string | null): Promise<NotifyCtx> {
  const key = userId ?? "(anonymous)";
  let p = ctxCache.get(key);
  if (!p) {
    p = buildNotifyTargetCtx(userId).catch(() => ({ dmToAlias: {}, labels: {} }));
    ctxCache.set(key, p);
  }
  return p;
}

export function MonitorModal() {
  const { open, detailId, notifOpen, closeModal } = useMonitorDialog();
  if (!open) return null;
  return (
    <Dialog onClose={closeModal} backdropClassName="mon-backdrop" className="mon-panel" label="监控">
      {detailId ? <DetailPane id={detailId} /> : notifOpen ? <NotificationsPane /> : <ListPane />}
    </Dialog>
  );
}

export function StateDot({ state }: { state: string }) {
  return (
    <i
      className={`mon-dot${state === "paused" ? " paused" : ""}`}
      title={stateName(state)}
      style={state === "paused" ? undefined : { background: stateColor(state) }}
    />
  );
}
export function StateBadge({ state }: { state: string }) {
  const s = STATES[state] ?? STATES.unknown;
  return (
    <span
      className={`mon-pill${state === "paused" ? " paused" : ""}`}
      style={state === "paused" ? undefined : { color: s.color, borderColor: s.border, background: s.wash }}
    >
      {stateName(state)}
    </span>
  );
}

export function DeleteConfirm({ name, onCancel, onConfirm }: { name: string; onCancel(): void; onConfirm(): void }) {
  return (
    <Dialog
      onClose={onCancel}
      closeOnOutside={false}
      backdropClassName="mon-confirm-backdrop"
      className="mon-confirm"
      label="删除监控"
    >
      <div className="wb-dialog-title">{`删除监控「${name}」？`}</div>
      <div className="wb-dialog-text">会立即停止检查，并从列表移除。</div>
      <div className="wb-dialog-text">历史检查记录（最近 500 条）仍可在库里查到。</div>
      <div className="error-line">此操作不可撤销</div>
      <div className="wb-dialog-buttons">
        <Button type="button" onClick={onCancel}>
          取消
        </Button>
        <Button type="button" kind="danger" onClick={onConfirm}>
          删除
        </Button>
      </div>
    </Dialog>
  );
}

function ListPane() {
  const store = useMonitorDialog();
  const user = useStore((s) => s.serverUser);
  const [rows, setRows] = useState<MonitorRow[] | null>(null);
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [error, setError] = useState(false);
  const [filter, setFilter] = useState("all");
  const [busy, setBusy] = useState<string | null>(null);
  const [ctx, setCtx] = useState<NotifyCtx | null>(null);
  const [confirm, setConfirm] = useState<MonitorRecord | null>(null);
  const load = useCallback(
    () =>
      monitorApi.list("all").then(
        (r) => {
          setRows(Array.isArray(r?.monitors) ? r.monitors : []);
          setCounts(r?.counts ?? {});
          useMonitorDialog.getState().setCounts(r?.counts ?? null);
          useMonitorDialog.getState().setUnread(typeof r?.unread === "number" ? r.unread : 0);
          setError(false);
        },
        () => setError(true),
      ),
    [],
  );
  const userId = user ? String(user.id) : null;
  useEffect(() => {
    void loadNotifyTargetCtx(userId).then(setCtx);
    void load();
    const t = setInterval(load, 10_000);
    return () => clearInterval(t);
  }, [userId, load]);
  const run = async (id: string, fn: () => Promise<unknown>) => {
    setBusy(id);
    try {
      await fn();
    } catch {
      setError(true);
    }
    await load();
    setBusy(null);
  };
  const shown = rows ? filterRows(rows, filter) : [];
  const bad = badCount(counts);
  const unknown = typeof counts?.unknown === "number" ? counts.unknown : 0;
  return (
    <>
      <div className="mon-head">
        <span className="mon-title">监控</span>
        {bad > 0 && (
          <span
            className="mon-pill"
            style={{ color: STATES.bad.color, borderColor: STATES.bad.border }}
          >{`${bad} 异常`}</span>
        )}
        {unknown > 0 && (
          <span
            className="mon-pill"
            style={{ color: STATES.unknown.color, borderColor: STATES.unknown.border }}
          >{`${unknown} 未知`}</span>
        )}
        <span className="grow" />
        <Button type="button" size="small" title="站内通知" onClick={store.openNotifications}>
          {`通知${store.unread > 0 ? ` (${store.unread})` : ""}`}
        </Button>
        <span className="ro-tag">只读</span>
        <Button type="button" kind="icon" title="关闭" onClick={store.closeModal}>
          ×
        </Button>
      </div>
      <div className="mon-hint">{TEXTS.ruleHint}</div>
      <div className="mon-filters">
        {FILTERS.map((f) => (
          <Button
            key={f.id}
            type="button"
            size="small"
            kind={filter === f.id ? "primary" : "secondary"}
            onClick={() => setFilter(f.id)}
          >
            {f.label}
          </Button>
        ))}
        <span className="grow" />
        <span className="muted">{`${rows?.length ?? 0} 个监控${error ? ` · ${TEXTS.refreshFailed}` : ""}`}</span>
      </div>
      <div className="mon-table">
        <div className="mon-row mon-row-head">
          <span />
          <span>名称</span>
          <span>目标</span>
          <span>主数字</span>
          <span>频率</span>
          <span>上次检查</span>
          <span>通知对象</span>
          <span>操作</span>
        </div>
        {rows === null ? (
          <div className="muted center">加载中…</div>
        ) : shown.length === 0 ? (
          <div className="muted center">{rows.length === 0 ? TEXTS.empty : "这个筛选下没有监控。"}</div>
        ) : (
          shown.map((row) => {
            const m = row.monitor ?? ({} as MonitorRecord);
            const num = mainNumber(row);
            const target = notifyTargetText(m, ctx);
            const paused = isPaused(m);
            return (
              <div
                key={m.id}
                data-testid="monitor-row"
                className={`mon-row${paused ? " paused" : ""}${busy === m.id ? " busy" : ""}`}
              >
                <Button type="button" kind="plain" className="mon-row-main" onClick={() => store.showDetail(m.id)}>
                  <StateDot state={m.state} />
                  <span className="mon-name">
                    <b className={paused ? "muted" : ""}>{m.name}</b>
                    <small>{ruleText(m)}</small>
                  </span>
                  <span className="mon-target" title={targetText(m)}>
                    {targetText(m)}
                  </span>
                  <span className="mon-num" style={{ color: stateColor(m.state) }}>
                    {num.value} <small>{num.unit}</small>
                  </span>
                  <span>{intervalLabel(m.interval_secs)}</span>
                  <span>{lastCheckText(row)}</span>
                  <span style={{ color: target.muted ? "var(--text-faint)" : "var(--text-soft)" }}>{target.text}</span>
                </Button>
                <span className="mon-actions">
                  {paused ? (
                    <Button
                      disabled={busy === m.id}
                      type="button"
                      kind="ok"
                      size="small"
                      onClick={() => void run(m.id, () => monitorApi.resume(m.id))}
                    >
                      启动
                    </Button>
                  ) : (
                    <>
                      <Button
                        disabled={busy === m.id}
                        type="button"
                        size="small"
                        title="静音 8 小时（只压正常/注意，异常照推）"
                        onClick={() => void run(m.id, () => monitorApi.mute(m.id, 8))}
                      >
                        静音
                      </Button>
                      <Button
                        disabled={busy === m.id}
                        type="button"
                        size="small"
                        onClick={() => void run(m.id, () => monitorApi.pause(m.id))}
                      >
                        停止
                      </Button>
                    </>
                  )}
                  <Button
                    disabled={busy === m.id}
                    type="button"
                    kind="danger"
                    size="small"
                    onClick={() => setConfirm(m)}
                  >
                    删除
                  </Button>
                </span>
              </div>
            );
          })
        )}
      </div>
      {confirm && (
        <DeleteConfirm
          name={confirm.name}
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const id = confirm.id;
            setConfirm(null);
            void run(id, () => monitorApi.remove(id));
          }}
        />
      )}
    </>
  );
}

function NotificationsPane() {
  const store = useMonitorDialog();
  const [list, setList] = useState<MonitorNote[] | null>(null);
  const [error, setError] = useState(false);
  const [busy, setBusy] = useState(false);
  const load = () =>
    monitorApi.notifications(50).then(
      (r) => {
        setList(Array.isArray(r) ? r : Array.isArray(r?.notifications) ? r.notifications : []);
        setError(false);
      },
      () => setError(true),
    );
  useEffect(() => void load(), []);
  return (
    <>
      <div className="mon-head">
        <Button type="button" size="small" onClick={store.backToList}>
          返回
        </Button>
        <span className="mon-title">通知</span>
        {store.unread > 0 && <span className="mon-pill">{`${store.unread} 条未读`}</span>}
        <span className="grow" />
        <Button
          type="button"
          size="small"
          title="把全部未读标记为已读"
          disabled={busy || store.unread === 0}
          onClick={async () => {
            setBusy(true);
            try {
              await monitorApi.markAllRead();
              store.setUnread(0);
              await load();
            } finally {
              setBusy(false);
            }
          }}
        >
          全部已读
        </Button>
        <Button type="button" kind="icon" title="关闭" onClick={store.closeModal}>
          ×
        </Button>
      </div>
      <div className="mon-notes">
        {list === null ? (
          <div className="muted center">加载中…</div>
        ) : list.length === 0 ? (
          <div className="muted center">还没有通知。监控状态变化时会出现这里。</div>
        ) : (
          list.map((n) => (
            <Button
              kind="row"
              key={n.id}
              type="button"
              className="mon-note"
              onClick={() => store.showDetail(n.monitor_id)}
            >
              {!n.read_at && <i className="unread-dot" title="未读" />}
              <span className="muted">{stampText(n.created_at)}</span>
              <StateBadge state={n.state} />
              <b>{n.monitor_name}</b>
              <span title={n.summary}>{notificationTitle(n.summary)}</span>
              {n.send_error && <span className="error-line">{`通知发送失败：${n.send_error}`}</span>}
            </Button>
          ))
        )}
        {error && <div className="error-line">通知加载失败，返回再试一次</div>}
      </div>
    </>
  );
}

function DetailPane({ id }: { id: string }) {
  const store = useMonitorDialog();
  const [d, setD] = useState<MonitorDetail | null>(null);
  const [error, setError] = useState(false);
  const [gone, setGone] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const [openEvidence, setOpenEvidence] = useState<Set<number>>(new Set());
  const reloadCounts = () =>
    monitorApi.list("all").then(
      (r) => {
        store.setCounts(r?.counts ?? null);
        store.setUnread(typeof r?.unread === "number" ? r.unread : 0);
      },
      () => undefined,
    );
  useEffect(() => {
    let stop = false;
    let t: ReturnType<typeof setInterval> | null = null;
    const load = () =>
      monitorApi.get(id).then(
        (r) => {
          setD(r);
          setError(false);
        },
        (e) => {
          const text = typeof e === "string" ? e : ((e as Error)?.message ?? "");
          // A monitor that is gone stays gone: say so and stop asking.
          if (text.startsWith("监控不存在或已删除")) {
            setGone(text);
            stop = true;
            if (t) clearInterval(t);
          } else setError(true);
        },
      );
    void load();
    t = setInterval(() => !stop && void load(), 15_000);
    return () => {
      if (t) clearInterval(t);
    };
  }, [id]);
  const m = d?.monitor ?? ({} as MonitorRecord);
  const act = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await fn();
      setD(await monitorApi.get(id));
      await reloadCounts();
    } catch {
      setError(true);
    } finally {
      setBusy(false);
    }
  };
  const head = (
    <div className="mon-head">
      <Button type="button" size="small" onClick={store.backToList}>
        返回
      </Button>
      {d && <b className="mon-detail-name">{m.name}</b>}
      {d && <StateBadge state={m.state} />}
      <span className="grow" />
      {d && (
        <>
          <Button type="button" size="small" disabled={busy} onClick={() => void act(() => monitorApi.mute(id, 8))}>
            静音
          </Button>
          <Button
            type="button"
            size="small"
            disabled={busy}
            onClick={() => void act(() => (isPaused(m) ? monitorApi.resume(id) : monitorApi.pause(id)))}
          >
            {isPaused(m) ? "启动" : "停止"}
          </Button>
          <Button
            type="button"
            kind="danger"
            size="small"
            title="删除"
            disabled={busy}
            onClick={() => setConfirm(true)}
          >
            删除
          </Button>
        </>
      )}
      <Button type="button" kind="icon" title="关闭" onClick={store.closeModal}>
        ×
      </Button>
    </div>
  );
  if (gone)
    return (
      <>
        {head}
        <div className="error-line center">{gone}</div>
      </>
    );
  if (!d)
    return (
      <>
        {head}
        <div className="muted center">{error ? "详情加载失败，15 秒后重试" : "加载中…"}</div>
      </>
    );
  const buckets: (string | null)[] = Array.isArray(d.buckets) ? d.buckets : [];
  const checks: MonitorCheck[] = Array.isArray(d.checks) ? d.checks : [];
  const bad = m.consecutive_bad ?? d.consecutive_bad ?? 0;
  return (
    <>
      {head}
      <div className="mon-detail">
        <div className="mon-section">
          最近 24 小时状态 <small className="muted">96 格 × 15 分钟 · 最新在右</small>
        </div>
        <div className="mon-buckets" data-testid="monitor-buckets">
          {buckets.map((b, i) => (
            <i key={i} style={{ background: bucketColor(b) }} title={b ? stateName(b) : "无检查"} />
          ))}
        </div>
        <div className="mon-legend">
          {["ok", "warn", "bad", "unknown"].map((s) => (
            <span key={s}>
              <i style={{ background: stateColor(s) }} /> {stateName(s)}
            </span>
          ))}
        </div>
        <div className="mon-stats">
          <div className="mon-stat">
            <div className="muted">连续失败次数</div>
            <div style={{ color: bad > 0 ? STATES.bad.color : undefined }}>{bad}</div>
          </div>
          <div className="mon-stat">
            <div className="muted">最近一次检查耗时</div>
            <div>{typeof d.last_duration_ms === "number" ? `${(d.last_duration_ms / 1000).toFixed(1)} s` : "—"}</div>
          </div>
        </div>
        <div className="mon-columns">
          <div className="mon-timeline">
            {checks.length === 0 && <div className="muted">还没有检查记录</div>}
            {checks.map((c, i) => (
              <div key={c.id ?? i} className="mon-check">
                <span className="muted">{clockText(c.ts)}</span> <StateBadge state={c.state} />{" "}
                <span title={checkSummary(c)}>{checkSummary(c)}</span>
                {hasEvidence(c) && (
                  <Button type="button" size="small" onClick={() => setOpenEvidence((s) => toggled(s, i))}>
                    {openEvidence.has(i) ? "证据 ▾" : "证据 ▸"}
                  </Button>
                )}
                {openEvidence.has(i) && <pre className="mon-evidence">{c.evidence}</pre>}
              </div>
            ))}
          </div>
          <div className="mon-side">
            <SideCard title="判定规则" lines={ruleLines(m)} />
            <SideCard title="通知策略" lines={notifyLines(m)} />
            {d.notify_error && <div className="error-line">{`通知发送失败：${d.notify_error}`}</div>}
            <div className="muted">{TEXTS.notifyHint}</div>
            <div className="mon-hint">
              要改判定规则，跟机器人说：<b>{`把「${m.name}」的阈值改成 …`}</b>
            </div>
          </div>
        </div>
      </div>
      {confirm && (
        <DeleteConfirm
          name={m.name}
          onCancel={() => setConfirm(false)}
          onConfirm={async () => {
            setConfirm(false);
            try {
              await monitorApi.remove(id);
              await reloadCounts();
              store.backToList();
            } catch {
              setError(true);
            }
          }}
        />
      )}
    </>
  );
}

function SideCard({ title, lines }: { title: string; lines: { k: string; v: string }[] }) {
  return (
    <div className="mon-card">
      <div className="mon-card-head">
        {title} <span className="ro-tag">只读</span>
      </div>
      {lines.map((l) => (
        <div key={l.k} className="mon-kv">
          <span className="muted">{l.k}</span>
          <span>{l.v}</span>
        </div>
      ))}
    </div>
  );
}
