// The page's one supervised link to the local agent gateway: heartbeat, reconnects with
// back-off, the session it resumes, the send journal, and the runtime recovery.
import { useEffect, useRef, useState } from "react";
import { heldListeners, type Invoke, invoke as shellInvoke, listen as shellListen } from "../shell/shell";
import { afterRuntimeRestart } from "../runtime/restart";

export type LinkState = "offline" | "connecting" | "connected" | "reconnecting" | "reconnect-failed";
export interface LinkStatus {
  state: LinkState;
  attempt: number;
  nextDelayMs: number | null;
  sessionId: string | null;
}
export interface BqError {
  kind: string;
  message: string;
  hint: string;
}

export const HEARTBEAT_IDLE_MS = 30_000;
export const HEARTBEAT_WAIT_MS = 5_000;
export const DEAD_AFTER = 2;
export const BACKOFF_MS = [1000, 2000, 4000, 8000, 16000];
export const MAX_DELAY_MS = 16_000;
export const FATAL_KINDS = ["unauthorized", "bad-request"];
export const DEFAULT_AGENT = "ostrel";

export interface Clock {
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(t: unknown): void;
}
export const pageClock: Clock = {
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

export function isBqError(v: unknown): v is BqError {
  const o = v as BqError;
  return (
    typeof o === "object" &&
    o !== null &&
    typeof o.kind === "string" &&
    typeof o.message === "string" &&
    typeof o.hint === "string"
  );
}

export function normalizeBqError(v: unknown): BqError {
  if (isBqError(v)) return v;
  const message = typeof v === "string" ? v : v instanceof Error ? v.message : String(v);
  return { kind: "protocol", message, hint: "请把日志发给开发者。" };
}

// heartbeat

export function createHeartbeat({
  ping,
  onDead,
  clock = pageClock,
  idleMs = HEARTBEAT_IDLE_MS,
  waitMs = HEARTBEAT_WAIT_MS,
}: {
  ping: () => Promise<unknown>;
  onDead: (failures: number) => void;
  clock?: Clock;
  idleMs?: number;
  waitMs?: number;
}) {
  let timer: unknown = null;
  let failures = 0;
  let stopped = true;
  const clear = () => {
    if (timer !== null) clock.clearTimer(timer);
    timer = null;
  };
  const arm = () => {
    clear();
    if (!stopped) timer = clock.setTimer(probe, idleMs);
  };
  function probe() {
    if (stopped) return;
    void ping().catch(() => undefined);
    if (stopped) return;
    clear();
    timer = clock.setTimer(() => {
      timer = null;
      failures += 1;
      if (failures >= DEAD_AFTER) {
        stopped = true;
        onDead(failures);
        return;
      }
      probe();
    }, waitMs);
  }
  // Any sign of life starts the count of missed answers again.
  const fresh = () => {
    failures = 0;
    arm();
  };
  return {
    noteActivity: fresh,
    start() {
      stopped = false;
      fresh();
    },
    stop() {
      stopped = true;
      clear();
    },
    failures: () => failures,
    reset: fresh,
    running: () => !stopped,
  };
}
export type Heartbeat = ReturnType<typeof createHeartbeat>;

// journal

export interface JournalEntry {
  seq: number;
  sessionId: string;
  content: string;
  state: "pending" | "in-flight" | "confirmed" | "uncertain";
  at: number;
}
export interface JournalStorage {
  load(): JournalEntry[];
  save(entries: JournalEntry[]): void;
}
export function memoryStorage(): JournalStorage {
  let kept: JournalEntry[] = [];
  return {
    load: () => kept.map((e) => ({ ...e })),
    save: (entries) => void (kept = entries.map((e) => ({ ...e }))),
  };
}

export function createJournal(storage: JournalStorage = memoryStorage(), clock: Clock = pageClock) {
  const entries = storage.load();
  let next = entries.reduce((m, e) => Math.max(m, e.seq), 0) + 1;
  const save = () => storage.save(entries);
  const bySeq = (seq: number) => entries.find((e) => e.seq === seq);
  const move = (seq: number, from: JournalEntry["state"][], to: JournalEntry["state"]) => {
    const e = bySeq(seq);
    if (e && from.includes(e.state)) {
      e.state = to;
      save();
    }
  };
  const moveAll = (sessionId: string, to: JournalEntry["state"]) => {
    let changed = false;
    for (const e of entries) {
      if (e.sessionId === sessionId && e.state === "in-flight") {
        e.state = to;
        changed = true;
      }
    }
    if (changed) save();
  };
  const unconfirmed = (sessionId: string) =>
    entries.filter((e) => e.sessionId === sessionId && e.state !== "confirmed").sort((a, b) => a.seq - b.seq);
  return {
    append(sessionId: string, content: string): JournalEntry {
      const e: JournalEntry = { seq: next++, sessionId, content, state: "pending", at: clock.now() };
      entries.push(e);
      save();
      return { ...e };
    },
    markInFlight: (seq: number) => move(seq, ["pending"], "in-flight"),
    markConfirmed: (seq: number) => move(seq, ["pending", "in-flight", "uncertain"], "confirmed"),
    markUncertain: (seq: number) => move(seq, ["pending", "in-flight"], "uncertain"),
    markAllInFlightUncertain: (sessionId: string) => moveAll(sessionId, "uncertain"),
    confirmAllInFlight: (sessionId: string) => moveAll(sessionId, "confirmed"),
    entries: (sessionId?: string) =>
      entries.filter((e) => sessionId === undefined || e.sessionId === sessionId).map((e) => ({ ...e })),
    unconfirmed: (sessionId: string) => unconfirmed(sessionId).map((e) => ({ ...e })),
    restore(sessionId: string, serverContents: string[]) {
      const restored: JournalEntry[] = [];
      let skipped = 0;
      for (const e of unconfirmed(sessionId)) {
        if (serverContents.includes(e.content)) {
          e.state = "confirmed";
          skipped++;
        } else restored.push({ ...e });
      }
      if (skipped) save();
      return { restored, skipped };
    },
  };
}
export type Journal = ReturnType<typeof createJournal>;

// link

export interface ConnectResult {
  sessionId: string | null;
  resumed?: boolean;
  messageCount?: number;
  messages?: { role: string; content: string }[];
}

export function createLink({
  connect,
  journal,
  onStatus,
  onResume,
  clock = pageClock,
  backoffMs = BACKOFF_MS,
  fatalKinds = FATAL_KINDS,
  maxAttempts = BACKOFF_MS.length,
}: {
  connect: (sessionId?: string) => Promise<ConnectResult>;
  journal: Journal;
  onStatus?: (s: LinkStatus) => void;
  onResume?: (r: {
    sessionId: string | null;
    resumed?: boolean;
    messages: { role: string; content: string }[];
    restored: JournalEntry[];
  }) => void;
  clock?: Clock;
  backoffMs?: number[];
  fatalKinds?: string[];
  maxAttempts?: number;
}) {
  let state: LinkState = "offline";
  let attempt = 0;
  let nextDelayMs: number | null = null;
  let sessionId: string | null = null;
  let retry: unknown = null;
  let inFlight = false;
  let stopped = false;
  const status = (): LinkStatus => ({ state, attempt, nextDelayMs, sessionId });
  const publish = () => onStatus?.(status());
  // Offline with the count reset: after a failure that no retry can mend, or the stop.
  const settleOffline = () => {
    state = "offline";
    attempt = 0;
    nextDelayMs = null;
    publish();
  };
  const cancelRetry = () => {
    if (retry !== null) clock.clearTimer(retry);
    retry = null;
  };
  const retryLater = (delayMs: number) => {
    cancelRetry();
    retry = clock.setTimer(() => {
      retry = null;
      void tryConnect();
    }, delayMs);
  };
  const delayFor = (n: number) =>
    Math.min(backoffMs[n - 1] ?? backoffMs[backoffMs.length - 1] ?? MAX_DELAY_MS, MAX_DELAY_MS);

  async function tryConnect(): Promise<void> {
    if (stopped || inFlight) return;
    inFlight = true;
    if (state !== "connected") {
      state = state === "reconnecting" || attempt > 0 ? "reconnecting" : "connecting";
      nextDelayMs = null;
      publish();
    }
    try {
      const r = await connect(sessionId ?? undefined);
      inFlight = false;
      if (stopped) return;
      sessionId = r.sessionId ?? null;
      state = "connected";
      attempt = 0;
      nextDelayMs = null;
      cancelRetry();
      publish();
      if (r.messages) {
        const { restored } = journal.restore(
          sessionId ?? "",
          r.messages.map((m) => m.content),
        );
        onResume?.({ sessionId, resumed: r.resumed, messages: r.messages, restored });
      }
    } catch (e) {
      inFlight = false;
      if (stopped) return;
      const kind = (e as { kind?: unknown })?.kind;
      if (typeof kind === "string" && fatalKinds.includes(kind)) return settleOffline();
      if (attempt >= maxAttempts) {
        state = "reconnect-failed";
        nextDelayMs = null;
        publish();
        return;
      }
      attempt += 1;
      nextDelayMs = delayFor(attempt);
      state = "reconnecting";
      publish();
      retryLater(nextDelayMs);
    }
  }

  return {
    async start() {
      stopped = false;
      state = "offline";
      attempt = 0;
      await tryConnect();
    },
    drop() {
      if (stopped) return;
      if (sessionId) journal.markAllInFlightUncertain(sessionId);
      cancelRetry();
      if (state === "reconnect-failed") return;
      state = "reconnecting";
      attempt = 0;
      nextDelayMs = Math.min(backoffMs[0] ?? 1000, MAX_DELAY_MS);
      publish();
      retryLater(nextDelayMs);
    },
    reconnectNow() {
      stopped = false;
      attempt = 0;
      cancelRetry();
      return tryConnect();
    },
    status,
    stop() {
      stopped = true;
      cancelRetry();
      settleOffline();
    },
  };
}
export type Link = ReturnType<typeof createLink>;

export function statusLabel(s: LinkStatus): string {
  switch (s.state) {
    case "connected":
      return "在线";
    case "connecting":
      return "连接中…";
    case "reconnecting":
      return `连接断开，重连中（第 ${s.attempt} 次，${s.nextDelayMs === null ? 0 : Math.round(s.nextDelayMs / 1000)}s 后重试）`;
    case "reconnect-failed":
      return "连接已断开，点击重新连接";
    default:
      return "离线";
  }
}
export const isOnline = (s: LinkStatus) => s.state === "connected";

// the page's watchdog

type Listen = <T>(event: string, handler: (e: { payload: T }) => void) => Promise<() => void>;
let deps: { invoke: Invoke; listen: Listen; clock: Clock } = {
  invoke: shellInvoke,
  listen: (event, handler) => shellListen(event, handler as never),
  clock: pageClock,
};
export function setLinkDepsForTests(next: Partial<typeof deps>) {
  deps = { ...deps, ...next };
}

let currentHeartbeat: Heartbeat | null = null;
let currentLink: Link | null = null;
const journal = createJournal();
const OFFLINE: LinkStatus = { state: "offline", attempt: 0, nextDelayMs: null, sessionId: null };
let lastStatus: LinkStatus = OFFLINE;
let lastSession: { agent: string; sessionId: string } | null = null;
let currentAgent: string | null = null;

export function resetLinkForTests() {
  currentHeartbeat?.stop();
  currentLink?.stop();
  currentHeartbeat = null;
  currentLink = null;
  lastStatus = OFFLINE;
  lastSession = null;
  currentAgent = null;
}

export async function connect(agent: string, sessionId?: string | null) {
  try {
    const r = await deps.invoke("bq_connect", {
      agent,
      sessionId: sessionId ?? null,
    });
    currentAgent = agent;
    if (r?.serverSessionId) {
      lastSession = { agent, sessionId: r.serverSessionId };
      currentHeartbeat?.reset();
    }
    return r;
  } catch (e) {
    throw normalizeBqError(e);
  }
}

export function agentOf(): string {
  if (!currentAgent)
    throw { kind: "not-ready", message: "还没有连接任何 agent", hint: "先调用 connect(agent)。" } satisfies BqError;
  return currentAgent;
}

export async function history(sessionId?: string | null) {
  try {
    return await deps.invoke("bq_history", { agent: agentOf(), sessionId: sessionId ?? null });
  } catch (e) {
    throw normalizeBqError(e);
  }
}

export async function startWatchdog(
  callbacks: {
    status?: (s: LinkStatus) => void;
    connected?: (attempt: number) => void;
    disconnected?: () => void;
    reconnectFailed?: (attempt: number) => void;
  } = {},
): Promise<() => void> {
  const agentNow = () => lastSession?.agent ?? currentAgent ?? DEFAULT_AGENT;
  const heartbeat = createHeartbeat({
    ping: () => deps.invoke("bq_ping", { agent: currentAgent ?? agentNow() }),
    onDead: () => {
      callbacks.disconnected?.();
      currentLink?.drop();
    },
    clock: deps.clock,
  });
  currentHeartbeat = heartbeat;
  const link: Link = createLink({
    journal,
    clock: deps.clock,
    connect: async (sessionId) => {
      const agent = agentNow();
      const r = await connect(agent, sessionId ?? lastSession?.sessionId ?? null);
      // Every successful connect watches the link again, also after a dead heartbeat.
      heartbeat.start();
      let messages: { role: string; content: string }[] | undefined;
      try {
        const h = await history(r?.serverSessionId ?? null);
        messages = (h?.messages ?? []).map((m: { role: string; content: string }) => ({
          role: m.role,
          content: m.content,
        }));
      } catch (e) {
        console.warn("[bqClient] 恢复时拉历史失败：", e);
      }
      return { sessionId: r?.serverSessionId ?? null, resumed: r?.resumed, messageCount: r?.messageCount, messages };
    },
    onStatus: (s) => {
      lastStatus = s;
      callbacks.status?.(s);
      if (s.state === "connected") callbacks.connected?.(s.attempt);
      if (s.state === "reconnect-failed") callbacks.reconnectFailed?.(s.attempt);
    },
    onResume: ({ messages, restored }) => {
      if (restored.length)
        console.log(`[bqClient] 恢复：服务端 ${messages.length} 条，本地补 ${restored.length} 条未确认`);
    },
  });
  currentLink = link;
  const mine = (agent: unknown) => typeof agent === "string" && agent === agentNow();
  const held = heldListeners((e) => console.warn("[useBqLink] 启动连接监管失败：", e));
  const keep = held.keep;
  // Only the link's own agent counts: another conversation's heartbeat says nothing here.
  await keep(
    deps.listen<{ agent?: string }>("bq:heartbeat", (e) => {
      if (mine(e.payload?.agent)) heartbeat.noteActivity();
    }),
  );
  await keep(
    deps.listen<{ agent?: string; state?: string }>("bq:state", (e) => {
      if (!mine(e.payload?.agent)) return;
      const st = link.status().state;
      if (e.payload?.state === "disconnected" && st === "connected") link.drop();
      else if (e.payload?.state === "connected" && (st === "reconnecting" || st === "reconnect-failed"))
        void link.reconnectNow();
    }),
  );
  heartbeat.start();
  await link.start();
  return () => {
    held.end();
    heartbeat.stop();
    link.stop();
    if (currentHeartbeat === heartbeat) currentHeartbeat = null;
    if (currentLink === link) currentLink = null;
  };
}

export const linkStatus = () => lastStatus;
export const linkStatusText = () => statusLabel(lastStatus);
export const linkIsOnline = () => isOnline(lastStatus);
export function reconnectNow(): Promise<void> {
  return currentLink ? currentLink.reconnectNow() : Promise.resolve();
}
afterRuntimeRestart("reconnect", reconnectNow);

export function useBqLink(enabled: boolean) {
  const [status, setStatus] = useState<LinkStatus>(lastStatus);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    if (!enabled) return;
    let stop: (() => void) | null = null;
    let gone = false;
    startWatchdog({ status: (s) => alive.current && setStatus(s) }).then(
      (fn) => {
        if (gone) fn();
        else {
          stop = fn;
          setStatus(lastStatus);
        }
      },
      (e) => console.warn("[useBqLink] 启动连接监管失败：", e),
    );
    return () => {
      gone = true;
      alive.current = false;
      stop?.();
    };
  }, [enabled]);
  return {
    status,
    label: statusLabel(status),
    online: isOnline(status),
    reconnect: () => reconnectNow().then(() => alive.current && setStatus(lastStatus)),
  };
}

