// Whether the main window opens on first run or on the sign-in and the workbench. The page script
// asks both questions as the document starts, so the native round trips go on while the
// screen's own code is still loading; the screen takes that answer when it mounts.
import { invoke, shellInternals, type Invoke, type ResultOf } from "../shell/shell";
import { withTimeout } from "../lib/withTimeout";

export type Phase = "loading" | "first-run" | "ready";

// Both questions go out at once; the first answer decides whether the second one counts.
export async function decidePhase(ask: Invoke = invoke): Promise<Phase> {
  const state = ask("get_first_run_state");
  const status = ask("firstrun_status");
  // Not read when the first answer already decides: its failure then goes unreported.
  status.catch(() => undefined);
  try {
    if ((await state)?.initialized === false) return "first-run";
  } catch (e) {
    console.warn("[App] get_first_run_state failed:", e);
    return "first-run";
  }
  try {
    return (await status)?.state === "ready" ? "ready" : "first-run";
  } catch (e) {
    console.warn("[App] firstrun_status failed:", e);
    return "first-run";
  }
}

let early: Promise<Phase> | null = null;
let settled: Phase | null = null;

// What the page script has not asked (a later check) is asked here.
const askEarly: Invoke = (cmd, ...args) =>
  (shellInternals()?.early?.(cmd) as Promise<ResultOf<typeof cmd>> | undefined) ?? invoke(cmd, ...args);

export function startPhaseCheck(): void {
  if (early) return;
  const asked = decidePhase(askEarly);
  early = asked;
  void asked.then((phase) => {
    if (early === asked) settled = phase;
  });
}

// The answer asked for at start when it has come and is not taken yet: the screen then
// draws its first frame with it instead of a loading frame first.
export function settledPhase(): Phase | null {
  return settled;
}

// Resolves once the answer asked for at start has come, or after `ms` if it has not: the
// window's first frame is then the screen itself, where a loading frame would have had the
// page's first style, layout and paint (the slowest of any frame) just before it.
export function phaseAnsweredOr(ms: number): Promise<void> {
  const done = () => undefined;
  return early ? withTimeout(early, ms).then(done, done) : Promise.resolve();
}

// The answer asked for at start, once; later mounts ask again.
export function takePhase(): Promise<Phase> {
  const answer = early ?? decidePhase();
  early = null;
  settled = null;
  return answer;
}
