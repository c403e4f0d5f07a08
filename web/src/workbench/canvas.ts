// The canvas store of the main window: the gateway's canvases polled through the native
// proxy, the newest one's content, the canvas window (one, reused) and the broadcast of
// the active canvas to it; plus the sandboxed documents the frames show.
import { useEffect } from "react";
import { create } from "zustand";
import { emitTo, inShell, invoke, listen } from "../shell/shell";
import { createWebviewWindow, getAllWindows, isMinimized, setFocus, unminimize } from "../shell/window";

// What the canvas service answers, read field by field.
type CanvasAnswer = Record<string, unknown> | null;
interface WindowEvent {
  label?: unknown;
  message?: unknown;
}

export interface Frame {
  frame_id: string;
  content?: string;
  content_type?: string;
  timestamp?: string;
}
export interface LatestContent {
  canvasId: string;
  content: string;
  contentType: string;
  contentFrameId: string;
  timestamp: string;
  evals: string[];
  latestFrameId: string;
}

// client

async function call(path: string, method = "GET", body?: string) {
  const r = await invoke("canvas_api", { path, method, body: body ?? null });
  if (!r || r.status < 200 || r.status > 299) throw new Error(`画布接口 ${path} 返回 HTTP ${r?.status}`);
  return r;
}
function parse(body: string, what: string): CanvasAnswer {
  try {
    return JSON.parse(body) as CanvasAnswer;
  } catch {
    throw new Error(`画布接口返回的不是 JSON（${what}）`);
  }
}
const idPath = (id: string) => `/api/canvas/${encodeURIComponent(id)}`;

export function pickContent(frames: Frame[]): Omit<LatestContent, "canvasId"> {
  const latestFrameId = frames.length ? frames[frames.length - 1].frame_id : "";
  let i = frames.length - 1;
  while (i >= 0 && String(frames[i].content_type ?? "").toLowerCase() === "eval") i--;
  if (i < 0) return { content: "", contentType: "text", contentFrameId: "", timestamp: "", evals: [], latestFrameId };
  const f = frames[i];
  return {
    content: f.content ?? "",
    contentType: String(f.content_type ?? "").toLowerCase() || "text",
    contentFrameId: f.frame_id,
    timestamp: f.timestamp ?? "",
    evals: frames.slice(i + 1).map((x) => x.content ?? ""),
    latestFrameId,
  };
}

export function parseFrameTime(t: string | null | undefined): number {
  if (!t) return 0;
  const cut = t.replace(/(\.\d{3})\d+/, "$1");
  const ms = Date.parse(cut);
  return Number.isNaN(ms) ? 0 : ms;
}

export const canvasApi = {
  call,
  parse,
  async list(): Promise<string[]> {
    const j = parse((await call("/api/canvas")).body, "canvas list");
    return (Array.isArray(j?.canvases) ? j.canvases : []).filter((x: unknown) => typeof x === "string" && x !== "");
  },
  async get(id: string): Promise<{ frame?: Partial<Frame> | null } | null> {
    return parse((await call(idPath(id))).body, "canvas frame");
  },
  async history(id: string): Promise<Frame[]> {
    const j = parse((await call(`${idPath(id)}/history`)).body, "canvas history");
    return (Array.isArray(j?.frames) ? j.frames : []).filter(
      (f: Partial<Frame> | null) => f && typeof f === "object" && typeof f.frame_id === "string",
    );
  },
  async post(id: string, content: string, contentType = "html"): Promise<CanvasAnswer> {
    return parse(
      (await call(idPath(id), "POST", JSON.stringify({ content, content_type: contentType }))).body,
      "canvas post",
    );
  },
  async latestContent(id: string): Promise<LatestContent> {
    return { canvasId: id, ...pickContent(await canvasApi.history(id)) };
  },
};

// addresses

export const params = (query: string) => new URLSearchParams(query.startsWith("?") ? query.slice(1) : query);
export const isCanvasWindow = (query: string) => params(query).get("window") === "canvas";
export const parseCanvasId = (query: string) => params(query).get("id") || null;
// The canvas window's own page; the query still names the window, as index.html takes it too.
export const buildCanvasWindowUrl = (id: string) =>
  `canvas.html?${new URLSearchParams([
    ["window", "canvas"],
    ["id", id],
  ]).toString()}`;