// runtime recovery

// The gateway diagnosis says "无" when it has nothing to report.
export function lastGatewayError(diag: { lastError?: unknown } | null | undefined): string {
  const e = typeof diag?.lastError === "string" ? diag.lastError.trim() : "";
  return e === "无" ? "" : e;
}

export function classifyRecoverError(message: string): { kind: string; message: string } {
  const m = message ?? "";
  if (m.includes("启动超时")) return { kind: "health", message: m };
  if (m.includes("未拿到端口")) return { kind: "port", message: m };
  if (m.includes("启动失败")) return { kind: "start", message: m };
  return { kind: "unknown", message: m || "运行时恢复失败（未知原因）" };
}

export async function recoverRuntime({ invoke }: { invoke: Invoke } = { invoke: deps.invoke }) {
  try {
    const r = await invoke("ensure_runtime_running");
    if (!r || typeof r.port !== "number" || r.port === 0) {
      return { ok: false as const, kind: "port", message: "运行时已启动但未拿到端口，请重启应用" };
    }
    return { ok: true as const, result: r };
  } catch (e) {
    const text =
      typeof e === "string" ? e : typeof (e as Error)?.message === "string" ? (e as Error).message : String(e);
    const c = classifyRecoverError(text);
    return { ok: false as const, ...c };
  }
}
