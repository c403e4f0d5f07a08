import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { invoke } from "../bridge/shell";
import { api, restoreGatewayConfig } from "../api/client";
import { ServerAuthModal } from "../auth/ServerAuthModal";
import { RegisterModal } from "../auth/RegisterModal";
import { refreshLocalBotIds, readSupervisorBotId } from "../bots/localBots";
import { useServerSync } from "../sync/serverSync";
import { useAppStore } from "../store/app";
import { useStore } from "../store/store";
import { ConfirmDialog } from "../widgets/confirm";
import { ToastContainer } from "../widgets/toast";
import { FirstRunScreen, firstLine } from "./FirstRun";
import { whenIdle } from "./idle";
import { takePhase, type Phase } from "./phase";
import {
  channelName,
  decideBootLanding,
  describeSupervisorPickFailure,
  firstChannel,
  LANDING_WAIT_MS,
} from "./landing";
import { getLocalBotIds } from "../store/localBotCache";
import { TitleBar } from "./TitleBar";
import { useDmPeerName, ModelErrorBanner } from "../chat/ActivityStrip";
import { MainView, ViewCommitProbe } from "../chat/MainView";
import { MessageInput } from "../chat/MessageInput";
import { MessageList } from "../chat/MessageList";
import { warmUpNotifySound } from "../chat/sounds";
import { AudioBackendBanner } from "../chat/AudioBackendBanner";
import { botNameByIdFrom, setBotNames } from "../chat/botNames";
import { syncSupervisorDm, useBotPresence, useHeartbeat } from "../chat/mainAgent";
import { pickSupervisorChannel } from "../chat/DmList";
import { TitleBarActions } from "../workbench/TitleBarActions";
import { ApprovalDialog } from "../workbench/ApprovalDialog";
import { CredentialPromptHost, setCredentialNotifier, useCredentialBridge } from "../workbench/CredentialPrompt";
import { CanvasModal } from "../workbench/CanvasModal";
import { startCanvasActiveBroadcast, useCanvasPolling } from "../workbench/canvas";
import { useMonitorDialog } from "../workbench/monitors";
import { toast } from "../widgets/toast";
import { StartupUpdateCheck } from "../settings/version/UpdateModal";

// The big screens are modules of their own, loaded when they first show.
const Workbench = lazy(() => import("../workbench/Workbench").then((m) => ({ default: m.Workbench })));
const loadSettings = () => import("../settings/UserSettingsModal");
const SettingsRoot = lazy(() => loadSettings().then((m) => ({ default: m.SettingsRoot })));
const WorkPage = lazy(() => import("../work/page/WorkPage").then((m) => ({ default: m.WorkPage })));
// What only a signed-in user sees stays out of the first screen's script too.
const Sidebar = lazy(() => import("../chat/Sidebar").then((m) => ({ default: m.Sidebar })));
const OperationBar = lazy(() => import("../chat/OperationBar").then((m) => ({ default: m.OperationBar })));
const MemberColumn = lazy(() => import("../members/MemberColumn").then((m) => ({ default: m.MemberColumn })));
const BotRiskProfileDialog = lazy(() =>
  import("../settings/risk/BotRiskProfileDialog").then((m) => ({ default: m.BotRiskProfileDialog })),
);
const ChannelAddMembersModal = lazy(() =>
  import("../members/ChannelAddMembersModal").then((m) => ({ default: m.ChannelAddMembersModal })),
);
const MonitorModal = lazy(() => import("../workbench/MonitorModal").then((m) => ({ default: m.MonitorModal })));

function MonitorHost() {
  const open = useMonitorDialog((s) => s.open);
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <MonitorModal />
    </Suspense>
  );
}

// The first screen (first run or sign-in) is drawn: the start benchmark reads this mark.
function FirstScreenMark() {
  useEffect(() => {
    if (!performance.getEntriesByName("first-screen").length) performance.mark("first-screen");
  }, []);
  return null;
}

const VERSION_WAIT_MS = 5000;
export const NOTIFICATIONS_EVERY_MS = 30_000;

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return Promise.race([promise, new Promise<T>((_, reject) => setTimeout(() => reject(new Error("timeout")), ms))]);
}

// The settings dialog mounts when it first opens and stays mounted (it keeps its state
// between openings); its script, the largest of the page, loads when the page is idle
// after the first screen, so neither the first paint nor the first opening waits for it.
function SettingsHost() {
  const open = useStore((s) => s.userSettingsOpen);
  const opened = useRef(false);
  if (open) opened.current = true;
  useEffect(() => whenIdle(() => void loadSettings().catch(() => undefined)), []);
  if (!opened.current) return null;
  return (
    <Suspense fallback={null}>
      <SettingsRoot />
    </Suspense>
  );
}

