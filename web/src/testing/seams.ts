// Handles for the browser tests, compiled only into a test build (vite --mode test):
// a release page exposes none of this.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { api } from "../api/client";
import { useStore } from "../store/store";
import { singletonConnect, singletonSendWsMessage } from "../sync/serverSync";
import { ContextMenu, MenuItem } from "../widgets/ContextMenu";
import { showConfirm } from "../widgets/confirm";
import { AddFriendModal } from "../widgets/AddFriendModal";
import { toast } from "../widgets/toast";
import { overrideStopDepsForTests } from "../chat/ActivityStrip";
import { reportModelError } from "../chat/workLight";

export function installTestSeams() {
  let menuRoot: ReturnType<typeof createRoot> | null = null;
  (window as any).__pageTest = {
    store: useStore,
    api,
    singletonConnect,
    singletonSendWsMessage,
    toast,
    showConfirm,
    overrideStopDeps: overrideStopDepsForTests,
    reportModelError,
    openAddFriend() {
      const host = document.createElement("div");
      document.body.appendChild(host);
      const root = createRoot(host);
      root.render(createElement(AddFriendModal, { isOpen: true, onClose: () => root.unmount() }));
    },
    openMenu(x: number, y: number) {
      const host = document.createElement("div");
      document.body.appendChild(host);
      menuRoot?.unmount();
      menuRoot = createRoot(host);
      menuRoot.render(
        createElement(ContextMenu, { x, y, onClose: () => menuRoot?.unmount() }, createElement(MenuItem, { onClick: () => undefined }, "复制 ID")),
      );
    },
  };
}
