import {
  createContext,
  useContext,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type Ref,
  type RefObject,
} from "react";
import { hideTooltip } from "./tooltip";

// The open dialogs and menus, topmost last. Escape and an outside click belong to the
// topmost one only, so closing a nested layer never closes the one beneath it too.
export interface Layer {
  kind: "dialog" | "menu";
  node: () => HTMLElement | null;
  // The element that had the focus when the layer opened, given back when it closes.
  opener: Element | null;
  escape: () => void;
  // A dialog's backdrop where it lies beside the panel rather than around it: it is the
  // dialog's too, and takes the click that closes it.
  backdrop: () => HTMLElement | null;
  // What the layer shows outside its own element (a popover put in the body): its too.
  parts: Set<HTMLElement>;
  // The layer this one was opened inside, if any (a menu in a dialog, a dialog over another).
  parent: Layer | null;
}

const stack: Layer[] = [];

export const LayerContext = createContext<Layer | null>(null);

export function isTopLayer(layer: Layer): boolean {
  return stack[stack.length - 1] === layer;
}

export function topLayer(): Layer | undefined {
  return stack[stack.length - 1];
}

// A handler inside the layer that took the key for itself (stopPropagation or
// preventDefault) keeps it: this listener sits at the window, after the page's own.
function onKey(e: KeyboardEvent) {
  if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return;
  const top = topLayer();
  if (!top) return;
  e.preventDefault();
  top.escape();
}

function inside(l: Layer, outer: Layer) {
  for (let p = l.parent; p; p = p.parent) if (p === outer) return true;
  return false;
}

// A layer opened in the same commit as one inside it registers after it (children's
// effects run first), so it goes below the layers within it rather than on top.
export function pushLayer(layer: Layer): () => void {
  hideTooltip();
  if (stack.length === 0) window.addEventListener("keydown", onKey);
  const within = stack.findIndex((l) => inside(l, layer));
  if (within >= 0) stack.splice(within, 0, layer);
  else stack.push(layer);
  shutBehind();
  return () => {
    const i = stack.indexOf(layer);
    if (i >= 0) stack.splice(i, 1);
    if (stack.length === 0) window.removeEventListener("keydown", onKey);
    shutBehind();
  };
}

// While a dialog is up, the page outside it is inert: the engine then gives nothing behind it
// a key, a click or the focus, Tab and Shift+Tab included, whatever it calls the key. What is
// above the topmost dialog (its own menus, a dialog over it) stays live; everything else,
// the dialogs beneath it too, does not. Only what this made inert is given back.
const madeInert = new Set<Element>();
let newChildren: MutationObserver | null = null;

function shutBehind() {
  const behind = typeof document === "undefined" ? new Set<Element>() : behindTopDialog();
  // Only what changed: a late view put in behind leaves the rest as it was.
  for (const el of madeInert) {
    if (behind.has(el)) continue;
    el.removeAttribute("inert");
    madeInert.delete(el);
  }
  for (const el of behind) {
    if (madeInert.has(el) || el.hasAttribute("inert")) continue;
    el.setAttribute("inert", "");
    madeInert.add(el);
  }
}

// The outermost elements behind the topmost dialog: none while no dialog is up.
function behindTopDialog(): Set<Element> {
  const behind = new Set<Element>();
  newChildren?.disconnect();
  let at = stack.length - 1;
  while (at >= 0 && stack[at].kind !== "dialog") at--;
  if (at < 0) return behind;
  const live = new Set<Element>();
  for (const l of stack.slice(at)) {
    for (const el of [l.node(), l.backdrop(), ...l.parts]) if (el?.isConnected) live.add(el);
  }
  // A layer's element is still to come back in this commit (a re-render that gave it a new
  // ref): look again once the commit is done rather than shut it out meanwhile.
  if (stack.slice(at).some((l) => !l.node()?.isConnected)) queueMicrotask(shutBehind);
  // The window's own frame drawn by the page (its title bar: move, minimize, close) is the
  // window's, not behind the dialog.
  for (const el of document.querySelectorAll("[data-window-frame]")) live.add(el);
  // The live layers' ancestors: inside them only the other children go inert.
  const path = new Set<Element>();
  for (const el of live) for (let p = el.parentElement; p; p = p.parentElement) path.add(p);
  if (!path.has(document.body)) return behind;
  const walk = (parent: Element) => {
    for (const child of Array.from(parent.children)) {
      if (live.has(child)) continue;
      if (path.has(child)) walk(child);
      else behind.add(child);
    }
  };
  walk(document.body);
  // A view, toast or portal put in beside a live layer later is behind it too.
  newChildren ??= new MutationObserver(shutBehind);
  for (const p of path) newChildren.observe(p, { childList: true });
  return behind;
}

