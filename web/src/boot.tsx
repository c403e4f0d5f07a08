import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { ErrorBoundary } from "./root/ErrorBoundary";
import { TooltipLayer } from "./widgets/TooltipLayer";
import { startTheme } from "./root/theme";
// Every window gets the style sheets the whole page had, in the order they cascaded
// when it was one script: screens loaded later must not reorder the rules. The named
// colours come first; every sheet after reads them.
import "./theme.css";
import "./settings/account.css";
import "./chat/chat.css";
import "./workbench/workbench.css";
import "./chat/voice.css";
import "./style.css";

// A test build draws once its handles are in place: the browser tests reach for them as
// soon as a screen shows, and the screen's own scripts no longer arrive after theirs.
const seams = import.meta.env.MODE === "test" ? import("./testing/seams").then((m) => m.installTestSeams()) : null;

// The stored theme is on the document before anything draws.
startTheme();

const root = createRoot(document.getElementById("root")!);

export function show(view: ReactNode) {
  // Rendered in this task rather than one the scheduler queues after it: the first screen
  // is then committed before the browser's next frame.
  const draw = () =>
    flushSync(() =>
      root.render(
        <StrictMode>
          <ErrorBoundary>{view}</ErrorBoundary>
          <TooltipLayer />
        </StrictMode>,
      ),
    );
  if (seams) void seams.then(draw);
  else draw();
}
