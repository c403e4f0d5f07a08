// Timing lines for what users feel as speed (view switches, incoming messages, playback):
// each goes to the console and, in order, into the program's timing log (kept a week like
// the daily logs, apart from the page's error log), so a slow switch a user reports can be
// read afterwards. Also the trace of one view switch, the
// freeze window after it, and a loader that runs each keyed start-up load once per page.
import { invoke } from "../shell/shell";

// the line

type Fields = Record<string, unknown>;

function fieldText(value: unknown): string {
  if (typeof value === "number") return Number.isFinite(value) ? String(Math.round(value * 10) / 10) : String(value);
  return String(value);
}

export function timingLine(key: string, fields: Fields = {}): string {
  let line = `[timing] ${key}`;
  for (const [name, value] of Object.entries(fields)) {
    if (value === null || value === undefined) continue;
    line += ` ${name}=${fieldText(value)}`;
  }
  return line;
}

let chain: Promise<unknown> = Promise.resolve();

export function timingLog(key: string, fields: Fields = {}): Promise<unknown> {
  const line = timingLine(key, fields);
  try {
    console.info(line);
  } catch {
    // a console that throws must not stop the log
  }
  chain = chain.then(
    () => invoke("log_frontend_timing", { message: line }).catch(() => undefined),
    () => undefined,
  );
  return chain;
}

// what the trace needs of the webview, replaceable in tests

export interface EntryList {
  getEntries(): Array<{ startTime: number; duration: number }>;
}
export interface TimingEnv {
  now(): number;
  frame(cb: (t: number) => void): number;
  cancelFrame(id: number): void;
  later(cb: () => void, ms: number): unknown;
  cancelLater(id: unknown): void;
  // Starts an observer of `type` entries; null where the webview does not support it.
  observe(type: string, onReport: (list: EntryList) => void): { disconnect(): void } | null;
  mark(name: string): void;
  measure(name: string, startMark: string): void;
  // Drops marks and measures by name: the performance timeline keeps them until then.
  clearEntries(names: string[]): void;
  listHeight(): number | null; // the message list's scroll height, null without one
  documentHeight(): number;
  visibility(): string;
  nodeCount(): number;
  messageNodeCount(): number;
  bodyHeight(): number;
}

const safe = <T>(f: () => T, fallback: T): T => {
  try {
    return f();
  } catch {
    return fallback;
  }
};

function messageList(): Element | null {
  return typeof document === "undefined" ? null : document.querySelector('[data-testid="message-list"]');
}

const browserEnv: TimingEnv = {
  now: () => performance.now(),
  frame: (cb) => requestAnimationFrame(cb),
  cancelFrame: (id) => cancelAnimationFrame(id),
  later: (cb, ms) => setTimeout(cb, ms),
  cancelLater: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  observe: (type, onReport) =>
    safe(() => {
      if (typeof PerformanceObserver === "undefined") return null;
      if (!(PerformanceObserver.supportedEntryTypes ?? []).includes(type)) return null;
      const observer = new PerformanceObserver((list) => onReport(list));
      observer.observe({ type, buffered: false });
      return observer;
    }, null),
  mark: (name) => safe(() => void performance.mark(name), undefined),
  measure: (name, startMark) => safe(() => void performance.measure(name, startMark), undefined),
  clearEntries: (names) =>
    safe(() => {
      for (const name of names) {
        performance.clearMarks(name);
        performance.clearMeasures(name);
      }
    }, undefined),
  listHeight: () => messageList()?.scrollHeight ?? null,
  documentHeight: () => (typeof document === "undefined" ? 0 : document.documentElement.scrollHeight),
  visibility: () => (typeof document === "undefined" ? "unknown" : document.visibilityState),
  nodeCount: () => (typeof document === "undefined" ? 0 : document.getElementsByTagName("*").length),
  messageNodeCount: () => (typeof document === "undefined" ? 0 : document.querySelectorAll("[data-message-id]").length),
  bodyHeight: () => (typeof document === "undefined" ? 0 : (document.body?.scrollHeight ?? 0)),
};

