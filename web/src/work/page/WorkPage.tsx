// The work page: the rail, the middle column (project, library category, characters or a
// design node) and the right column (a project's outputs and jobs).
import { useEffect, useMemo, useState, useEffectEvent } from "react";
import { useStore } from "../../store/store";
import { workApi as defaultApi, type WorkApi, type WorkProject } from "../client";
import { OutputsPanel } from "../outputs/OutputsPanel";
import { RecentOutputsPanel } from "../design/RecentOutputsPanel";
import { rightPanelMode } from "../design/recentRules";
import { applyRemake } from "../design/remakeState";
import { selectCategory, selectDesignNode, selectProject, workMiddleView, type WorkNav } from "../rules/nav";
import type { Delivery } from "../jobs/delivery";
import { DESIGN_PANES } from "./designPanes";
import { MiddleBody, type Remake } from "./MiddleBody";
import { NewProjectFlow, RemoveProjectFlow } from "./ProjectDialogs";
import { readStored, writeStored } from "./storedNav";
import { useJobTracking } from "./tracking";
import { useJobActions } from "./useJobActions";
import { useAssignees, useProjects, useVideoModels, useWorkSettings } from "./useWorkSources";
import { WorkRail } from "./WorkRail";
import { Button } from "../../widgets/Button";

