// Restarting the local gateway's runtime, for changes it reads only at start.
import { type InvokeAny, invoke as shellInvoke } from "../bridge/shell";
import { markAllDisconnected } from "../chat/agentConnections";
import { reconnectNow } from "../workbench/gatewayLink";

type Invoke = InvokeAny;

// Every chat connection of before the restart is dead (the next turn reconnects); the page's
// link reconnects at once.
export async function restartRuntimeAndReconnect(invoke: Invoke = shellInvoke): Promise<void> {
  await invoke("restart_runtime");
  markAllDisconnected();
  await reconnectNow();
}
