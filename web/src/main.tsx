import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { currentLabel } from "./bridge/shell";
import { startLocalBots } from "./bots/localBots";
import { App } from "./root/App";
import { CanvasWindowApp } from "./workbench/CanvasWindowApp";
import { ErrorBoundary } from "./root/ErrorBoundary";
import { startServerSyncSweep } from "./sync/serverSync";
import { installDmRelay } from "./chat/dmRelay";
import { installGroupRelay } from "./chat/groupMentions";
import "./style.css";

const canvas = new URLSearchParams(location.search).get("window") === "canvas";

// Work at script load belongs to the main window only: the canvas window loads this too.
if (!canvas && currentLabel() === "main") {
  void startLocalBots();
  startServerSyncSweep();
  installDmRelay();
  installGroupRelay();
}

if (import.meta.env.MODE === "test") void import("./testing/seams").then((m) => m.installTestSeams());

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>{canvas ? <CanvasWindowApp /> : <App />}</ErrorBoundary>
  </StrictMode>,
);