let env: TimingEnv = browserEnv;

// Tests run the trace on a clock and frames of their own; also forgets all state.
export function setTimingEnvForTests(replacement: TimingEnv | null) {
  finishViewSwitch("next");
  finishFreeze("next");
  env = replacement ?? browserEnv;
  frameClock = null;
  freezeSeq = 0;
  messageCounter = null;
}

export const TIMING = {
  freezeWindowMs: 1500,
  frameBudgetMs: 16.7,
  frameGapMs: 50,
  beatStallMs: 100,
  gapLimit: 20,
  traceTimeoutMs: 8000,
  tailStepMs: 350,
  stabilityLimitMs: 3000,
  t6FallbackMs: 600,
  slowInputMs: 100,
  inputDelayLimitMs: 120_000,
} as const;

// the frame clock: the time of the latest animation frame, for "was the page busy"

let frameClock: { last: number | null } | null = null;

function startFrameClock() {
  if (frameClock) return;
  const clock: { last: number | null } = { last: null };
  frameClock = clock;
  const tick = () => {
    if (frameClock !== clock) return;
    clock.last = env.now();
    env.frame(tick);
  };
  env.frame(tick);
}

let messageCounter: (() => number) | null = null;
export function setMessageCounter(fn: (() => number) | null) {
  messageCounter = fn;
}

export function noteInputDelay(key: string, eventTime: number) {
  startFrameClock();
  const now = env.now();
  const delay = now - eventTime;
  const valid = eventTime > 0 && delay >= 0 && delay < TIMING.inputDelayLimitMs;
  const delayMs = valid ? delay : -1;
  void timingLog("view.switch.input", { key, delayMs, nowMs: now });
  if (valid && delay > TIMING.slowInputMs) {
    const sinceFrame = frameClock?.last == null ? -1 : now - frameClock.last;
    void timingLog("view.switch.input.slow", {
      key,
      delayMs,
      nowMs: now,
      vis: env.visibility(),
      sinceFrame,
      busy: sinceFrame > TIMING.frameGapMs ? 1 : 0,
    });
  }
}

// the view-switch trace

interface Gap {
  at: number;
  ms: number;
  kind: "gap" | "lt";
}

interface Trace {
  key: string;
  from: string;
  t0: number;
  seen: Set<string>;
  gaps: Gap[];
  frameId: number | null;
  observer: { disconnect(): void } | null;
  endTimer: unknown;
  fallbackTimer: unknown;
  tailTimer: unknown;
  longTaskSupported: boolean;
  msgCount: number;
  t3Seen: boolean;
  t5Done: boolean;
  t6Started: boolean;
  t6Done: boolean;
  costLogged: boolean;
  stabilityFrame: number | null;
  entries: Set<string>;
}

let current: Trace | null = null;

const sinceT0 = (trace: Trace) => env.now() - trace.t0;

function addGap(trace: Trace, gap: Gap) {
  if (trace.gaps.length < TIMING.gapLimit) trace.gaps.push(gap);
}

function currentCount(trace: Trace): number {
  const counted = messageCounter ? safe(messageCounter, NaN) : NaN;
  return Number.isFinite(counted) && counted >= 0 ? counted : trace.msgCount;
}

function logCost(trace: Trace) {
  if (trace.costLogged) return;
  trace.costLogged = true;
  const longTasks = trace.gaps.filter((g) => g.kind === "lt");
  void timingLog("view.switch.cost", {
    key: trace.key,
    from: trace.from,
    totalMs: sinceT0(trace),
    longTaskMs: longTasks.reduce((sum, g) => sum + g.ms, 0),
    taskCount: longTasks.length,
    msgCount: currentCount(trace),
    lt: trace.longTaskSupported ? "observer" : "unsupported",
  });
}