export const shouldReuseWindow = (handle: unknown) => Boolean(handle);
export const effectiveHidden = (hidden: boolean, windowOpen: boolean) => (windowOpen ? false : hidden);

export function nextDelay({
  hidden,
  sinceLastChangeMs,
}: {
  hidden: boolean;
  sinceLastChangeMs: number | null;
}): number {
  if (hidden) return 10_000;
  if (sinceLastChangeMs === null) return 5_000;
  return sinceLastChangeMs < 30_000 ? 1_000 : 5_000;
}

// store

export interface CanvasState {
  canvases: string[];
  activeId: string | null;
  latestFrameId: string | null;
  count: number;
  unread: boolean;
  content: LatestContent | null;
  error: string | null;
  scrollRequest: number;
  modalOpen: boolean;
  modalCanvasId: string | null;
  markRead(): void;
  requestScroll(): void;
  openModal(): void;
  closeModal(): void;
  setModalCanvas(id: string): void;
}
export const useCanvasStore = create<CanvasState>((set, get) => ({
  canvases: [],
  activeId: null,
  latestFrameId: null,
  count: 0,
  unread: false,
  content: null,
  error: null,
  scrollRequest: 0,
  modalOpen: false,
  modalCanvasId: null,
  markRead: () => set({ unread: false }),
  requestScroll: () => set((s) => ({ scrollRequest: s.scrollRequest + 1 })),
  openModal: () => {
    const id = get().activeId;
    if (id) set({ modalOpen: true, modalCanvasId: id });
  },
  closeModal: () => set({ modalOpen: false }),
  setModalCanvas: (id) => set({ modalCanvasId: id }),
}));

// poller

const seen = new Map<string, string>();
let pollTimer: ReturnType<typeof setTimeout> | null = null;
let polling = false;
let started = false;
let lastChangeAt: number | null = null;
let generation = 0;
let windowOpen = false;

export function resetCanvasPollerForTests() {
  seen.clear();
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = null;
  polling = false;
  started = false;
  lastChangeAt = null;
  generation = 0;
  windowOpen = false;
}

export async function pollOnce(api = canvasApi, now = () => Date.now()): Promise<boolean> {
  if (polling) return false;
  polling = true;
  try {
    const ids = await api.list();
    const fetched = (
      await Promise.all(
        ids.map(async (id) => {
          try {
            const env = await api.get(id);
            return { id, frameId: String(env?.frame?.frame_id ?? ""), time: parseFrameTime(env?.frame?.timestamp) };
          } catch {
            return null;
          }
        }),
      )
    ).filter((x): x is { id: string; frameId: string; time: number } => x !== null);
    const store = useCanvasStore;
    if (fetched.length === 0) {
      store.setState({
        canvases: ids,
        count: ids.length,
        activeId: null,
        latestFrameId: null,
        content: null,
        error: null,
      });
      return false;
    }
    let active = fetched[0];
    for (const f of fetched.slice(1)) if (f.time > active.time) active = f;
    let changed = false;
    for (const f of fetched) {
      const before = seen.get(f.id);
      if (before !== undefined && before !== f.frameId) changed = true;
      seen.set(f.id, f.frameId);
    }
    if (changed) lastChangeAt = now();
    const s = store.getState();
    const reload = !s.content || s.activeId !== active.id || s.latestFrameId !== active.frameId;
    store.setState({
      canvases: ids,
      count: ids.length,
      activeId: active.id,
      latestFrameId: active.frameId || null,
      error: null,
      ...(changed ? { unread: true } : {}),
    });
    if (reload) {
      const content = await api.latestContent(active.id);
      if (store.getState().activeId === active.id) store.setState({ content });
    }
    return changed;
  } catch (e) {
    useCanvasStore.setState({ error: e instanceof Error ? e.message : String(e) });
    return false;
  } finally {
    polling = false;
  }
}

function hiddenNow() {
  return effectiveHidden(typeof document !== "undefined" && document.visibilityState === "hidden", windowOpen);
}

