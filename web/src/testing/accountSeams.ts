// Test-build handles for the account and bot sections: each mounts alone in a full-window
// host, as the settings dialog will hold it.
import { createElement, type ComponentType } from "react";
import { createRoot, type Root } from "react-dom/client";
import {
  ProfileSection,
  AccountSection,
  BotsSection,
  FriendsSection,
  CustomerServiceSection,
} from "../settings/accountSections";
import { MemberList } from "../members/MemberList";

const SECTIONS: Record<string, ComponentType<any>> = {
  profile: ProfileSection,
  account: AccountSection,
  bots: BotsSection,
  friends: FriendsSection,
  support: CustomerServiceSection,
};

let root: Root | null = null;
let host: HTMLDivElement | null = null;

function mount(node: ReturnType<typeof createElement>, style: string) {
  root?.unmount();
  host?.remove();
  host = document.createElement("div");
  host.dataset.testid = "section-host";
  host.setAttribute("style", style);
  document.body.appendChild(host);
  root = createRoot(host);
  root.render(node);
}

export const accountSeams = {
  mountSection(id: string) {
    const C = SECTIONS[id];
    if (!C) throw new Error(`no section ${id}`);
    mount(createElement(C, {}), "position:fixed;inset:32px 0 0 0;z-index:70;background:#313338;overflow:auto;");
  },
  mountMembers() {
    mount(createElement(MemberList, {}), "position:fixed;top:32px;right:0;bottom:0;z-index:70;display:flex;");
  },
  unmount() {
    root?.unmount();
    host?.remove();
    root = null;
    host = null;
  },
};
