// The signals of an agent at work: the typing state, the light clock that turns the
// work light off when the agent goes quiet or runs too long, tool-call counts, and the
// one model-error notice of the page.
import { invoke as shellInvoke } from "../shell/shell";
import type { PageState } from "../store/store";
import { testSeam } from "./testSeams";

export type TypingKind = "idle" | "local" | "foreign";
const LABELS: Record<TypingKind, string> = { idle: "", local: "正在生成…", foreign: "另一处正在生成…" };
export const typingLabel = (kind: TypingKind) => LABELS[kind] ?? "";
export const FOREIGN_THRESHOLD = 2;
export const DEFAULT_IDLE_MS = 120_000;
export const MODEL_ERROR_REPEAT_MS = 10_000;

export class TypingState {
  private local = false;
  private foreignStreak = 0;
  onLocalStreaming() {
    if (!this.local) this.foreignStreak = 0;
    this.local = true;
  }
  onLocalDone() {
    if (this.local) this.foreignStreak = 0;
    this.local = false;
  }
  onPoll(running: boolean) {
    if (this.local) return;
    this.foreignStreak = running ? this.foreignStreak + 1 : 0;
  }
  get kind(): TypingKind {
    if (this.local) return "local";
    return this.foreignStreak >= FOREIGN_THRESHOLD ? "foreign" : "idle";
  }
  snapshot() {
    return { kind: this.kind, label: typingLabel(this.kind) };
  }
}

const positive = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : d);
export function hardDeadlineMs(timeoutSecs?: number, toolIterations?: number, cap = 4): number {
  const t = positive(timeoutSecs, 600);
  const n = positive(toolIterations, 30);
  const c = positive(cap, 4);
  return t * Math.min(n, c) * 1000 + 60_000;
}

export class LightClock {
  private lit = false;
  private hardExpired = false;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private hardTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly idleMs: number;
  private readonly hardMs: number;
  constructor(private deps: { light: () => void; dark: () => void; idleMs?: number; hardMs?: number }) {
    this.idleMs = deps.idleMs ?? DEFAULT_IDLE_MS;
    this.hardMs = deps.hardMs ?? hardDeadlineMs(600, 30);
  }
  get isLit() {
    return this.lit;
  }
  private armIdle() {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null;
      if (this.lit) {
        this.lit = false;
        this.deps.dark();
      }
    }, this.idleMs);
  }
  private clearTimers() {
    if (this.idleTimer) clearTimeout(this.idleTimer);
    if (this.hardTimer) clearTimeout(this.hardTimer);
    this.idleTimer = this.hardTimer = null;
  }
  start() {
    this.clearTimers();
    this.lit = true;
    this.deps.light();
    this.armIdle();
    this.hardTimer = setTimeout(() => {
      this.hardTimer = null;
      this.hardExpired = true;
      if (this.lit) {
        this.lit = false;
        this.deps.dark();
      }
      this.clearTimers();
    }, this.hardMs);
  }
  touch() {
    if (this.hardExpired) return;
    if (!this.lit) {
      this.lit = true;
      this.deps.light();
    }
    this.armIdle();
  }
  stop() {
    this.lit = false;
    this.deps.dark();
    this.clearTimers();
  }
}

export class WorkLight {
  private typing = new TypingState();
  private localSinceMs: number | null = null;
  private everLit = false;
  onLocalStart(now: number) {
    this.typing.onLocalStreaming();
    if (this.localSinceMs === null) this.localSinceMs = now;
  }
  onLocalEnd(now: number) {
    if (this.isLit(now)) this.everLit = true;
    this.localSinceMs = null;
    this.typing.onLocalDone();
  }
  onPoll(running: boolean, ok: boolean) {
    this.typing.onPoll(ok && running);
  }
  isLit(now: number) {
    return this.localSinceMs !== null && now - this.localSinceMs >= 0;
  }
  get wasEverLit() {
    return this.everLit;
  }
  kind(now: number): TypingKind {
    const k = this.typing.kind;
    if (k === "local") return this.isLit(now) ? "local" : "idle";
    return k;
  }
  label(now: number) {
    return typingLabel(this.kind(now));
  }
  reset() {
    this.localSinceMs = null;
    this.everLit = false;
    this.typing.onLocalDone();
  }
}

export function scheduleFeedbackClear(fn: () => void, delay = 500): () => void {
  const t = setTimeout(fn, delay);
  return () => clearTimeout(t);
}

// An agent as the daemon lists it; only these members are read here.
interface ListedAgent {
  running?: unknown;
  id?: unknown;
  alias?: unknown;
}

export function foreignRunning(agents: (ListedAgent | null)[] | null | undefined, aliases: string[]): boolean {
  if (!aliases.length) return false;
  return (agents ?? []).some(
    (a) =>
      a?.running === true &&
      ((a.id && aliases.includes(String(a.id))) || (a.alias && aliases.includes(String(a.alias)))),
  );
}