export function beginViewSwitch(key: string, from: string, extra: Fields = {}) {
  if (current) finishViewSwitch("next");
  startFrameClock();
  const trace: Trace = {
    key,
    from,
    t0: env.now(),
    seen: new Set(),
    gaps: [],
    frameId: null,
    observer: null,
    endTimer: null,
    fallbackTimer: null,
    tailTimer: null,
    longTaskSupported: false,
    msgCount: 0,
    t3Seen: false,
    t5Done: false,
    t6Started: false,
    t6Done: false,
    costLogged: false,
    stabilityFrame: null,
    entries: new Set([`view.switch.${key}.t0`]),
  };
  current = trace;
  env.mark(`view.switch.${key}.t0`);
  void timingLog("view.switch.t0", { key, from, ...extra });

  trace.observer = env.observe("longtask", (list) => {
    for (const entry of list.getEntries())
      addGap(trace, { at: entry.startTime - trace.t0, ms: entry.duration, kind: "lt" });
  });
  trace.longTaskSupported = trace.observer !== null;

  let last = trace.t0;
  let frames = 0;
  const loop = () => {
    if (current !== trace) return;
    const now = env.now();
    if (now - last > TIMING.frameGapMs) addGap(trace, { at: last - trace.t0, ms: now - last, kind: "gap" });
    last = now;
    frames += 1;
    if (now - trace.t0 > TIMING.traceTimeoutMs) {
      finishViewSwitch("timeout");
      return;
    }
    if (frames === 2 && !trace.t5Done) {
      trace.t5Done = true;
      stepViewSwitch("t5", { view: "two-frames", n: currentCount(trace) });
    }
    if (current === trace) trace.frameId = env.frame(loop);
  };
  trace.frameId = env.frame(loop);
  trace.endTimer = env.later(() => {
    if (current === trace) finishViewSwitch("timeout");
  }, TIMING.traceTimeoutMs);
  trace.fallbackTimer = env.later(() => {
    if (current === trace && !trace.t3Seen) startStability(trace);
  }, TIMING.t6FallbackMs);
}

export function stepViewSwitch(step: string, data: Fields = {}) {
  const trace = current;
  if (!trace) return;
  const seenKey = `${step}|${String(data.view)}`;
  if (trace.seen.has(seenKey)) return;
  trace.seen.add(seenKey);
  if (typeof data.n === "number" && Number.isFinite(data.n)) trace.msgCount = data.n;
  if (step === "t3") {
    trace.t3Seen = true;
    startStability(trace);
  }
  trace.entries.add(`view.switch.${trace.key}.${step}`);
  env.mark(`view.switch.${trace.key}.${step}`);
  env.measure(`view.switch.${trace.key}.${step}`, `view.switch.${trace.key}.t0`);
  void timingLog(`view.switch.${step}`, { key: trace.key, from: trace.from, dt: sinceT0(trace), ...data });
  if (step === "t3" || step === "t4") armTail(trace, TIMING.tailStepMs);
}

function readHeight(): number {
  return env.listHeight() ?? env.documentHeight();
}

function startStability(trace: Trace) {
  if (trace.t6Started) return;
  trace.t6Started = true;
  const began = env.now();
  let previous: number | null = null;
  const check = () => {
    trace.stabilityFrame = null;
    if (trace.t6Done) return;
    const h = readHeight();
    const stable = previous !== null && h === previous;
    previous = h;
    if (stable || env.now() - began >= TIMING.stabilityLimitMs) {
      stabilityDone(trace, stable ? "stable" : "timeout", h);
      return;
    }
    trace.stabilityFrame = env.frame(check);
  };
  trace.stabilityFrame = env.frame(check);
}

function stabilityDone(trace: Trace, view: "stable" | "timeout", h: number) {
  if (trace.t6Done) return;
  trace.t6Done = true;
  noteFreezeT6();
  if (current === trace) stepViewSwitch("t6", { view, h, n: currentCount(trace) });
  logCost(trace);
  if (current === trace && trace.tailTimer === null) finishViewSwitch("tail");
}