async function loop() {
  pollTimer = null;
  if (!started) return;
  const mine = generation;
  await pollOnce();
  if (mine !== generation) return;
  pollTimer = setTimeout(
    loop,
    nextDelay({ hidden: hiddenNow(), sinceLastChangeMs: lastChangeAt === null ? null : Date.now() - lastChangeAt }),
  );
}
function restartLoop() {
  generation++;
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = null;
  void loop();
}

export function setCanvasWindowOpen(flag: boolean) {
  if (flag === windowOpen) return;
  windowOpen = flag;
  if (started) restartLoop();
}
export const canvasWindowIsOpen = () => windowOpen;

export function startCanvasPolling() {
  if (started) return;
  started = true;
  generation++;
  document.addEventListener("visibilitychange", restartLoop);
  void loop();
}

export function useCanvasPolling(enabled = true) {
  useEffect(() => {
    if (enabled) startCanvasPolling();
  }, [enabled]);
}

// the canvas window

export const CANVAS_LABEL = "canvas";
export const canvasWindowAvailable = () => inShell();

async function findCanvasWindow(): Promise<boolean> {
  try {
    return (await getAllWindows()).includes(CANVAS_LABEL);
  } catch {
    return false;
  }
}

export async function revealCanvasWindow(label = CANVAS_LABEL) {
  let min = false;
  try {
    min = Boolean(await isMinimized(label));
  } catch {
    min = false;
  }
  if (min) await unminimize(label).catch(() => undefined);
  await setFocus(label).catch(() => undefined);
}

// The shell says created/error/destroyed by events for the label, and sends "created"
// before it answers: listen first, then ask.
export async function createCanvasWindow(id: string): Promise<void> {
  let settle!: (e?: unknown) => void;
  const done = new Promise<void>(
    (resolve, reject) => (settle = (e?: unknown) => (e === undefined ? resolve() : reject(e))),
  );
  const offs: (() => void)[] = [];
  const mine = (p: WindowEvent | null | undefined) => p?.label === CANVAS_LABEL;
  offs.push(await listen<WindowEvent | null>("shell://window-created", (e) => mine(e.payload) && settle()));
  offs.push(
    await listen<WindowEvent | null>(
      "shell://window-error",
      (e) =>
        mine(e.payload) &&
        settle(e.payload?.message ? new Error(String(e.payload.message)) : new Error("画布窗口创建失败")),
    ),
  );
  try {
    await createWebviewWindow({
      label: CANVAS_LABEL,
      url: buildCanvasWindowUrl(id),
      title: `画布 ${id}`,
      width: 1100,
      height: 760,
      minWidth: 480,
      minHeight: 320,
      resizable: true,
      decorations: false,
      center: true,
      backgroundColor: "#1E1F22",
    });
    await done;
  } catch (e) {
    throw e instanceof Error || typeof e === "string" ? e : new Error("画布窗口创建失败");
  } finally {
    offs.forEach((off) => off());
  }
  let off: (() => void) | null = null;
  off = await listen<WindowEvent | null>("shell://window-destroyed", (e) => {
    if (!mine(e.payload)) return;
    setCanvasWindowOpen(false);
    off?.();
  });
}

export async function openCanvasWindow(id: string): Promise<void> {
  if (!id) throw new Error("没有可打开的画布 id");
  if (!canvasWindowAvailable()) throw new Error("当前环境不支持独立画布窗口");
  const show = async () => {
    await revealCanvasWindow();
    await emitTo(CANVAS_LABEL, "canvas://show", { id }).catch(() => undefined);
    setCanvasWindowOpen(true);
  };
  if (await findCanvasWindow()) return show();
  try {
    await createCanvasWindow(id);
  } catch (e) {
    if (await findCanvasWindow()) return show();
    throw e;
  }
  setCanvasWindowOpen(true);
}

export function activeSnapshot(s: Pick<CanvasState, "activeId" | "latestFrameId" | "count" | "canvases">) {
  return { activeId: s.activeId, latestFrameId: s.latestFrameId, count: s.count, canvases: [...s.canvases] };
}

