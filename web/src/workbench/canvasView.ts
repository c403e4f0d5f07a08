// The view-state model shared by the canvas window and the canvas dialog: request tokens
// so that late answers are dropped, the tab set of the canvas window, and the events a
// canvas document may post back.
import { thrownText } from "../lib/errorText";
import { buildThumbDoc, contentTypeLabel, formatAgo, type LatestContent } from "./canvas";

// A failed content fetch as both canvas views show it.
export const canvasErrorText = (e: unknown) => thrownText(e) || "画布内容拉取失败";

export interface ViewState {
  shownId: string | null;
  content: LatestContent | null;
  loading: boolean;
  error: string | null;
  frameId: string | null;
  seq: number;
}
export interface Snapshot {
  activeId: string | null;
  latestFrameId: string | null;
  content: LatestContent | null;
}
export interface Token {
  shownId: string;
  seq: number;
}
export type Result = { content?: LatestContent | null; error?: string };

export const initialView = (): ViewState => ({
  shownId: null,
  content: null,
  loading: false,
  error: null,
  frameId: null,
  seq: 0,
});
export const emptySnapshot = (): Snapshot => ({ activeId: null, latestFrameId: null, content: null });

export function beginShow(state: ViewState, id: string | null, snap: Snapshot): ViewState {
  const seq = state.seq + 1;
  if (!id) return { ...initialView(), seq };
  const content = snap.content && snap.content.canvasId === id ? snap.content : null;
  return {
    shownId: id,
    content,
    loading: !content,
    error: null,
    frameId: content && snap.activeId === id ? snap.latestFrameId : null,
    seq,
  };
}
export const beginRefresh = (s: ViewState): ViewState =>
  s.shownId ? { ...s, loading: true, error: null, seq: s.seq + 1 } : s;
export const requestToken = (s: ViewState): Token | null => (s.shownId ? { shownId: s.shownId, seq: s.seq } : null);
export const isStale = (s: ViewState, t: Token) => s.shownId !== t.shownId || s.seq !== t.seq;

export function finishRequest(s: ViewState, token: Token | null, result: Result): ViewState {
  if (!token || isStale(s, token)) return s;
  if (result.error !== undefined) return { ...s, loading: false, error: result.error };
  const c = result.content;
  if (!c) return { ...s, loading: false, error: "没有拿到画布内容" };
  if (c.canvasId !== s.shownId) return { ...s, loading: false, error: `内容不属于画布 ${s.shownId}` };
  return { ...s, content: c, loading: false, error: null, frameId: c.latestFrameId || s.frameId };
}

export function followStore(s: ViewState, snap: Snapshot): ViewState {
  if (!s.shownId || s.shownId !== snap.activeId || !snap.latestFrameId || snap.latestFrameId === s.frameId) return s;
  if (!snap.content || snap.content.canvasId !== s.shownId) return s;
  if (s.content && s.content.latestFrameId === snap.latestFrameId && s.content.content === snap.content.content)
    return s;
  return { ...s, content: snap.content, frameId: snap.latestFrameId, error: null, loading: false };
}

export function modalTitle(
  id: string | null,
  contentType: string | null | undefined,
  timestamp: string | null | undefined,
  now = Date.now(),
) {
  return `画布 ${id || "—"} · ${contentTypeLabel(contentType)} · ${formatAgo(timestamp, now)}`;
}

// tabs

export interface Tab extends ViewState {
  live: boolean;
  lastActiveAt: number;
  unread: boolean;
}
export interface TabSet {
  tabs: Tab[];
  activeId: string | null;
}
export const IDLE_MS = 600_000;
export const MAX_LIVE = 8;
export const MAX_EVENT_BYTES = 16 * 1024;

export const findTab = (set: TabSet, id: string) => set.tabs.find((t) => t.shownId === id);
export const replaceTab = (set: TabSet, id: string, tab: Tab): TabSet => ({
  ...set,
  tabs: set.tabs.map((t) => (t.shownId === id ? tab : t)),
});

export function openTab(set: TabSet, id: string | null, now: number, snap: Snapshot): { state: TabSet; load: boolean } {
  if (!id) return { state: set, load: false };
  const existing = findTab(set, id);
  if (existing) {
    if (existing.live && existing.content) {
      return {
        state: { ...replaceTab(set, id, { ...existing, lastActiveAt: now, unread: false }), activeId: id },
        load: false,
      };
    }
    const shown = beginShow(existing, id, snap);
    const tab: Tab = {
      ...existing,
      ...shown,
      live: Boolean(shown.content) || existing.live,
      lastActiveAt: now,
      unread: false,
    };
    return { state: { ...replaceTab(set, id, tab), activeId: id }, load: tab.loading && !tab.content };
  }
  const base = { ...initialView(), seq: Math.max(0, now - 1) };
  const shown = beginShow(base, id, snap);
  const tab: Tab = { ...shown, live: Boolean(shown.content), lastActiveAt: now, unread: false };
  return { state: { tabs: [...set.tabs, tab], activeId: id }, load: tab.loading };
}

