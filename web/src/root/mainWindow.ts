// The main window's screen and the work it starts when its script loads.
import { currentLabel } from "../bridge/shell";
import { startLocalBots } from "../bots/localBots";
import { startServerSyncSweep } from "../sync/serverSync";
import { installDmRelay } from "../chat/dmRelay";
import { installGroupRelay } from "../chat/groupMentions";

export { App } from "./App";

export function startMainWindowWork() {
  if (currentLabel() !== "main") return;
  void startLocalBots();
  startServerSyncSweep();
  installDmRelay();
  installGroupRelay();
}
