// The switch between the workbench and the channel view, and the probe that marks a
// finished view switch.
import { useEffect, type ReactNode } from "react";
import { stepViewSwitch } from "../timing/timing";

export function MainView({
  workbenchOpen,
  channel,
  workbench,
}: {
  workbenchOpen: boolean;
  channel: ReactNode;
  workbench: ReactNode;
}) {
  return <>{workbenchOpen ? workbench : channel}</>;
}

export function ViewCommitProbe({ dep, view = "channel" }: { dep: string; view?: string }) {
  useEffect(() => {
    stepViewSwitch("t2", { view, dep });
  }, [dep, view]);
  return null;
}
