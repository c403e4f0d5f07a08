// A ref that holds the value of the latest render, for a handler called later (an answer
// that lands after a re-render) to reach the current one.
import { useLayoutEffect, useRef, type RefObject } from "react";

export function useLatest<T>(value: T): RefObject<T> {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}
