// Work the first screen should not wait behind runs when the page is next idle (or after a
// short delay where the webview has no idle callback). Returns the cancel.
export function whenIdle(work: () => void, timeoutMs = 2000): () => void {
  const scope = globalThis as {
    requestIdleCallback?: (f: () => void, o?: { timeout: number }) => number;
    cancelIdleCallback?: (handle: number) => void;
  };
  const idle = scope.requestIdleCallback;
  if (typeof idle === "function") {
    const handle = idle(work, { timeout: timeoutMs });
    return () => scope.cancelIdleCallback?.(handle);
  }
  const timer = setTimeout(work, 500);
  return () => clearTimeout(timer);
}
