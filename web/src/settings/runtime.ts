// Restarting the local gateway's runtime, for changes it reads only at start.
import { invoke as shellInvoke } from "../bridge/shell";
import { markAllDisconnected } from "../chat/agentConnections";
import { reconnectNow } from "../workbench/gatewayLink";

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

// Every chat connection of before the restart is dead (the next turn reconnects); the page's
// link reconnects at once.
export async function restartRuntimeAndReconnect(invoke: Invoke = (c, a) => shellInvoke(c, a ?? {})): Promise<void> {
  await invoke("restart_runtime");
  markAllDisconnected();
  await reconnectNow();
}
