// Reads now and then every `ms` until stopped; an answer or a failure that lands after the
// stop is dropped. Returns the stop, for an effect's cleanup.
export function pollEvery<T>(
  ms: number,
  read: () => Promise<T>,
  onValue: (value: T) => void,
  onError: (e: unknown) => void,
): () => void {
  let live = true;
  const poll = () =>
    read().then(
      (value) => live && onValue(value),
      (e) => live && onError(e),
    );
  void poll();
  const t = setInterval(poll, ms);
  return () => {
    live = false;
    clearInterval(t);
  };
}
