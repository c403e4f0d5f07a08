import { lazy, Suspense, useEffect, useLayoutEffect, useState } from "react";
import { invoke } from "../shell/shell";
import { api, restoreGatewayConfig } from "../api/client";
import { followAccount } from "../auth/accountClient";
import { ServerAuthModal } from "../auth/ServerAuthModal";
import { RegisterModal } from "../auth/RegisterModal";
import { useAppStore } from "../store/app";
import { useStore } from "../store/store";
import { ConfirmDialog } from "../widgets/confirm";
import { ToastContainer } from "../widgets/toast";
import { withTimeout } from "../lib/withTimeout";
import { FirstRunScreen, firstLine } from "./FirstRun";
import { settledPhase, takePhase, type Phase } from "./phase";
import { TitleBar } from "./TitleBar";
import { followThemeChoice, recordDrawnTheme } from "./theme";

// Only the first screen (first run or the sign-in form) is in this script: the rest of the
// window is one module of its own, asked for once the first screen is drawn.
const loadParts = () => import("./mainWindowParts");
const MainWindowSession = lazy(() => loadParts().then((m) => ({ default: m.MainWindowSession })));
const ReadyBody = lazy(() => loadParts().then((m) => ({ default: m.ReadyBody })));
const ReadyHosts = lazy(() => loadParts().then((m) => ({ default: m.ReadyHosts })));
const WindowOverlays = lazy(() => loadParts().then((m) => ({ default: m.WindowOverlays })));
const SignedInDialog = lazy(() => loadParts().then((m) => ({ default: m.SignedInDialog })));
const AddMembersHost = lazy(() => loadParts().then((m) => ({ default: m.AddMembersHost })));
const AudioBackendBanner = lazy(() => loadParts().then((m) => ({ default: m.AudioBackendBanner })));

// The rest is asked for once the first screen is drawn, so that its script is not parsed
// while the first screen is; the main window's background work starts with it.
let restShown: () => void = () => undefined;
const rest = new Promise<void>((resolve) => (restShown = resolve));

export function startMainWindowWork() {
  // 主题 as the appearance section sets it, at once and in this window.
  useStore.subscribe((s) => followThemeChoice(s.appearance?.theme));
  followThemeChoice(useStore.getState().appearance?.theme);
  recordDrawnTheme(document.documentElement, (look) => {
    void invoke("write_pindle_config", { key: "window-look", value: look }).catch(() => undefined);
  });
  void rest.then(loadParts).then((m) => m.startMainWindowWork());
}

// The first screen (first run or sign-in) is drawn: the start benchmark reads this mark.
// A task queued from the next frame's callback runs once that frame is painted, the same
// point the bare window's page marks, so both figures count their style, layout and paint.
function FirstScreenMark() {
  useLayoutEffect(() => {
    requestAnimationFrame(() =>
      setTimeout(() => {
        if (!performance.getEntriesByName("first-screen").length) performance.mark("first-screen");
      }),
    );
  }, []);
  return null;
}

const VERSION_WAIT_MS = 5000;

export function App() {
  const [phase, setPhase] = useState<Phase>(() => settledPhase() ?? "loading");
  const [restWanted, setRestWanted] = useState(false);
  const [registerOpen, setRegisterOpen] = useState(false);
  const setVersion = useAppStore((s) => s.setVersion);
  const user = useStore((s) => s.serverUser);

  useEffect(() => followAccount(), []);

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

  // After the commit that drew the first screen (its mark is set by then).
  useEffect(() => {
    if (phase === "loading") return;
    setRestWanted(true);
    restShown();
  }, [phase]);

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

  return (
    <div className="app" onContextMenu={(e) => e.preventDefault()}>
      <TitleBar />
      {phase === "loading" && <div className="app-loading">正在启动…</div>}
      {phase === "first-run" && <FirstRunScreen onDone={onDone} />}
      {phase === "ready" && (
        <main className="app-body">
          {restWanted && (
            <Suspense fallback={null}>
              <ReadyBody />
            </Suspense>
          )}
          {!user && !registerOpen && <ServerAuthModal onSwitchToRegister={() => setRegisterOpen(true)} />}
          <RegisterModal
            isOpen={registerOpen && !user}
            onClose={() => setRegisterOpen(false)}
            onSwitchToLogin={() => setRegisterOpen(false)}
          />
          {restWanted && (
            <Suspense fallback={null}>
              <ReadyHosts />
            </Suspense>
          )}
        </main>
      )}
      {restWanted && (
        <Suspense fallback={null}>
          <MainWindowSession phase={phase} />
          <WindowOverlays />
        </Suspense>
      )}
      {restWanted && phase === "ready" && user && (
        <Suspense fallback={null}>
          <SignedInDialog />
        </Suspense>
      )}
      {(phase === "first-run" || (phase === "ready" && !user)) && <FirstScreenMark />}
      {restWanted && phase === "ready" && user && (
        <Suspense fallback={null}>
          <AddMembersHost />
        </Suspense>
      )}
      <ToastContainer />
      {restWanted && (
        <Suspense fallback={null}>
          <AudioBackendBanner />
        </Suspense>
      )}
      <ConfirmDialog />
    </div>
  );
}