let broadcasting = false;
export function startCanvasActiveBroadcast() {
  if (broadcasting || !inShell()) return;
  broadcasting = true;
  let last = activeSnapshot(useCanvasStore.getState());
  useCanvasStore.subscribe((s) => {
    const next = activeSnapshot(s);
    if (
      next.activeId === last.activeId &&
      next.latestFrameId === last.latestFrameId &&
      next.count === last.count &&
      next.canvases.join("\u0000") === last.canvases.join("\u0000")
    )
      return;
    last = next;
    void emitTo({ kind: "Any" }, "canvas://active", next).catch(() => undefined);
  });
}

// documents

export const THUMB_DOC_WIDTH = 820;
export const THUMB_DOC_HEIGHT = (820 * 9) / 16;
export const THUMB_BAR_HEIGHT = 32;
export const AUTO_COLLAPSE_BELOW = 700;
export const FRAME_SANDBOX = "allow-scripts allow-forms";
export const COLLAPSED_KEY = "ostrel.canvas.thumb.collapsed";

export function contentTypeLabel(t: string | null | undefined): string {
  const v = String(t ?? "").toLowerCase();
  if (v === "html" || v === "text/html") return "HTML";
  if (v === "svg" || v === "image/svg+xml") return "SVG";
  if (v === "markdown" || v === "md") return "MARKDOWN";
  return "TEXT";
}

export const BASE_POLICY = [
  "default-src 'none'",
  "style-src 'unsafe-inline' https:",
  "img-src data: blob: https: http:",
  "media-src data: blob: https:",
  "frame-src https:",
  "font-src data: https:",
  "connect-src https:",
].join("; ");
export const HTML_POLICY = `${BASE_POLICY}; script-src 'unsafe-inline' https:`;

export const escapeHtml = (s: string) =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
export const cspMeta = (policy: string) =>
  `<meta http-equiv="Content-Security-Policy" content="${escapeHtml(policy)}"><meta name="referrer" content="no-referrer">`;

export function buildThumbDoc(content: string, contentType: string): string {
  const label = contentTypeLabel(contentType);
  if (label === "HTML") {
    const metas = cspMeta(HTML_POLICY);
    const head = /<head(\s[^>]*)?>/i.exec(content);
    if (head) return content.slice(0, head.index + head[0].length) + metas + content.slice(head.index + head[0].length);
    const html = /<html(\s[^>]*)?>/i.exec(content);
    if (html)
      return (
        content.slice(0, html.index + html[0].length) +
        `<head>${metas}</head>` +
        content.slice(html.index + html[0].length)
      );
    return `<!doctype html><html><head><meta charset="utf-8">${metas}</head><body>${content}</body></html>`;
  }
  const metas = `<meta charset="utf-8">${cspMeta(BASE_POLICY)}`;
  if (label === "SVG") {
    return `<!doctype html><html><head>${metas}<style>html,body{margin:0;height:100%;background:#fff}svg{display:block;width:100%;height:auto}</style></head><body>${content}</body></html>`;
  }
  return `<!doctype html><html><head>${metas}<style>body{margin:0;background:#fff;color:#1C1917}pre{margin:0;padding:16px;font:13px/1.7 monospace;white-space:pre-wrap;word-break:break-word}</style></head><body><pre>${escapeHtml(content)}</pre></body></html>`;
}

export function parseTime(t: string | null | undefined): number | null {
  const ms = parseFrameTime(t);
  return ms === 0 ? null : ms;
}
export function formatAgo(t: string | null | undefined, now = Date.now()): string {
  const ms = parseTime(t);
  if (ms === null) return "刚刚";
  const s = Math.max(0, now - ms) / 1000;
  if (s < 60) return "刚刚";
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  return `${Math.floor(s / 86400)} 天前`;
}

export function resolveCollapsed(manual: boolean | null, windowHeight: number) {
  return manual ?? windowHeight < AUTO_COLLAPSE_BELOW;
}
export function readManual(): boolean | null {
  try {
    const v = localStorage.getItem(COLLAPSED_KEY);
    return v === "1" ? true : v === "0" ? false : null;
  } catch {
    return null;
  }
}
export function writeManual(flag: boolean | null) {
  try {
    if (flag === null) localStorage.removeItem(COLLAPSED_KEY);
    else localStorage.setItem(COLLAPSED_KEY, flag ? "1" : "0");
  } catch {
    /* counts as absent */
  }
}
