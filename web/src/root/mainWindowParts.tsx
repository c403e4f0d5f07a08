// What the main window shows and runs beyond its first screen (first run or sign-in): the
// chat column behind the sign-in, the overlays, the signed-in session. The first screen's
// script leaves it out; it loads once that screen is drawn.
import { lazy, Suspense, useEffect } from "react";
import { currentLabel } from "../shell/shell";
import { startLocalBots } from "../bots/localBots";
import { startServerSyncSweep } from "../sync/serverSync";
import { installDmRelay } from "../relay/dmRelay";
import { installGroupRelay } from "../relay/groupMentions";
import { useStore } from "../store/store";
import { toast } from "../widgets/toast";
import { channelName } from "./landing";
import type { Phase } from "./phase";
import { ChannelColumn } from "./ChannelColumn";
import { AddMembersHost, MonitorHost, SettingsHost } from "./hosts";
import { useBootLanding } from "./useBootLanding";
import { useSignedInSession } from "./useSignedInSession";
import { watchSignOut } from "./signOut";
import { useDmPeerName } from "../chat/ActivityStrip";
import { MainView } from "../chat/MainView";
import { headedChannel } from "../chat/navigation";
import { AudioBackendBanner } from "../chat/AudioBackendBanner";
import { useBotPresence, useHeartbeat } from "../relay/mainAgent";
import { ApprovalDialog } from "../workbench/ApprovalDialog";
import { CredentialPromptHost, setCredentialNotifier, useCredentialRequests } from "../workbench/CredentialPrompt";
import { CanvasModal } from "../workbench/CanvasModal";
import { startCanvasActiveBroadcast, useCanvasPolling } from "../workbench/canvas";
import { StartupUpdateCheck } from "../settings/version/UpdateModal";

export { AddMembersHost, AudioBackendBanner };

// The big screens are modules of their own, loaded when they first show.
const Workbench = lazy(() => import("../workbench/Workbench").then((m) => ({ default: m.Workbench })));
const WorkPage = lazy(() => import("../work/page/WorkPage").then((m) => ({ default: m.WorkPage })));
// What only a signed-in user sees stays out of this script too.
const Sidebar = lazy(() => import("../chat/Sidebar").then((m) => ({ default: m.Sidebar })));
const OperationBar = lazy(() => import("../chat/OperationBar").then((m) => ({ default: m.OperationBar })));
const BotRiskProfileDialog = lazy(() =>
  import("../settings/risk/BotRiskProfileDialog").then((m) => ({ default: m.BotRiskProfileDialog })),
);

export function startMainWindowWork() {
  if (currentLabel() !== "main") return;
  watchSignOut();
  void startLocalBots();
  startServerSyncSweep();
  installDmRelay();
  installGroupRelay();
}

// The main window's own background work, and where it lands after sign-in.
export function MainWindowSession({ phase }: { phase: Phase }) {
  // Canvas polling, its broadcast and the credential prompt belong to the main window.
  useCanvasPolling(true);
  useCredentialRequests();
  useEffect(() => {
    startCanvasActiveBroadcast();
    setCredentialNotifier((text, type) => toast(text, type));
    return () => setCredentialNotifier(null);
  }, []);
  useHeartbeat();
  useBotPresence();
  useBootLanding(phase, useSignedInSession());
  return null;
}

// The chat column (or the workbench, or the work page) with the signed-in bars.
export function ReadyBody() {
  const user = useStore((s) => s.serverUser);
  const servers = useStore((s) => s.servers);
  const workbenchOpen = useStore((s) => s.workbenchOpen);
  const workOpen = useStore((s) => s.workOpen);
  const dmMode = useStore((s) => s.dmMode);
  // The heading names only the channel the composer may send to (`headedChannel`).
  const headed = useStore((s) => headedChannel(s));
  const title = channelName(servers, headed);
  const dmTitle = useDmPeerName(dmMode ? headed : null);
  const header = dmMode ? (dmTitle ?? "选择一个频道") : title ? `# ${title}` : "选择一个频道";
  return (
    <>
      {user && !workbenchOpen && !workOpen && (
        <Suspense fallback={null}>
          <Sidebar />
        </Suspense>
      )}
      {!workOpen && (
        <MainView
          workbenchOpen={workbenchOpen}
          channel={<ChannelColumn header={header} />}
          workbench={
            <Suspense fallback={null}>
              <Workbench />
            </Suspense>
          }
        />
      )}
      {user && (
        <Suspense fallback={null}>
          <OperationBar />
        </Suspense>
      )}
      {workOpen && user && (
        <Suspense fallback={null}>
          <WorkPage />
        </Suspense>
      )}
    </>
  );
}

export function ReadyHosts() {
  return (
    <>
      <SettingsHost />
      <StartupUpdateCheck />
    </>
  );
}

export function WindowOverlays() {
  return (
    <>
      <CanvasModal />
      <MonitorHost />
      <ApprovalDialog />
      <CredentialPromptHost />
    </>
  );
}

export function SignedInDialog() {
  return (
    <Suspense fallback={null}>
      <BotRiskProfileDialog />
    </Suspense>
  );
}
