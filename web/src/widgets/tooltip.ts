// The page draws the hint of an element's `title` itself: the webview's own hint refreshes
// only when the pointer moves and sits wherever GTK puts it, so it covered the element it
// named and stayed over buttons whose text had changed. The titles stay in place (they
// are what assistive technology reads); this module decides when and where a hint shows.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Placement {
  left: number;
  top: number;
  side: "below" | "above" | "right" | "left";
}

// Room between a hint and its target, and between a hint and the window's edge.
const GAP = 6;
const MARGIN = 4;

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));

// Below the target, else above it, else beside it, never over it while any of those fits;
// always inside the window.
export function placeTooltip(
  target: Box,
  tip: { width: number; height: number },
  view: { width: number; height: number },
): Placement {
  const bottom = target.top + target.height;
  const right = target.left + target.width;
  const centredX = clamp(target.left + target.width / 2 - tip.width / 2, MARGIN, view.width - tip.width - MARGIN);
  const centredY = clamp(target.top + target.height / 2 - tip.height / 2, MARGIN, view.height - tip.height - MARGIN);
  if (bottom + GAP + tip.height + MARGIN <= view.height) return { left: centredX, top: bottom + GAP, side: "below" };
  if (target.top - GAP - tip.height >= MARGIN)
    return { left: centredX, top: target.top - GAP - tip.height, side: "above" };
  if (right + GAP + tip.width + MARGIN <= view.width) return { left: right + GAP, top: centredY, side: "right" };
  if (target.left - GAP - tip.width >= MARGIN)
    return { left: target.left - GAP - tip.width, top: centredY, side: "left" };
  // A target as large as the window: the hint goes at its foot, inside the window.
  return { left: centredX, top: clamp(bottom + GAP, MARGIN, view.height - tip.height - MARGIN), side: "below" };
}

// The element whose title names what lies under the pointer: the nearest one with a
// title, as the webview chose; an empty title there means no hint at all.
export function titledAncestor(node: EventTarget | null): HTMLElement | null {
  let el: Element | null = node instanceof Element ? node : node instanceof Node ? node.parentElement : null;
  for (; el; el = el.parentElement) {
    if (el.hasAttribute("title")) return el instanceof HTMLElement && el.title.trim() ? el : null;
  }
  return null;
}

export interface TooltipSink {
  show(target: HTMLElement, text: string): void;
  hide(): void;
}

// How long the pointer rests on an element before its hint shows, as the desktop does.
export const TOOLTIP_DELAY_MS = 600;

let hideNow: (() => void) | null = null;

// A dialog or a menu that opens takes the hint away with it.
export function hideTooltip() {
  hideNow?.();
}

// Follows the pointer over `root` and tells `sink` what to show. A hint goes away when the
// pointer leaves its element, on any press, click, key or scroll, when the element's title
// or text changes, when the element leaves the page, and when a layer opens. After one of
// those the element stays quiet until the pointer has left it.
export function watchTooltips(root: Document, sink: TooltipSink, delayMs = TOOLTIP_DELAY_MS): () => void {
  const win = root.defaultView!;
  let target: HTMLElement | null = null;
  let shown = false;
  let quiet: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let observer: MutationObserver | null = null;

  const reset = () => {
    clearTimeout(timer);
    timer = undefined;
    observer?.disconnect();
    observer = null;
    if (shown) sink.hide();
    shown = false;
  };
  const dismiss = () => {
    if (target) quiet = target;
    reset();
  };
  const follow = (el: HTMLElement | null) => {
    if (el === target) return;
    reset();
    target = el;
    if (quiet !== el) quiet = null;
    if (!el || quiet) return;
    observer = new MutationObserver((records) => {
      if (!target) return;
      const gone = !target.isConnected;
      const changed = records.some((r) => r.target === target || target!.contains(r.target));
      if (gone) {
        target = null;
        quiet = null;
        reset();
      } else if (changed) dismiss();
    });
    observer.observe(root.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ["title"],
    });
    timer = setTimeout(() => {
      timer = undefined;
      if (!target || !target.isConnected) return;
      shown = true;
      sink.show(target, target.title);
    }, delayMs);
  };

  const over = (e: Event) => {
    const el = titledAncestor(e.target);
    follow(el);
  };
  const out = (e: Event) => {
    const to = (e as PointerEvent).relatedTarget;
    if (to instanceof Node && root.documentElement.contains(to)) return;
    // Out of the window altogether.
    quiet = null;
    follow(null);
  };
  const press = () => dismiss();

  const capture = { capture: true, passive: true } as const;
  root.addEventListener("pointerover", over, capture);
  root.addEventListener("pointerout", out, capture);
  for (const kind of ["pointerdown", "click", "keydown", "wheel"]) root.addEventListener(kind, press, capture);
  win.addEventListener("scroll", press, capture);
  win.addEventListener("blur", press);
  hideNow = dismiss;
  return () => {
    reset();
    target = null;
    root.removeEventListener("pointerover", over, capture);
    root.removeEventListener("pointerout", out, capture);
    for (const kind of ["pointerdown", "click", "keydown", "wheel"]) root.removeEventListener(kind, press, capture);
    win.removeEventListener("scroll", press, capture);
    win.removeEventListener("blur", press);
    if (hideNow === dismiss) hideNow = null;
  };
}
