import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "./root/ErrorBoundary";
import { startPhaseCheck } from "./root/phase";
// Every window gets the style sheets the whole page had, in the order they cascaded
// when it was one script: screens loaded later must not reorder the rules.
import "./widgets/account.css";
import "./chat/chat.css";
import "./workbench/workbench.css";
import "./chat/voice.css";
import "./style.css";

const canvas = new URLSearchParams(location.search).get("window") === "canvas";

if (import.meta.env.MODE === "test") void import("./testing/seams").then((m) => m.installTestSeams());

const root = createRoot(document.getElementById("root")!);
const show = (view: ReactNode) =>
  root.render(
    <StrictMode>
      <ErrorBoundary>{view}</ErrorBoundary>
    </StrictMode>,
  );

// Each window loads only its own screen: the canvas window never parses the main one.
if (canvas) void import("./workbench/CanvasWindowApp").then((m) => show(<m.CanvasWindowApp />));
else {
  startPhaseCheck();
  void import("./root/mainWindow").then((m) => {
    m.startMainWindowWork();
    show(<m.App />);
  });
}