export function WorkPage({
  api = defaultApi,
  deliver,
  runtimeEnabled = true,
}: {
  api?: WorkApi;
  deliver?: (a: { alias: string; content: string }) => Promise<Delivery>;
  runtimeEnabled?: boolean;
}) {
  const [nav, setNavState] = useState<WorkNav>(readStored);
  const [folder, setFolder] = useState<string>("");
  const [rightOpen, setRightOpen] = useState(true);
  const [newOpen, setNewOpen] = useState(false);
  const [removing, setRemoving] = useState<WorkProject | null>(null);
  const [slot, setSlot] = useState<HTMLDivElement | null>(null);
  const [now, setNow] = useState(Date.now());
  // A remake writes the pane's saved form, then the pane is mounted anew from it.
  const [remake, setRemake] = useState<Remake>({ node: "", notice: null, gen: 0 });
  const user = useStore((s) => s.serverUser);
  const online = useStore((s) => s.connected);
  const [settings, setSettings] = useWorkSettings(api);
  const rootOk = Boolean(settings?.rootOk);
  const [projects, setProjects] = useProjects(api, rootOk);
  const assignees = useAssignees(api, { enabled: rootOk && projects.length > 0 && runtimeEnabled, userId: user?.id });
  const { videoModels, autoHint } = useVideoModels(api);
  // The browsed set belongs to the set node: leaving it closes the browse.
  const [browseSetId, setBrowseSetId] = useState<string | null>(null);
  const setNav = (n: WorkNav) => {
    setNavState(n);
    writeStored(n);
    if (n.open !== "design" || n.designNode !== "design-set") setBrowseSetId(null);
  };

  // A selection that is gone becomes the first project, checked whenever the list is read.
  const checkSelection = useEffectEvent(() => {
    if (!rootOk) return;
    if (!projects.length) {
      if (nav.projectId) setNav({ ...nav, projectId: null });
      return;
    }
    if (!nav.projectId || !projects.some((p) => p.id === nav.projectId)) setNav({ ...nav, projectId: projects[0].id });
  });
  useEffect(() => checkSelection(), [projects, rootOk]);
  // The remake notice belongs to the pane it filled in; leaving that pane drops it (a notice
  // that arrives is not checked against a pane not yet switched to).
  const leavePane = useEffectEvent(() => {
    if (remake.notice && (nav.open !== "design" || nav.designNode !== remake.node))
      setRemake((r) => ({ ...r, notice: null }));
  });
  useEffect(() => leavePane(), [nav.open, nav.designNode]);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 5000);
    return () => clearInterval(t);
  }, []);

  const project = nav.open === "video" ? (projects.find((p) => p.id === nav.projectId) ?? null) : null;
  const tracking = useJobTracking({ api, projectId: project?.id ?? null, enabled: rootOk && runtimeEnabled, deliver });
  const jobActions = useJobActions(api, tracking);
  const aliasNames = useMemo(() => Object.fromEntries(assignees.map((a) => [a.alias, a.name])), [assignees]);
  const projectJobs = tracking.jobs.filter((j) => !project || j.projectId === project.id);

  const designPane = nav.open === "design" && nav.designNode ? DESIGN_PANES[nav.designNode] : undefined;
  const selfHeader =
    (nav.open === "materials" && nav.category && rootOk) || (nav.open === "video" && project) || (designPane && rootOk);
  const title = nav.open === "video" && project ? project.name : workMiddleView(nav).title;

  const openMaterial = (category: string, folderRel: string) => {
    setFolder(folderRel || "");
    setNav(selectCategory(nav, category));
  };
  // For the right column's remake: its saved form is written; open the node and mount it anew.
  const remakeInto = (node: string, notice: string | null) => {
    setRemake((r) => ({ node, notice, gen: r.gen + 1 }));
    setNav(selectDesignNode(nav, node));
  };

  return (
    <div className="wk-page" data-testid="work-page">
      <WorkRail
        nav={nav}
        onChange={setNav}
        projects={projects}
        onSelectProject={(id) => setNav(selectProject(nav, id))}
        onNewProject={() => setNewOpen(true)}
        onRemoveProject={setRemoving}
      />
      <div className="wk-middle">
        <div className="wk-header">
          {!selfHeader && <span className="wk-header-title">{title}</span>}
          <div className="wk-header-slot" ref={setSlot} />
          <Button kind="plain" className="wk-toggle" onClick={() => setRightOpen((v) => !v)}>
            {rightOpen ? "收起成品" : "显示成品"}
          </Button>
        </div>
        <MiddleBody
          api={api}
          nav={nav}
          onNav={setNav}
          slot={slot}
          settings={settings}
          onSettings={setSettings}
          folder={folder}
          project={project}
          projectPane={{
            assignees,
            videoModels,
            autoHint,
            onUpdated: (p) => p?.id && setProjects((list) => list.map((x) => (x.id === p.id ? { ...x, ...p } : x))),
            onOpenLibrary: (c) => {
              setFolder("");
              setNav(selectCategory(nav, c));
            },
            onSend: (s) =>
              tracking.list.sendOne({
                jobId: s.jobId,
                alias: s.alias,
                text: s.text,
                projectId: project!.id,
                projectName: project!.name,
              }),
          }}
          designPane={designPane}
          design={{ openMaterial, browseSetId, onBrowseSetChange: setBrowseSetId }}
          remake={remake}
        />
      </div>
      {rightOpen &&
        (nav.open === "video" && project ? (
          <OutputsPanel
            project={project}
            jobs={projectJobs}
            tickets={tracking.tickets}
            aliasNames={aliasNames}
            online={online}
            api={api}
            {...jobActions}
            now={now}
          />
        ) : (
          <RecentOutputsPanel
            mode={rightPanelMode(nav, Boolean(project))}
            node={nav.designNode}
            api={api}
            onRemake={(prefill, productMissing) => {
              setBrowseSetId(null);
              applyRemake(prefill, productMissing, remakeInto);
            }}
            onOpenMaterial={openMaterial}
          />
        ))}
      {newOpen && (
        <NewProjectFlow
          api={api}
          projects={projects}
          onCancel={() => setNewOpen(false)}
          onCreated={(created) => {
            setProjects((list) => [...list, created]);
            setNav(selectProject(nav, created.id));
            setNewOpen(false);
          }}
        />
      )}
      {removing && (
        <RemoveProjectFlow
          api={api}
          project={removing}
          onCancel={() => setRemoving(null)}
          onRemoved={(id) => {
            const rest = projects.filter((p) => p.id !== id);
            setProjects(rest);
            if (nav.projectId === id) setNav({ ...nav, projectId: rest[0]?.id ?? null });
            setRemoving(null);
          }}
        />
      )}
    </div>
  );
}
