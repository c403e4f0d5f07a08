// Restarting the local gateway's runtime, for changes it reads only at start. What holds
// a connection to it (the chat connections, the page's link) says here what it does after
// a restart, so the areas that restart need not know them.
import { type Invoke, invoke as shellInvoke } from "../shell/shell";

type Step = () => void | Promise<void>;

// First every connection of before the restart is marked dead, then the links reconnect.
const drops: Step[] = [];
const reconnects: Step[] = [];

export function afterRuntimeRestart(phase: "drop" | "reconnect", step: Step): void {
  (phase === "drop" ? drops : reconnects).push(step);
}

// Every chat connection of before the restart is dead (the next turn reconnects); the page's
// link reconnects at once.
export async function restartRuntimeAndReconnect(invoke: Invoke = shellInvoke): Promise<void> {
  await invoke("restart_runtime");
  for (const step of drops) await step();
  for (const step of reconnects) await step();
}