export function openAllTabs(
  set: TabSet,
  ids: unknown[],
  preferred: string | null,
  now: number,
  snap: Snapshot,
): { state: TabSet; loads: string[] } {
  const wanted = ids.filter((x): x is string => typeof x === "string" && x !== "");
  let state = set;
  const loads: string[] = [];
  let opened = 0;
  for (const id of wanted) {
    if (findTab(state, id)) continue;
    const r = openTab(state, id, now, snap);
    state = r.state;
    opened++;
    if (r.load) loads.push(id);
  }
  if (!opened) return { state: set, loads: [] };
  const active =
    preferred && findTab(state, preferred)
      ? preferred
      : set.activeId && findTab(state, set.activeId)
        ? set.activeId
        : wanted[0];
  return { state: { ...state, activeId: active }, loads };
}

export function closeTab(set: TabSet, id: string, now: number, snap: Snapshot): { state: TabSet; load: boolean } {
  const at = set.tabs.findIndex((t) => t.shownId === id);
  if (at < 0) return { state: set, load: false };
  const tabs = set.tabs.filter((t) => t.shownId !== id);
  if (set.activeId !== id) return { state: { ...set, tabs }, load: false };
  if (!tabs.length) return { state: { tabs, activeId: null }, load: false };
  const next = tabs[Math.min(at, tabs.length - 1)];
  return openTab({ tabs, activeId: null }, next.shownId, now, snap);
}

export function markUnread(set: TabSet, id: string): TabSet {
  const t = findTab(set, id);
  if (!t || set.activeId === id || t.unread) return set;
  return replaceTab(set, id, { ...t, unread: true });
}

export function refreshTab(set: TabSet, now: number): { state: TabSet; token: Token | null } {
  const t = set.activeId ? findTab(set, set.activeId) : undefined;
  if (!t) return { state: set, token: null };
  const tab: Tab = { ...t, ...beginRefresh(t), lastActiveAt: now, unread: false };
  return { state: replaceTab(set, t.shownId!, tab), token: requestToken(tab) };
}

export function applyResult(set: TabSet, id: string, token: Token | null, result: Result): TabSet {
  const t = findTab(set, id);
  if (!t) return set;
  const next = finishRequest(t, token, result);
  if (next === t) return set;
  return replaceTab(set, id, { ...t, ...next, live: next.content ? true : t.live, unread: false });
}

export function applyFrame(set: TabSet, id: string, snap: Snapshot): TabSet {
  const t = findTab(set, id);
  if (!t) return set;
  if (set.activeId !== id) return markUnread(set, id);
  const next = followStore(t, snap);
  if (next === t) return set;
  return replaceTab(set, id, { ...t, ...next, live: true, unread: false });
}

export function applyFollowError(set: TabSet, id: string, error: string): TabSet {
  const t = findTab(set, id);
  if (!t || set.activeId !== id) return set;
  return replaceTab(set, id, { ...t, loading: false, error });
}

export function evictTabs(set: TabSet, now: number, { idleMs = IDLE_MS, maxLive = MAX_LIVE } = {}): TabSet {
  let changed = false;
  let tabs = set.tabs.map((t) => {
    if (t.live && t.shownId !== set.activeId && now - t.lastActiveAt >= idleMs) {
      changed = true;
      return { ...t, live: false };
    }
    return t;
  });
  while (tabs.filter((t) => t.live).length > maxLive) {
    const victims = tabs
      .filter((t) => t.live && t.shownId !== set.activeId)
      .sort((a, b) => a.lastActiveAt - b.lastActiveAt);
    if (!victims.length) break;
    const v = victims[0];
    tabs = tabs.map((t) => (t === v ? { ...t, live: false } : t));
    changed = true;
  }
  return changed ? { ...set, tabs } : set;
}

const docCache = new WeakMap<LatestContent, string>();
export function docForContent(content: LatestContent): string {
  let doc = docCache.get(content);
  if (doc === undefined) {
    doc = buildThumbDoc(content.content, content.contentType);
    docCache.set(content, doc);
  }
  return doc;
}

// canvas events

const KINDS: Record<string, "settings" | "result" | "log"> = {
  "canvas:settings": "settings",
  "canvas:result": "result",
  "canvas:log": "log",
};

export function payloadByteLength(payload: unknown): number | null {
  try {
    const text = JSON.stringify(payload);
    if (text === undefined) return null;
    return new TextEncoder().encode(text).length;
  } catch {
    return null;
  }
}

export function parseCanvasEvent(message: unknown): { kind: "settings" | "result" | "log"; data: unknown } | null {
  if (typeof message !== "object" || message === null || Array.isArray(message)) return null;
  const m = message as { type?: unknown; payload?: unknown };
  if (typeof m.type !== "string" || !m.type.startsWith("canvas:") || !(m.type in KINDS)) return null;
  if (!("payload" in m) || m.payload === undefined) return null;
  const n = payloadByteLength(m.payload);
  if (n === null || n > MAX_EVENT_BYTES) return null;
  return { kind: KINDS[m.type], data: m.payload };
}

export function canvasIdForSource(source: unknown, frames: Map<string, HTMLIFrameElement | null>): string | null {
  for (const [id, frame] of frames) if (frame && frame.contentWindow === source) return id;
  return null;
}
export const recordArgs = (id: string, e: { kind: string; data: unknown }) => ({
  canvasId: id,
  kind: e.kind,
  data: e.data,
});
export const restoreMessage = (data: unknown) => ({ type: "canvas:settings:restore", payload: data });
