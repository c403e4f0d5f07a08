// The dialogs that open through the stores rather than from a parent: each mounts only
// when it is wanted, and its script loads with it.
import { lazy, Suspense, useEffect, useRef } from "react";
import { useStore } from "../store/store";
import { useMonitorDialog } from "../workbench/monitors";
import { whenIdle } from "./idle";

const loadSettings = () => import("../settings/UserSettingsModal");
const SettingsRoot = lazy(() => loadSettings().then((m) => ({ default: m.SettingsRoot })));
const ChannelAddMembersModal = lazy(() =>
  import("../members/ChannelAddMembersModal").then((m) => ({ default: m.ChannelAddMembersModal })),
);
const MonitorModal = lazy(() => import("../workbench/MonitorModal").then((m) => ({ default: m.MonitorModal })));

export function MonitorHost() {
  const open = useMonitorDialog((s) => s.open);
  if (!open) return null;
  return (
    <Suspense fallback={null}>
      <MonitorModal />
    </Suspense>
  );
}

// The settings dialog mounts when it first opens and stays mounted (it keeps its state
// between openings); its script, the largest of the page, loads when the page is idle
// after the first screen, so neither the first paint nor the first opening waits for it.
export function SettingsHost() {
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
export function AddMembersHost() {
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
