// Restart of the local AI runtime; the command's failure goes to the caller.
import { invoke } from "../bridge/shell";

export async function restartRuntimeAndReconnect(call: (cmd: string) => Promise<unknown> = (cmd) => invoke(cmd)): Promise<void> {
  await call("restart_runtime");
}
