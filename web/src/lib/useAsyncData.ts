// Data a component loads from an asynchronous source, with its loading and failure state.
// An answer that arrives after the component is gone, or after a newer request was made,
// is dropped, so a slow first answer never overwrites a fresher one.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "./errorText";
import { useMounted } from "./useMounted";

export interface AsyncData<T> {
  data: T | undefined;
  loading: boolean;
  // The failure's text as the page shows it; "" while there is none.
  error: string;
  // Loads again; resolves once this request's answer (or failure) is in, or was dropped.
  refresh: () => Promise<void>;
  // Loads again behind what is shown: no loading state, and a failure keeps the data and
  // the text shown. While a read is out it waits for that one instead of sending another.
  refreshQuietly: () => Promise<void>;
  // Replaces the data as a local change would (an edit the source will confirm).
  setData: (next: T | undefined | ((prev: T | undefined) => T | undefined)) => void;
}

export interface AsyncDataOptions {
  // The text shown when the failure carries none of its own.
  fallback?: string;
  // While false nothing loads and the data stays as it is.
  enabled?: boolean;
}

// `key` names what is loaded: when it changes, the data is loaded anew. `load` may change
// on every render; the one of the latest render runs.
export function useAsyncData<T>(
  load: () => Promise<T>,
  key: string,
  { fallback = "", enabled = true }: AsyncDataOptions = {},
): AsyncData<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [loading, setLoading] = useState(enabled);
  const [error, setError] = useState("");
  const latest = useRef(load);
  const fallbackRef = useRef(fallback);
  const request = useRef(0);
  // The request still out (0 when none) and the promise of its end.
  const outFor = useRef(0);
  const out = useRef<Promise<void>>(Promise.resolve());
  const mounted = useMounted();
  useEffect(() => {
    latest.current = load;
    fallbackRef.current = fallback;
  });

  const read = useCallback(
    (quiet: boolean): Promise<void> => {
      if (quiet && outFor.current !== 0) return out.current;
      const mine = ++request.current;
      outFor.current = mine;
      if (!quiet) setLoading(true);
      const current = () => mounted.current && mine === request.current;
      const done = (async () => {
        try {
          const value = await latest.current();
          if (!current()) return;
          setData(value);
          setError("");
          setLoading(false);
        } catch (e) {
          if (!current()) return;
          if (!quiet) setError(errorText(e, fallbackRef.current) || fallbackRef.current || "未知错误");
          setLoading(false);
        } finally {
          if (outFor.current === mine) outFor.current = 0;
        }
      })();
      out.current = done;
      return done;
    },
    [mounted],
  );
  const run = useCallback(() => read(false), [read]);
  const runQuietly = useCallback(() => read(true), [read]);

  useEffect(() => {
    if (!enabled) {
      // A request still out when loading was switched off is not waited for.
      request.current++;
      outFor.current = 0;
      setLoading(false);
      return;
    }
    void run();
  }, [key, enabled, run]);

  return { data, loading, error, refresh: run, refreshQuietly: runQuietly, setData };
}
