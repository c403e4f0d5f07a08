// The middle column under its header: a library category, a video project, a design
// node's pane, or what the rail's choice shows while it has nothing to show yet.
import { Suspense } from "react";
import type { VideoModelOption, WorkApi, WorkProject, WorkSettings } from "../client";
import { MaterialRootGate } from "../material/dialogs";
import { MaterialPane } from "../material/MaterialPane";
import { RolePane } from "../refs/RolePane";
import { categoryLabel, selectCategory, workMiddleView, type WorkNav } from "../rules/nav";
import { WorkActionBar } from "../widgets";
import type { DesignPaneContext } from "./designPanes";
import { ProjectPane } from "./ProjectPane";
import type { Assignee } from "./useWorkSources";

export interface Remake {
  node: string;
  notice: string | null;
  gen: number;
}

export function MiddleBody({
  api,
  nav,
  onNav,
  slot,
  settings,
  onSettings,
  folder,
  project,
  projectPane,
  designPane,
  design,
  remake,
}: {
  api: WorkApi;
  nav: WorkNav;
  onNav: (n: WorkNav) => void;
  slot: HTMLElement | null;
  settings: WorkSettings | null;
  onSettings: (s: WorkSettings | null) => void;
  // The folder a library category opens at.
  folder: string;
  project: WorkProject | null;
  projectPane: {
    assignees: Assignee[];
    videoModels: VideoModelOption[];
    autoHint: string;
    onUpdated: (p: Partial<WorkProject> | null) => void;
    onOpenLibrary: (category: string) => void;
    onSend: (s: { text: string; jobId: string; alias: string }) => Promise<unknown>;
  };
  designPane: ((c: DesignPaneContext) => React.ReactNode) | undefined;
  design: Omit<DesignPaneContext, "api" | "headerSlot" | "remakeNotice">;
  remake: Remake;
}) {
  const rootOk = Boolean(settings?.rootOk);
  const middle = workMiddleView(nav);
  const gate = (
    <MaterialRootGate
      api={api}
      settings={settings}
      onReady={(s) => onSettings({ ...settings, ...s, rootOk: s?.rootOk ?? true })}
    />
  );
  const empty = (
    <div className="wk-empty">
      <div className="wk-empty-title">{middle.empty}</div>
      <div>{middle.hint}</div>
    </div>
  );

  if (nav.open === "materials" && nav.category) {
    if (!settings) return <div className="wk-empty">正在读取…</div>;
    if (!rootOk) return gate;
    if (nav.category === "roles") return <RolePane key="roles" api={api} headerSlot={slot} />;
    return (
      <MaterialPane
        key={nav.category}
        category={nav.category}
        categoryLabel={categoryLabel(nav.category)}
        api={api}
        initialFolder={folder}
        headerSlot={slot}
        onOpenRoles={() => onNav(selectCategory(nav, "roles"))}
      />
    );
  }
  if (nav.open === "video") {
    if (settings && !rootOk) return gate;
    if (!project) return empty;
    return (
      <ProjectPane
        key={project.id}
        project={project}
        api={api}
        assignees={projectPane.assignees}
        videoModels={projectPane.videoModels}
        autoModelHint={projectPane.autoHint}
        headerSlot={slot}
        onUpdated={projectPane.onUpdated}
        onOpenLibrary={projectPane.onOpenLibrary}
        onSend={projectPane.onSend}
      />
    );
  }
  if (nav.open === "design" && nav.designNode && settings && !rootOk) return gate;
  if (designPane && nav.designNode && rootOk) {
    const node = nav.designNode;
    return (
      <div key={`${node}:${remake.node === node ? remake.gen : 0}`} className="wk-pane">
        <Suspense fallback={null}>
          {designPane({
            api,
            headerSlot: slot,
            remakeNotice: remake.node === node ? remake.notice : null,
            ...design,
          })}
        </Suspense>
      </div>
    );
  }
  if (designPane && !settings) return <div className="wk-empty">正在读取…</div>;
  return (
    <div className="wk-pane">
      {empty}
      {nav.open === "design" && !nav.designNode && <WorkActionBar info="该功能在 P1，尚未实现" />}
    </div>
  );
}
