// The project brief is saved 400 ms after the last keystroke; leaving the field or the
// pane saves a pending change at once.
export const BRIEF_SAVE_MS = 400;
export const BRIEF_HEIGHT_KEY = "ostrel.brief.h";

export function createBriefSaver(
  save: (text: string) => Promise<unknown>,
  onError: (e: unknown) => void,
  delay = BRIEF_SAVE_MS,
) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let pending: string | null = null;
  const run = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    if (pending === null) return;
    const text = pending;
    pending = null;
    save(text).catch(onError);
  };
  return {
    change(text: string) {
      pending = text;
      if (timer) clearTimeout(timer);
      timer = setTimeout(run, delay);
    },
    flush: run,
  };
}

export function readSavedHeight(): number | null {
  try {
    const v = Number(localStorage.getItem(BRIEF_HEIGHT_KEY));
    return Number.isFinite(v) && v >= 96 ? v : null;
  } catch {
    return null;
  }
}

// The box takes its natural height up to 200 (or the dragged height, at most 320).
export function briefBoxHeight(natural: number, dragged: number | null): number {
  const upper = dragged === null ? 200 : Math.min(320, Math.max(200, dragged));
  return Math.max(96, Math.min(upper, Math.max(natural, dragged ?? 0)));
}