// A dialog's or a menu's place in the stack while it is shown, with the element its layer
// is (`setRef` also hands it to the caller's `outer` ref) and the opener to give the focus
// back to. `escape` is the first render's: it should read what it calls through a ref.
export function useLayer(kind: Layer["kind"], escape: () => void, outer?: Ref<HTMLDivElement>) {
  const ref = useRef<HTMLDivElement | null>(null);
  // Read while rendering: by the time effects run a child may already have taken the focus.
  const [opener] = useState(openerNow);
  const parent = useContext(LayerContext);
  const backdrop = useRef<HTMLDivElement | null>(null);
  const [layer] = useState<Layer>(() => ({
    kind,
    parent,
    node: () => ref.current,
    backdrop: () => backdrop.current,
    parts: new Set(),
    opener,
    escape,
  }));
  useLayoutEffect(() => pushLayer(layer), [layer]);
  // One ref function for the layer's life: a new one each render would hand React null and
  // the element again on every render, and a layer opened meanwhile would find none.
  const outerRef = useRef(outer);
  outerRef.current = outer;
  const [setRef] = useState(() => (el: HTMLDivElement | null) => {
    ref.current = el;
    const o = outerRef.current;
    if (typeof o === "function") o(el);
    else if (o) o.current = el;
  });
  return { ref, setRef, backdrop, layer, opener };
}

// A part of the layer it is drawn in that lies outside the layer's element (a popover put in
// the body): live while that layer is, as the layer itself.
export function useLayerPart(ref: RefObject<HTMLElement | null>) {
  const layer = useContext(LayerContext);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!layer || !el) return;
    layer.parts.add(el);
    shutBehind();
    return () => {
      layer.parts.delete(el);
      shutBehind();
    };
  }, [layer, ref]);
}

// The element a new layer should later give the focus back to: what has it now, unless
// that is inside a menu (a menu item that opens a dialog), then what the menu got it from.
export function openerNow(): Element | null {
  const active = document.activeElement;
  for (let i = stack.length - 1; i >= 0; i--) {
    const l = stack[i];
    if (l.kind === "menu" && active && l.node()?.contains(active)) return l.opener;
  }
  return active;
}

// Whether the user's last input was a key: the focus handed back when a layer closes, or put
// on a confirmation's button as it opens, is a key's move after Escape or Enter (its ring shown,
// as focusByKey asks) and a pointer's after a click. Heard in the capture phase, before any
// handler of the page can swallow it.
let lastInputByKey = false;
if (typeof window !== "undefined") {
  window.addEventListener("keydown", () => (lastInputByKey = true), true);
  window.addEventListener("pointerdown", () => (lastInputByKey = false), true);
  window.addEventListener("mousedown", () => (lastInputByKey = false), true);
}

// The focus moved for the user's last input: with its ring after a key, without after a click.
export function focusAsLastInput(el: HTMLElement | null | undefined) {
  // `focusVisible` is not in TypeScript's FocusOptions yet.
  el?.focus((lastInputByKey ? { preventScroll: true, focusVisible: true } : { preventScroll: true }) as FocusOptions);
}

// The button a dialog opens on (取消, where its other button destroys something), focused as
// the dialog shows, inside it so the dialog finds the focus already in. The auto-repeats of
// the key that opened the dialog, still held, press nothing there.
export function useOpeningFocus<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    focusAsLastInput(el);
    const held = (e: KeyboardEvent) => {
      if (e.repeat && (e.key === "Enter" || e.key === " ")) e.preventDefault();
    };
    el.addEventListener("keydown", held);
    return () => el.removeEventListener("keydown", held);
  }, []);
  return ref;
}

// Back to the opener, if it is still there and the user has not put the focus somewhere
// else of their own accord meanwhile.
export function returnFocus(opener: Element | null, node: HTMLElement | null) {
  const active = document.activeElement;
  const lost = !active || active === document.body || (node !== null && node.contains(active));
  if (!lost || !(opener instanceof HTMLElement) || !opener.isConnected || opener === document.body) return;
  focusAsLastInput(opener);
}

const TABBABLE = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
  "[contenteditable='true']",
].join(",");

export function tabbables(root: HTMLElement): HTMLElement[] {
  const shown = (el: HTMLElement) => {
    if (getComputedStyle(el).visibility === "hidden") return false;
    for (let e: HTMLElement | null = el; e && e !== root; e = e.parentElement) {
      if (e.hidden || e.hasAttribute("inert") || getComputedStyle(e).display === "none") return false;
    }
    return true;
  };
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(shown);
}
