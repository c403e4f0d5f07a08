// Handles for the browser tests, compiled only into a test build (vite --mode test):
// a release page exposes none of this.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { api } from "../api/client";
import { useStore } from "../store/store";
import { singletonConnect, singletonSendWsMessage } from "../sync/serverSync";
import { Menu, MenuItem } from "../widgets/Menu";
import { showConfirm } from "../widgets/confirm";
import { AddFriendModal } from "../chat/AddFriendModal";
import { toast } from "../widgets/toast";
import { overrideStopDepsForTests } from "../chat/ActivityStrip";
import * as dmRelay from "../relay/dmRelay";
import * as groupMentions from "../relay/groupMentions";
import * as workLight from "../relay/workLight";
import * as voice from "../chat/voice";
import * as sounds from "../chat/sounds";
import * as approvals from "../relay/approvals";
import { VoiceMessage } from "../chat/VoiceMessage";
import * as timing from "../timing/timing";
import { accountSeams } from "./accountSeams";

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
    reportModelError: workLight.reportModelError,
    relay: { dmRelay, groupMentions, workLight, voice, sounds, approvals },
    timing,
    account: accountSeams,
    mountVoice(src: string) {
      const host = document.createElement("div");
      host.dataset.testid = "voice-host";
      document.body.appendChild(host);
      createRoot(host).render(createElement(VoiceMessage, { src, index: 1, total: 1 }));
    },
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
        createElement(
          Menu,
          { x, y, onClose: () => menuRoot?.unmount() },
          createElement(MenuItem, { onClick: () => undefined }, "复制 ID"),
        ),
      );
    },
  };
}