function armTail(trace: Trace, ms: number) {
  if (trace.tailTimer !== null) return;
  trace.tailTimer = env.later(() => {
    trace.tailTimer = null;
    if (current !== trace) return;
    if (trace.t6Done) {
      finishViewSwitch("tail");
      return;
    }
    const remaining = TIMING.stabilityLimitMs - sinceT0(trace);
    if (remaining <= 0) finishViewSwitch("timeout");
    else armTail(trace, Math.min(remaining, TIMING.tailStepMs));
  }, ms);
}

export function finishViewSwitch(end = "tail") {
  const trace = current;
  if (!trace) return;
  current = null;
  if (trace.frameId !== null) env.cancelFrame(trace.frameId);
  if (trace.stabilityFrame !== null) env.cancelFrame(trace.stabilityFrame);
  trace.observer?.disconnect();
  for (const timer of [trace.endTimer, trace.fallbackTimer, trace.tailTimer])
    if (timer !== null) env.cancelLater(timer);
  trace.tailTimer = null;
  logCost(trace);
  // Every switch leaves its own marks; a long session of switches would keep them all.
  env.clearEntries([...trace.entries]);
  void timingLog("view.switch.long", {
    key: trace.key,
    from: trace.from,
    end,
    n: trace.gaps.length,
    max: trace.gaps.reduce((m, g) => Math.max(m, g.ms), 0),
    total: sinceT0(trace),
    lt: trace.longTaskSupported ? "observer" : "unsupported",
    detail: trace.gaps.map((g) => `${fieldText(g.at)}:${fieldText(g.ms)}${g.kind === "lt" ? "L" : ""}`).join(","),
  });
}

// the freeze window after a switch

interface Freeze {
  key: string;
  from: string;
  seq: number;
  t0: number;
  lastFrame: number;
  frames: number;
  gaps: Array<{ at: number; ms: number }>;
  jankMs: number;
  beats: number;
  lastBeat: number;
  stalls: Array<{ at: number; ms: number }>;
  t6At: number | null;
  loaf: string;
  paint: string;
  done: boolean;
  frameId: number | null;
  beatTimer: unknown;
  endTimer: unknown;
  observers: Array<{ disconnect(): void }>;
}

let freeze: Freeze | null = null;
let freezeSeq = 0;

export function startFreezeWindow(key: string, from: string) {
  if (freeze) finishFreeze("next");
  freezeSeq += 1;
  const now = env.now();
  const w: Freeze = {
    key,
    from,
    seq: freezeSeq,
    t0: now,
    lastFrame: now,
    frames: 0,
    gaps: [],
    jankMs: 0,
    beats: 0,
    lastBeat: now,
    stalls: [],
    t6At: null,
    loaf: "unsupported",
    paint: "unsupported",
    done: false,
    frameId: null,
    beatTimer: null,
    endTimer: null,
    observers: [],
  };
  freeze = w;
  void timingLog("view.freeze.start", { seq: w.seq, key, from, windowMs: TIMING.freezeWindowMs });

  const frame = () => {
    if (w.done) return;
    const t = env.now();
    w.frames += 1;
    const gap = t - w.lastFrame;
    if (gap > TIMING.frameGapMs) {
      w.gaps.push({ at: w.lastFrame - w.t0, ms: gap });
      w.jankMs += gap - TIMING.frameBudgetMs;
    }
    w.lastFrame = t;
    w.frameId = env.frame(frame);
  };
  w.frameId = env.frame(frame);

  const beat = () => {
    if (w.done) return;
    const t = env.now();
    w.beats += 1;
    const gap = t - w.lastBeat;
    if (gap > TIMING.beatStallMs) w.stalls.push({ at: w.lastBeat - w.t0, ms: gap });
    w.lastBeat = t;
    w.beatTimer = env.later(beat, 0);
  };
  w.beatTimer = env.later(beat, 0);

  for (const [type, field] of [
    ["long-animation-frame", "loaf"],
    ["paint", "paint"],
  ] as const) {
    const observer = env.observe(type, (list) => {
      w[field] = `n=${list.getEntries().length}`;
    });
    if (observer) {
      w[field] = "n=0";
      w.observers.push(observer);
    }
  }
  w.endTimer = env.later(() => finishFreeze("window", w), TIMING.freezeWindowMs);
}

