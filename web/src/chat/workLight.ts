// The work light of a view, the typing label and the page's one model-error notice.
// (Only the names the channel views need.)
import type { PageState } from "../store/store";

export type TypingKind = "idle" | "local" | "foreign" | string;
const LABELS: Record<string, string> = { idle: "", local: "正在生成…", foreign: "另一处正在生成…" };
export const typingLabel = (kind: TypingKind) => LABELS[kind] ?? "";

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
    return this.foreignStreak >= 2 ? "foreign" : "idle";
  }
  snapshot() {
    return { kind: this.kind, label: typingLabel(this.kind) };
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

export function foreignRunning(agents: { id?: string; alias?: string; running?: boolean }[], aliases: string[]): boolean {
  if (!aliases.length) return false;
  return (agents ?? []).some((a) => a?.running === true && ((a.id && aliases.includes(a.id)) || (a.alias && aliases.includes(a.alias))));
}

const counted = new Map<string, Set<string>>();
export const resetCountedToolCalls = (channelId: string) => void counted.delete(channelId);

export function clearChannelWork(store: Pick<PageState, "setBotThinking" | "setBotThinkingBots" | "clearChannelEventFeedback">, channelId: string) {
  store.setBotThinking(channelId, false);
  store.setBotThinkingBots(channelId, []);
  store.clearChannelEventFeedback(channelId);
  resetCountedToolCalls(channelId);
}

export interface ModelErrorNotice {
  kind: string | null;
  hint: string;
  status: number | null;
  at: number;
  providerRef: unknown;
  dismissed: boolean;
}
const INITIAL: ModelErrorNotice = { kind: null, hint: "", status: null, at: 0, providerRef: null, dismissed: false };
export const REPEAT_MS = 10_000;
let notice: ModelErrorNotice = INITIAL;
const subscribers = new Set<() => void>();
function changed(next: ModelErrorNotice) {
  notice = next;
  for (const fn of [...subscribers]) {
    try {
      fn();
    } catch {
      /* one subscriber does not stop the others */
    }
  }
}
export function subscribeModelError(fn: () => void) {
  subscribers.add(fn);
  return () => void subscribers.delete(fn);
}
export const getModelErrorSnapshot = () => notice;
export function reportModelError(kind: string, hint: string, options: { status?: unknown; providerRef?: unknown } = {}) {
  const now = Date.now();
  if (notice.kind === kind && notice.at !== 0 && now - notice.at < REPEAT_MS) {
    if (notice.dismissed) changed({ ...notice, dismissed: false });
    return;
  }
  changed({ kind, hint, status: typeof options.status === "number" ? options.status : null, at: now, providerRef: options.providerRef ?? null, dismissed: false });
}
export function dismissModelError() {
  if (notice.kind && !notice.dismissed) changed({ ...notice, dismissed: true });
}
export function clearModelError() {
  if (notice.kind) changed(INITIAL);
}
