import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./root/App";
import { ErrorBoundary } from "./root/ErrorBoundary";
import "./style.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
