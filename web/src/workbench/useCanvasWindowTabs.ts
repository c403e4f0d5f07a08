// The canvas window's tabs: what it holds open, loading each canvas's content, and
// following the main window's active canvas and the canvases it lists.
import { useCallback, useEffect, useRef, useState, type MutableRefObject } from "react";
import { heldListeners, inShell, invoke, listen } from "../shell/shell";
import { closeWindow } from "../shell/window";
import { canvasApi, parseCanvasId, type LatestContent } from "./canvas";
import {
  applyFollowError,
  applyFrame,
  applyResult,
  canvasErrorText,
  emptySnapshot,
  evictTabs,
  findTab,
  markUnread,
  openAllTabs,
  openTab,
  parseCanvasEvent,
  recordArgs,
  requestToken,
  type Snapshot,
  type TabSet,
  type Token,
} from "./canvasView";

export type CanvasFrames = MutableRefObject<Map<string, HTMLIFrameElement | null>>;

export function useCanvasWindowTabs(frames: CanvasFrames) {
  const [set, setSet] = useState<TabSet>({ tabs: [], activeId: null });
  const [now, setNow] = useState(Date.now());
  const setRef = useRef(set);
  const snap = useRef<Snapshot>(emptySnapshot());

  const update = useCallback((fn: (s: TabSet) => TabSet) => {
    const next = evictTabs(fn(setRef.current), Date.now());
    if (next !== setRef.current) {
      setRef.current = next;
      setSet(next);
    }
  }, []);
  const load = useCallback(
    async (id: string, token?: Token | null) => {
      const t = token ?? (findTab(setRef.current, id) ? requestToken(findTab(setRef.current, id)!) : null);
      try {
        const content = await canvasApi.latestContent(id);
        update((s) => applyResult(s, id, t, { content }));
      } catch (e) {
        update((s) => applyResult(s, id, t, { error: canvasErrorText(e) }));
      }
    },
    [update],
  );
  const open = useCallback(
    (id: string) => {
      let needs = false;
      update((s) => {
        const r = openTab(s, id, Date.now(), snap.current);
        needs = r.load;
        return r.state;
      });
      if (needs) void load(id);
    },
    [update, load],
  );

  useEffect(() => {
    const t = setInterval(() => {
      setNow(Date.now());
      update((s) => s);
    }, 30_000);
    const first = parseCanvasId(location.search);
    if (first) open(first);
    void canvasApi.list().then(
      (ids) => {
        let loads: string[] = [];
        update((s) => {
          const r = openAllTabs(s, ids, first ?? s.activeId ?? ids[0] ?? null, Date.now(), snap.current);
          loads = r.loads;
          return r.state;
        });
        loads.forEach((id) => void load(id));
      },
      () => undefined,
    );
    return () => clearInterval(t);
  }, [open, load, update]);

  useEffect(() => {
    if (!inShell()) return;
    const held = heldListeners();
    const keep = held.keep;
    void keep(
      listen<{ id?: unknown } | null>("canvas://show", (e) => {
        const id = e.payload?.id;
        if (typeof id === "string" && id) open(id);
      }),
    );
    void keep(
      listen<{ activeId?: unknown; latestFrameId?: unknown; canvases?: unknown } | null>("canvas://active", (e) => {
        const p = e.payload ?? {};
        const text = (v: unknown) => (typeof v === "string" && v ? v : null);
        const activeId = text(p.activeId);
        const latestFrameId = text(p.latestFrameId);
        const held = snap.current.content && snap.current.content.canvasId === activeId ? snap.current.content : null;
        snap.current = { activeId, latestFrameId, content: held };
        let loads: string[] = [];
        let added: string[] = [];
        update((s) => {
          const before = new Set(s.tabs.map((t) => t.shownId));
          const r = openAllTabs(s, Array.isArray(p.canvases) ? p.canvases : [], s.activeId, Date.now(), snap.current);
          loads = r.loads;
          added = r.state.tabs.map((t) => t.shownId!).filter((id) => !before.has(id));
          let st = r.state;
          for (const id of added) if (!loads.includes(id)) st = markUnread(st, id);
          return st;
        });
        loads.forEach((id) => void load(id).then(() => update((s) => markUnread(s, id))));
        if (!activeId || !findTab(setRef.current, activeId)) return;
        if (setRef.current.activeId !== activeId) {
          update((s) => markUnread(s, activeId));
          return;
        }
        const tab = findTab(setRef.current, activeId)!;
        if (latestFrameId && latestFrameId !== tab.frameId) {
          canvasApi.latestContent(activeId).then(
            (content: LatestContent) => {
              if (content.canvasId === snap.current.activeId) snap.current = { ...snap.current, content };
              update((s) => applyFrame(s, activeId, snap.current));
            },
            (err) => update((s) => applyFollowError(s, activeId, canvasErrorText(err))),
          );
        }
      }),
    );
    const onMessage = (e: MessageEvent) => {
      let id: string | null = null;
      for (const [cid, f] of frames.current) if (f && f.contentWindow === e.source) id = cid;
      if (!id) return;
      const ev = parseCanvasEvent(e.data);
      if (!ev) return;
      void invoke("canvas_event_record", recordArgs(id, ev)).catch((err) =>
        console.warn("[canvas] 事件未落盘（忽略）", err),
      );
    };
    window.addEventListener("message", onMessage);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") void closeWindow().catch(() => undefined);
    };
    window.addEventListener("keydown", onKey);
    return () => {
      held.end();
      window.removeEventListener("message", onMessage);
      window.removeEventListener("keydown", onKey);
    };
  }, [open, load, update, frames]);

  return { set, now, snap, update, load, open };
}
