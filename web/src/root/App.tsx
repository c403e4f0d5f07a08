import { useEffect } from "react";
import { invoke } from "../bridge/shell";
import { useAppStore } from "../store/app";
import { TitleBar } from "./TitleBar";

const VERSION_WAIT_MS = 5000;

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return Promise.race([promise, new Promise<T>((_, reject) => setTimeout(() => reject(new Error("timeout")), ms))]);
}

// The main window's root. The views of the later page areas mount into its body.
export function App() {
  const setVersion = useAppStore((s) => s.setVersion);
  const version = useAppStore((s) => s.version);

  useEffect(() => {
    withTimeout(invoke<string>("get_app_version"), VERSION_WAIT_MS).then(
      (v) => {
        setVersion(v);
        localStorage.setItem("pindle-app-version", v);
      },
      (e) => console.warn("[App] get_app_version failed:", e),
    );
  }, [setVersion]);

  return (
    <div className="app" onContextMenu={(e) => e.preventDefault()}>
      <TitleBar />
      <main className="app-body">
        <div className="app-welcome">
          <img src="./ostrel_avatar.png" alt="" />
          <h1>OstrelAI</h1>
          <p>{version ? `版本 ${version}` : "正在启动…"}</p>
        </div>
      </main>
    </div>
  );
}
