// An element's width, followed as it is resized (by the window's resize where the engine has no
// ResizeObserver). `key` names what changes the element's content, so it is measured again;
// `initial` is the width to lay out with before the element is there to measure.
import { useLayoutEffect, useRef, useState } from "react";

export function useElementWidth<T extends HTMLElement>(key: unknown, { initial = 0 }: { initial?: number } = {}) {
  const ref = useRef<T>(null);
  const [width, setWidth] = useState(initial);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") {
      window.addEventListener("resize", measure);
      return () => window.removeEventListener("resize", measure);
    }
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [key]);
  return { ref, width };
}
