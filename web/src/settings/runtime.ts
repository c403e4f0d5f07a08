// Restarting the local runtime from the settings, then reconnecting the page's link.
import { invoke } from "../bridge/shell";
import { reconnectNow } from "../workbench/gatewayLink";

export async function restartRuntimeAndReconnect(): Promise<void> {
  await invoke("restart_runtime");
  await reconnectNow();
}
