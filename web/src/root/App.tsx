import { lazy, Suspense, useEffect, useState } from "react";
import { invoke } from "../bridge/shell";
import { api, restoreGatewayConfig } from "../api/client";
import { ServerAuthModal } from "../auth/ServerAuthModal";
import { RegisterModal } from "../auth/RegisterModal";
import { useAppStore } from "../store/app";
import { useStore } from "../store/store";
import { ConfirmDialog } from "../widgets/confirm";
import { ToastContainer } from "../widgets/toast";
import { FirstRunScreen, firstLine } from "./FirstRun";
import { takePhase, type Phase } from "./phase";
import { channelName } from "./landing";
import { TitleBar } from "./TitleBar";
import { ChannelColumn } from "./ChannelColumn";
import { AddMembersHost, MonitorHost, SettingsHost } from "./hosts";
import { useBootLanding } from "./useBootLanding";
import { useSignedInSession } from "./useSignedInSession";
import { useDmPeerName } from "../chat/ActivityStrip";
import { MainView } from "../chat/MainView";
import { AudioBackendBanner } from "../chat/AudioBackendBanner";
import { useBotPresence, useHeartbeat } from "../chat/mainAgent";
import { ApprovalDialog } from "../workbench/ApprovalDialog";
import { CredentialPromptHost, setCredentialNotifier, useCredentialBridge } from "../workbench/CredentialPrompt";
import { CanvasModal } from "../workbench/CanvasModal";
import { startCanvasActiveBroadcast, useCanvasPolling } from "../workbench/canvas";
import { toast } from "../widgets/toast";
import { StartupUpdateCheck } from "../settings/version/UpdateModal";

export { NOTIFICATIONS_EVERY_MS } from "./useSignedInSession";

// The big screens are modules of their own, loaded when they first show.
const Workbench = lazy(() => import("../workbench/Workbench").then((m) => ({ default: m.Workbench })));
const WorkPage = lazy(() => import("../work/page/WorkPage").then((m) => ({ default: m.WorkPage })));
// What only a signed-in user sees stays out of the first screen's script too.
const Sidebar = lazy(() => import("../chat/Sidebar").then((m) => ({ default: m.Sidebar })));
const OperationBar = lazy(() => import("../chat/OperationBar").then((m) => ({ default: m.OperationBar })));
const BotRiskProfileDialog = lazy(() =>
  import("../settings/risk/BotRiskProfileDialog").then((m) => ({ default: m.BotRiskProfileDialog })),
);

// The first screen (first run or sign-in) is drawn: the start benchmark reads this mark.
function FirstScreenMark() {
  useEffect(() => {
    if (!performance.getEntriesByName("first-screen").length) performance.mark("first-screen");
  }, []);
  return null;
}

const VERSION_WAIT_MS = 5000;

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return Promise.race([promise, new Promise<T>((_, reject) => setTimeout(() => reject(new Error("timeout")), ms))]);
}

export function App() {
  const [phase, setPhase] = useState<Phase>("loading");
  const [registerOpen, setRegisterOpen] = useState(false);
  const setVersion = useAppStore((s) => s.setVersion);
  const user = useStore((s) => s.serverUser);
  const servers = useStore((s) => s.servers);
  const currentChannelId = useStore((s) => s.currentChannelId);
  const workbenchOpen = useStore((s) => s.workbenchOpen);
  const workOpen = useStore((s) => s.workOpen);
  const dmMode = useStore((s) => s.dmMode);
  // Canvas polling, its broadcast and the credential prompt belong to the main window.
  useCanvasPolling(true);
  useCredentialBridge();
  useEffect(() => {
    startCanvasActiveBroadcast();
    setCredentialNotifier((text, type) => toast(text, type));
    return () => setCredentialNotifier(null);
  }, []);

  useHeartbeat();
  useBotPresence();

  useEffect(() => {
    void takePhase().then(setPhase);
    withTimeout(invoke("get_app_version"), VERSION_WAIT_MS).then(
      (v) => {
        setVersion(v);
        const old = localStorage.getItem("pindle-app-version");
        if (old && old !== v) {
          console.log(`[App] Version changed: ${old} → ${v}, clearing auth`);
          api.clearToken();
          useStore.getState().clearServerAuth();
        }
        localStorage.setItem("pindle-app-version", v);
      },
      (e) => console.warn("[App] get_app_version failed:", e),
    );
  }, [setVersion]);

  useEffect(() => {
    void restoreGatewayConfig();
  }, [phase]);

  useBootLanding(phase, useSignedInSession());

  const onDone = async (): Promise<string | null> => {
    try {
      const status = await invoke("firstrun_status");
      if (status?.state === "ready") {
        setPhase("ready");
        return null;
      }
      return `模型还没有配好（当前状态：${status?.state || "未知"}）。请先配置模型，或退出程序。`;
    } catch (e) {
      return `无法确认模型状态：${firstLine(e)}。请重试，或退出程序。`;
    }
  };

  const title = channelName(servers, currentChannelId);
  const dmTitle = useDmPeerName(dmMode ? currentChannelId : null);
  const header = dmMode ? (dmTitle ?? "选择一个频道") : title ? `# ${title}` : "选择一个频道";
  return (
    <div className="app" onContextMenu={(e) => e.preventDefault()}>
      <TitleBar />
      {phase === "loading" && <div className="app-loading">正在启动…</div>}
      {phase === "first-run" && <FirstRunScreen onDone={onDone} />}
      {phase === "ready" && (
        <main className="app-body">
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
          {!user && !registerOpen && <ServerAuthModal onSwitchToRegister={() => setRegisterOpen(true)} />}
          <RegisterModal
            isOpen={registerOpen && !user}
            onClose={() => setRegisterOpen(false)}
            onSwitchToLogin={() => setRegisterOpen(false)}
          />
          <SettingsHost />
          <StartupUpdateCheck />
        </main>
      )}
      <CanvasModal />
      <MonitorHost />
      <ApprovalDialog />
      <CredentialPromptHost />
      {phase === "ready" && user && (
        <Suspense fallback={null}>
          <BotRiskProfileDialog />
        </Suspense>
      )}
      {(phase === "first-run" || (phase === "ready" && !user)) && <FirstScreenMark />}
      {phase === "ready" && user && <AddMembersHost />}
      <ToastContainer />
      <AudioBackendBanner />
      <ConfirmDialog />
    </div>
  );
}
