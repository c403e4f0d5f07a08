// The one hint layer of a window, mounted once at its root: it shows the `title` of the
// element under the pointer beside that element (see tooltip.ts for when and where).
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { placeTooltip, watchTooltips } from "./tooltip";

interface Shown {
  target: HTMLElement;
  text: string;
}

export function TooltipLayer() {
  const [shown, setShown] = useState<Shown | null>(null);
  const tip = useRef<HTMLDivElement | null>(null);

  useEffect(
    () => watchTooltips(document, { show: (target, text) => setShown({ target, text }), hide: () => setShown(null) }),
    [],
  );

  // Measured once drawn (hidden until then), then put beside its target.
  useLayoutEffect(() => {
    const el = tip.current;
    if (!shown || !el) return;
    const r = shown.target.getBoundingClientRect();
    const at = placeTooltip(
      { left: r.left, top: r.top, width: r.width, height: r.height },
      { width: el.offsetWidth, height: el.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight },
    );
    el.style.left = `${Math.round(at.left)}px`;
    el.style.top = `${Math.round(at.top)}px`;
    el.dataset.side = at.side;
    el.style.visibility = "visible";
  }, [shown]);

  if (!shown) return null;
  // The title it repeats stays on its element for assistive technology, so this copy is
  // kept out of the accessibility tree.
  return createPortal(
    <div
      ref={tip}
      className="page-tooltip"
      data-testid="page-tooltip"
      aria-hidden="true"
      style={{ visibility: "hidden" }}
    >
      {shown.text}
    </div>,
    document.body,
  );
}