// The add-members dialog that the sidebar's channel menu and the member column open
// through the store; a success reloads the member column.
function AddMembersHost() {
  const modal = useStore((s) => s.addMembersModal);
  const close = () => useStore.getState().setAddMembersModal({ open: false });
  if (!modal.open || !modal.channelId) return null;
  return (
    <Suspense fallback={null}>
      <ChannelAddMembersModal
        isOpen
        onClose={close}
        channelId={modal.channelId}
        channelName={modal.channelName}
        onSuccess={() => useStore.getState().refreshMembers()}
      />
    </Suspense>
  );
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
  const dmChannels = useStore((s) => s.dmChannels);
  const [identitySettled, setIdentitySettled] = useState(false);
  const [supervisorBotId, setSupervisorBotId] = useState<string | null>(null);
  const readySince = useRef<number | null>(null);
  const openedFor = useRef<string | null>(null);
  const [, tick] = useState(0);
  const { connect } = useServerSync();
  const rightOpen = useStore((s) => s.memberSidebarOpen);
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

  // Notification sounds are readied once someone is signed in, when the page is idle:
  // starting the audio output holds the page's thread for a moment (longer with no sound
  // server), which the first screen should not wait behind.
  useEffect(() => {
    if (!user) return;
    return whenIdle(() => warmUpNotifySound());
  }, [user?.id]);

  // Authentication plumbing, again whenever the user changes.
  useEffect(() => {
    api.setToken(useStore.getState().serverToken);
    api.onUnauthorized(() => {
      console.warn("[App] 401 Unauthorized — clearing auth");
      useStore.getState().clearServerAuth();
    });
    if (!user) return;
    void connect();
    const load = () =>
      api.getNotifications(String(user.id)).then(
        (answer: any) => {
          const list = Array.isArray(answer) ? answer : Array.isArray(answer?.data) ? answer.data : [];
          for (const n of list) useStore.getState().addNotification({ ...n, id: String(n.id) });
        },
        (e: unknown) => console.warn("[App] 通知加载失败:", e),
      );
    void load();
    const timer = setInterval(load, NOTIFICATIONS_EVERY_MS);
    return () => clearInterval(timer);
  }, [user?.id]);

  // Bot display names for the signed-in user; an answer for an older user is dropped.
  useEffect(() => {
    if (!user) {
      setBotNames({});
      return;
    }
    let live = true;
    api.getBots(String(user.id)).then(
      (answer: any) => {
        if (live) setBotNames(botNameByIdFrom(answer?.devices));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [user?.id]);

  // Local identity after sign-in.
  useEffect(() => {
    setIdentitySettled(false);
    setSupervisorBotId(null);
    if (!user) return;
    let live = true;
    void (async () => {
      try {
        await refreshLocalBotIds(String(user.id));
      } catch (e) {
        console.warn("[App] 刷新本机机器人身份失败：", e);
      }
      try {
        const outcome = await syncSupervisorDm({ userId: String(user.id) });
        if (outcome === "written") console.log("[App] 已补记主私聊 id");
        else if (outcome !== "unchanged") console.log(`[App] 主私聊 id 未补记（${outcome}），原因见 dm-link.log`);
      } catch (e) {
        console.warn("[App] 主私聊 id 补记失败：", e);
      }
      const bot = await readSupervisorBotId();
      if (live) {
        setSupervisorBotId(bot);
        setIdentitySettled(true);
      }
    })();
    return () => {
      live = false;
    };
  }, [user?.id]);

  // Landing.
  const ready = phase === "ready";
  if (ready && user && readySince.current === null) readySince.current = Date.now();
  if (!user) readySince.current = null;
  const waitedMs = readySince.current === null ? 0 : Date.now() - readySince.current;
  const supervisorChannelId: string | null = pickSupervisorChannel({
    botId: supervisorBotId,
    localBotIds: getLocalBotIds(),
    dmChannels,
  });
  const decision = decideBootLanding({
    ready,
    userId: user ? String(user.id) : null,
    channelId: supervisorChannelId,
    identitySettled: identitySettled && dmChannels.length > 0 && Boolean(supervisorBotId),
    waitedMs,
    openedFor: openedFor.current,
  });
  useEffect(() => {
    if (readySince.current === null) return;
    const left = LANDING_WAIT_MS - (Date.now() - readySince.current);
    if (left <= 0) return;
    const t = setTimeout(() => tick((n) => n + 1), left + 20);
    return () => clearTimeout(t);
  }, [ready, user?.id]);
  // Landing on the workbench, once per signed-in user.
  useEffect(() => {
    if (decision.landing !== "workbench" || !supervisorChannelId || !user) return;
    openedFor.current = String(user.id);
    // The user already went elsewhere (the work page, a view on the operation bar): the
    // landing does not take them back.
    const st = useStore.getState();
    if (st.workOpen || st.navigatedSinceSignIn) return;
    useStore.getState().openWorkbench(supervisorChannelId);
    useStore.getState().setDmMode(true);
  }, [decision.landing, supervisorChannelId, user?.id]);
  useEffect(() => {
    const fallback =
      decision.landing === "fallback" || (decision.landing === "pending" && decision.reason === "already_landed");
    if (!fallback || workbenchOpen || currentChannelId || servers.length === 0) return;
    const first = firstChannel(servers[0].channels);
    if (!first) return;
    const matches = dmChannels.filter((d) => d.friendId === supervisorBotId && d.member_count === 2).length;
    console.warn(
      "[App] 启动未解析出总管私聊，落到第一个频道：" +
        describeSupervisorPickFailure({
          botId: supervisorBotId,
          localBotIds: getLocalBotIds(),
          dmMatchCount: matches,
        }) +
        `（landing=${decision.landing}, reason=${decision.reason}）`,
    );
    useStore.getState().setCurrentChannel(first.id);
  });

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
  const channel = (
    <div className="channel-column">
      <ViewCommitProbe dep={`${dmMode ? "dm" : "group"}:${currentChannelId ?? ""}`} />
      <div className="channel-header">
        <span className="grow" data-testid="channel-header">
          {header}
        </span>
        <TitleBarActions
          rightOpen={rightOpen}
          onToggleRight={() => useStore.getState().toggleMemberSidebar()}
          toggleTitle={rightOpen ? "收起成员栏" : "显示成员栏"}
          runtimeEnabled
        />
      </div>
      <div className="chat-row">
        <div className="message-pane">
          <ModelErrorBanner />
          <MessageList />
          <MessageInput />
        </div>
        {user && rightOpen && (
          <Suspense fallback={null}>
            <MemberColumn />
          </Suspense>
        )}
      </div>
    </div>
  );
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
              channel={channel}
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