export function noteFreezeT6() {
  if (freeze && !freeze.done && freeze.t6At === null) freeze.t6At = env.now() - freeze.t0;
}

function finishFreeze(end: string, which: Freeze | null = freeze) {
  const w = which;
  if (!w || w.done) return;
  w.done = true;
  if (freeze === w) freeze = null;
  if (w.frameId !== null) env.cancelFrame(w.frameId);
  for (const timer of [w.beatTimer, w.endTimer]) if (timer !== null) env.cancelLater(timer);
  for (const observer of w.observers) observer.disconnect();
  const maxGap = (gaps: Array<{ ms: number }>) => gaps.reduce((m, g) => Math.max(m, g.ms), 0);
  const jank = (gaps: Array<{ ms: number }>) => gaps.reduce((sum, g) => sum + (g.ms - TIMING.frameBudgetMs), 0);
  const after = w.gaps.filter((g) => g.at >= (w.t6At ?? -1));
  void timingLog("view.freeze.frames", {
    seq: w.seq,
    key: w.key,
    spanMs: env.now() - w.t0,
    frames: w.frames,
    drops: w.gaps.length,
    maxGap: maxGap(w.gaps),
    jankMs: w.jankMs,
  });
  void timingLog("view.freeze.after6", {
    seq: w.seq,
    key: w.key,
    t6Ms: w.t6At ?? -1,
    drops: after.length,
    maxGap: maxGap(after),
    jankMs: jank(after),
  });
  void timingLog("view.freeze.dom", {
    seq: w.seq,
    key: w.key,
    nodes: env.nodeCount(),
    msgNodes: env.messageNodeCount(),
    bodyH: env.bodyHeight(),
    listH: env.listHeight() ?? 0,
  });
  void timingLog("view.freeze.heartbeat", {
    seq: w.seq,
    key: w.key,
    beats: w.beats,
    stalls: w.stalls.length,
    maxBeatMs: maxGap(w.stalls),
  });
  void timingLog("view.freeze.obs", { seq: w.seq, key: w.key, loaf: w.loaf, paint: w.paint, end });
}

// start-up loads that run once per page

const finished = new Set<string>();
const values = new Map<string, unknown>();
const inFlight = new Map<string, Promise<unknown>>();

export type OnceResult<T> = { skipped: true } | { skipped: false; value: T };

export async function once<T>(key: string, loader: () => Promise<T>): Promise<OnceResult<T>> {
  if (finished.has(key)) return { skipped: true };
  const running = inFlight.get(key);
  if (running) {
    await running.catch(() => undefined);
    if (finished.has(key)) return { skipped: true };
  }
  const run = Promise.resolve().then(loader);
  inFlight.set(key, run);
  try {
    const value = await run;
    finished.add(key);
    values.set(key, value);
    return { skipped: false, value };
  } finally {
    if (inFlight.get(key) === run) inFlight.delete(key);
  }
}

export const peekOnce = <T>(key: string): T | undefined => values.get(key) as T | undefined;

// Tests start each case with a fresh page.
export function forgetOnce() {
  finished.clear();
  values.clear();
  inFlight.clear();
}

export const onceKey = {
  channelLatest: (a: string, b: string) => `channel-latest:${a}:${b}`,
  dmHistory: (a: string, b: string) => `dm-history:${a}:${b}`,
  profile: (id: string) => `profile:${id}`,
  dmList: (id: string) => `dm-list:${id}`,
  groups: (id: string) => `groups:${id}`,
  categories: (id: string) => `categories:${id}`,
  groupAvatars: (id: string) => `group-avatars:${id}`,
  workerLabels: (id: string) => `worker-labels:${id}`,
};