export function clearChannelWork(
  store: Pick<PageState, "setBotThinking" | "setBotThinkingBots" | "clearChannelEventFeedback">,
  channelId: string,
) {
  store.setBotThinking(channelId, false);
  store.setBotThinkingBots(channelId, []);
  store.clearChannelEventFeedback(channelId);
}

const counted = new Map<string, Set<string>>();
export function shouldCountToolCall(channelId: string, frame: unknown): boolean {
  if (!channelId || !frame || typeof frame !== "object") return false;
  const f = frame as { type?: unknown; id?: unknown };
  if (f.type !== "tool_call" || typeof f.id !== "string" || !f.id) return false;
  let ids = counted.get(channelId);
  if (!ids) counted.set(channelId, (ids = new Set()));
  if (ids.has(f.id)) return false;
  ids.add(f.id);
  return true;
}
export const resetCountedToolCalls = (channelId: string) => void counted.delete(channelId);

export interface ModelErrorNotice {
  kind: string | null;
  hint: string;
  status: number | null;
  at: number;
  providerRef: unknown;
  dismissed: boolean;
}
const INITIAL: ModelErrorNotice = { kind: null, hint: "", status: null, at: 0, providerRef: null, dismissed: false };
let notice: ModelErrorNotice = INITIAL;
const subscribers = new Set<() => void>();
let clock: () => number = () => Date.now();
export function setModelErrorClockForTests(fn: (() => number) | null) {
  clock = fn ?? (() => Date.now());
  notice = INITIAL;
}

function change(next: ModelErrorNotice) {
  notice = next;
  for (const s of [...subscribers]) {
    try {
      s();
    } catch {
      /* one subscriber's failure does not stop the others */
    }
  }
}
export function subscribeModelError(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}
export const getModelErrorSnapshot = () => notice;

export function reportModelError(
  kind: string,
  hint: string,
  { status, providerRef }: { status?: unknown; providerRef?: unknown } = {},
) {
  const now = clock();
  if (notice.kind === kind && notice.at !== 0 && now - notice.at < MODEL_ERROR_REPEAT_MS) {
    if (notice.dismissed) change({ ...notice, dismissed: false });
    return;
  }
  change({
    kind,
    hint,
    status: typeof status === "number" ? status : null,
    at: now,
    providerRef: providerRef ?? null,
    dismissed: false,
  });
}
export function dismissModelError() {
  if (notice.kind && !notice.dismissed) change({ ...notice, dismissed: true });
}
export function clearModelError() {
  if (notice.kind) change(INITIAL);
}

// A failure frame's members read here; a frame of another form yields nothing.
type FailureFrame = {
  message?: unknown;
  error?: { message?: unknown } | null;
  code?: unknown;
  [key: string]: unknown;
} | null;

export function frameStatusOf(frame: unknown): number | null {
  for (const key of ["status", "http_code", "httpStatus", "httpCode"]) {
    const v = (frame as FailureFrame | undefined)?.[key];
    if (typeof v === "number" && Number.isInteger(v) && v >= 100 && v <= 599) return v;
    if (typeof v === "string" && /^\d{3}$/.test(v)) return Number(v);
  }
  return null;
}

export function frameErrorMessage(raw: unknown): string {
  const frame = raw as FailureFrame | undefined;
  const parts: string[] = [];
  if (typeof frame?.message === "string" && frame.message) parts.push(frame.message);
  const inner = frame?.error?.message;
  if (typeof inner === "string" && inner && !parts.includes(inner)) parts.push(inner);
  const code = frame?.code;
  if (typeof code === "string" && code) parts.push(code);
  else if (typeof code === "number") parts.push(String(code));
  return parts.join(" | ");
}

// What the native classifier says of a model failure.
interface Classified {
  kind?: unknown;
  hint?: unknown;
  status?: unknown;
}

function classify(args: { status: number | null; message: string }): Promise<Classified | null> {
  const seam = testSeam<(cmd: string, args: unknown) => Promise<Classified | null>>("__BQ_INVOKE__");
  if (typeof seam === "function") return Promise.resolve(seam("classify_model_error", args));
  return shellInvoke("classify_model_error", args) as Promise<Classified | null>;
}

export async function reportModelFailure(message: string, status: number | null = null) {
  try {
    const r = await classify({ status, message });
    if (r && typeof r.kind === "string" && typeof r.hint === "string" && r.hint) {
      reportModelError(r.kind, r.hint, { status: typeof r.status === "number" ? r.status : status });
      return;
    }
    reportModelError("unknown", message ? `模型调用失败：${message}` : "模型调用失败", { status });
  } catch (e) {
    console.warn("[modelError] classify_model_error 失败:", e);
    reportModelError("unknown", message ? `模型调用失败：${message}` : "模型调用失败（未能取得失败详情）", { status });
  }
}

export const reportModelErrorFromFrame = (frame: unknown) =>
  reportModelFailure(frameErrorMessage(frame), frameStatusOf(frame));
