// The work page: the rail, the middle column (project, library category, characters or a
// design node) and the right column (a project's outputs and jobs).
import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { api as companion } from "../../api/client";
import { useStore } from "../../store/store";
import { showConfirm } from "../../widgets/confirm";
import { toast } from "../../widgets/toast";
import { loadWorkerLabels, readLocalBotAliasMap } from "../../bots/supervisors";
import { ticketForceCancel } from "../../workbench/tickets";
import { errorText, workApi as defaultApi, type WorkApi } from "../client";
import { MaterialRootGate } from "../material/dialogs";
import { MaterialPane } from "../material/MaterialPane";
import { OutputsPanel } from "../outputs/OutputsPanel";
import { RecentOutputsPanel } from "../design/RecentOutputsPanel";
import { rightPanelMode } from "../design/recentRules";
import { applyRemake } from "../design/remakeState";
import { RolePane } from "../refs/RolePane";
import {
  categoryLabel,
  loadWorkNav,
  NAV_KEY,
  selectCategory,
  selectDesignNode,
  selectProject,
  serializeWorkNav,
  workMiddleView,
  type WorkNav,
} from "../rules/nav";
import { defaultProjectName, pickWithCache } from "../rules/video";
import { resolveDmFor, type Delivery } from "../jobs/delivery";
import type { Job } from "../jobs/rules";
import { WorkActionBar } from "../widgets";
import { NewProjectDialog, RemoveProjectDialog } from "./dialogs";
import { ProjectPane } from "./ProjectPane";
import { useJobTracking } from "./tracking";
import { WorkRail } from "./WorkRail";

export function readStored(): WorkNav {
  try {
    return loadWorkNav(localStorage.getItem(NAV_KEY));
  } catch {
    return loadWorkNav(null);
  }
}
export function writeStored(nav: WorkNav) {
  try {
    localStorage.setItem(NAV_KEY, serializeWorkNav(nav));
  } catch {
    // navigation is only not remembered
  }
}

// What every design pane is handed by the page.
// Each design pane (and the poster engine with its pane) is its own module, loaded when
// the pane is first opened.
const DesignEcommercePane = lazy(() =>
  import("../design/EcommercePane").then((m) => ({ default: m.DesignEcommercePane })),
);
const DesignFreePane = lazy(() => import("../design/FreePane").then((m) => ({ default: m.DesignFreePane })));
const DesignPosterPane = lazy(() =>
  import("../design/poster/PosterPane").then((m) => ({ default: m.DesignPosterPane })),
);
const DesignSetPane = lazy(() => import("../design/SetPane").then((m) => ({ default: m.DesignSetPane })));
const DesignTryonPane = lazy(() => import("../design/TryonPane").then((m) => ({ default: m.DesignTryonPane })));

export interface DesignPaneContext {
  api: WorkApi;
  headerSlot: HTMLElement | null;
  // Opens a library category at a folder relative to its root.
  openMaterial: (category: string, folderRel: string) => void;
  // Shown by the pane a remake filled in, until the user leaves it.
  remakeNotice: string | null;
  // The marketing set being browsed; the page holds it while the set node is open.
  browseSetId?: string | null;
  onBrowseSetChange?: (id: string | null) => void;
}

// One line per design node; a node without a pane shows the node's empty texts.
const DESIGN_PANES: Record<string, (c: DesignPaneContext) => React.ReactNode> = {
  "design-ec": (c) => (
    <DesignEcommercePane
      api={c.api}
      headerSlot={c.headerSlot}
      onOpenMaterial={(rel) => c.openMaterial("prop", rel)}
      remakeNotice={c.remakeNotice}
    />
  ),
  "design-free": (c) => <DesignFreePane api={c.api} headerSlot={c.headerSlot} onOpenMaterial={c.openMaterial} />,
  "design-poster": (c) => <DesignPosterPane api={c.api} headerSlot={c.headerSlot} onOpenMaterial={c.openMaterial} />,
  "design-set": (c) => (
    <DesignSetPane
      api={c.api}
      headerSlot={c.headerSlot}
      onOpenMaterial={c.openMaterial}
      browseSetId={c.browseSetId}
      onBrowseSetChange={c.onBrowseSetChange}
      remakeNotice={c.remakeNotice}
    />
  ),
  "design-tryon": (c) => (
    <DesignTryonPane
      api={c.api}
      headerSlot={c.headerSlot}
      onOpenMaterial={c.openMaterial}
      remakeNotice={c.remakeNotice}
    />
  ),
};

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
  const [settings, setSettings] = useState<any>(null);
  const [projects, setProjects] = useState<any[]>([]);
  const [assignees, setAssignees] = useState<{ alias: string; name: string; botId?: string | null }[]>([]);
  const [videoModels, setVideoModels] = useState<any[]>([]);
  const [autoHint, setAutoHint] = useState("");
  const [rightOpen, setRightOpen] = useState(true);
  const [newOpen, setNewOpen] = useState(false);
  const [removing, setRemoving] = useState<any>(null);
  const [busy, setBusy] = useState(false);
  const [dialogError, setDialogError] = useState("");
  const [retryingId, setRetryingId] = useState<string | null>(null);
  const [slot, setSlot] = useState<HTMLDivElement | null>(null);
  const [now, setNow] = useState(Date.now());
  // A remake writes the pane's saved form, then the pane is mounted anew from it.
  const [remake, setRemake] = useState<{ node: string; notice: string | null; gen: number }>({
    node: "",
    notice: null,
    gen: 0,
  });
  const user = useStore((s) => s.serverUser);
  const online = useStore((s) => s.connected);
  const rootOk = Boolean(settings?.rootOk);
  // The browsed set belongs to the set node: leaving it closes the browse.
  const [browseSetId, setBrowseSetId] = useState<string | null>(null);
  const setNav = (n: WorkNav) => {
    setNavState(n);
    writeStored(n);
    if (n.open !== "design" || n.designNode !== "design-set") setBrowseSetId(null);
  };

  useEffect(() => {
    api.getSettings?.()?.then(setSettings, () => setSettings({ rootOk: false }));
  }, [api]);
  useEffect(() => {
    if (!rootOk) return;
    api.listProjects?.()?.then(
      (r: any) => setProjects(Array.isArray(r) ? r : (r?.projects ?? [])),
      () => setProjects([]),
    );
  }, [rootOk, api]);
  useEffect(() => {
    if (!rootOk || !projects.length || !runtimeEnabled) return;
    let on = true;
    void (async () => {
      let list: { alias: string; name: string; botId?: string | null }[] = [];
      try {
        list = (await api.listAssignees?.()) ?? [];
      } catch {
        list = [];
      }
      if (user) {
        const labels = await loadWorkerLabels({
          getBots: () => companion.getBots(String(user.id)),
          getBatchBotBindings: async (ids) => {
            const r: any = await companion.getBatchBotBindings(ids);
            return r?.data ?? r;
          },
          getPreferred: async () => {
            const m = await readLocalBotAliasMap();
            return m ? Object.fromEntries(Object.entries(m).map(([a, v]) => [a, v.bot_id])) : {};
          },
        });
        list = list.map((a) => ({ ...a, name: labels[a.alias] || a.name }));
      }
      if (on) setAssignees(list);
    })();
    return () => {
      on = false;
    };
  }, [rootOk, projects.length > 0, user?.id, api, runtimeEnabled]);
  useEffect(() => {
    if (!api.videoModels) return;
    let on = true;
    api.videoModels().then(
      async (models: any[]) => {
        if (!on) return;
        setVideoModels(models);
        if (!models.length || !api.testVideoModel) return;
        const r = await pickWithCache(
          models,
          async (e) => Boolean((await api.testVideoModel!(e.provider, e.model)) ?? true),
          Date.now(),
        );
        if (on && r.ok && r.picked)
          setAutoHint(
            `本机会先用 ${r.picked.provider}/${r.picked.model}${r.source === "cache" ? "（5 分钟内缓存）" : "（刚探测）"}`,
          );
      },
      () => on && setVideoModels([]),
    );
    return () => {
      on = false;
    };
  }, [api]);
  // A selection that is gone becomes the first project.
  useEffect(() => {
    if (!rootOk) return;
    if (!projects.length) {
      if (nav.projectId) setNav({ ...nav, projectId: null });
      return;
    }
    if (!nav.projectId || !projects.some((p) => p.id === nav.projectId)) setNav({ ...nav, projectId: projects[0].id });
  }, [projects]);
  // The remake notice belongs to the pane it filled in; leaving that pane drops it.
  useEffect(() => {
    if (remake.notice && (nav.open !== "design" || nav.designNode !== remake.node))
      setRemake((r) => ({ ...r, notice: null }));
  }, [nav.open, nav.designNode]);
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 5000);
    return () => clearInterval(t);
  }, []);

  const project = nav.open === "video" ? (projects.find((p) => p.id === nav.projectId) ?? null) : null;
  const tracking = useJobTracking({ api, projectId: project?.id ?? null, enabled: rootOk && runtimeEnabled, deliver });
  const aliasNames = useMemo(() => Object.fromEntries(assignees.map((a) => [a.alias, a.name])), [assignees]);
  const projectJobs = tracking.jobs.filter((j) => !project || j.projectId === project.id);

  const middle = workMiddleView(nav);
  const designPane = nav.open === "design" && nav.designNode ? DESIGN_PANES[nav.designNode] : undefined;
  const selfHeader =
    (nav.open === "materials" && nav.category && rootOk) || (nav.open === "video" && project) || (designPane && rootOk);
  const title = nav.open === "video" && project ? project.name : middle.title;

  const retry = async (j: Job) => {
    if (retryingId) return;
    setRetryingId(j.id);
    try {
      await tracking.list.sendOne({
        jobId: j.id,
        alias: j.alias,
        text: j.handoverText,
        projectId: j.projectId,
        projectName: j.projectName ?? "",
        createdAt: j.createdAt,
      });
    } finally {
      setRetryingId(null);
    }
  };
  const openJob = async (j: Job) => {
    let channel = j.channelId;
    if (!channel) {
      const r = await resolveDmFor(j.alias);
      if (!r.ok) return toast(r.error || "打不开私聊", "error");
      channel = r.channelId;
    }
    useStore.getState().openWorkbench(channel);
    useStore.getState().setDmMode(true);
  };
  const force = async (_job: Job, ticket: any) => {
    if (!ticket) return;
    const ok = await showConfirm({
      title: "强制中止",
      message: "强制中止会停掉工人这一轮，已消耗的算力不退。继续？",
      confirmText: "强制中止",
      danger: true,
    });
    if (!ok) return;
    try {
      const r = await ticketForceCancel(String(ticket.id));
      toast(r?.warning ? `已中止，但打断那一轮失败：${r.warning}` : "已强制中止", r?.warning ? "info" : "success", {
        durationMs: 3000,
      });
      void tracking.reloadTickets();
    } catch (e) {
      toast(errorText(e), "error");
    }
  };
  const dismiss = async (j: Job) => {
    try {
      await api.deleteJob!(j.id);
      tracking.list.set(tracking.list.jobs.filter((x) => x.id !== j.id));
    } catch (e) {
      toast(errorText(e), "error");
    }
  };

  const openMaterial = (category: string, folderRel: string) => {
    setFolder(folderRel || "");
    setNav(selectCategory(nav, category));
  };
  // For the right column's remake: its saved form is written; open the node and mount it anew.
  const remakeInto = (node: string, notice: string | null) => {
    setRemake((r) => ({ node, notice, gen: r.gen + 1 }));
    setNav(selectDesignNode(nav, node));
  };

  let body: React.ReactNode;
  if (nav.open === "materials" && nav.category) {
    if (!settings) body = <div className="wk-empty">正在读取…</div>;
    else if (!rootOk)
      body = (
        <MaterialRootGate
          api={api}
          settings={settings}
          onReady={(s) => setSettings({ ...settings, ...s, rootOk: s?.rootOk ?? true })}
        />
      );
    else if (nav.category === "roles") body = <RolePane key="roles" api={api} headerSlot={slot} />;
    else
      body = (
        <MaterialPane
          key={nav.category}
          category={nav.category}
          categoryLabel={categoryLabel(nav.category)}
          api={api}
          initialFolder={folder}
          headerSlot={slot}
          onOpenRoles={() => setNav(selectCategory(nav, "roles"))}
        />
      );
  } else if (nav.open === "video") {
    if (settings && !rootOk)
      body = (
        <MaterialRootGate
          api={api}
          settings={settings}
          onReady={(s) => setSettings({ ...settings, ...s, rootOk: s?.rootOk ?? true })}
        />
      );
    else if (project)
      body = (
        <ProjectPane
          key={project.id}
          project={project}
          api={api}
          assignees={assignees}
          videoModels={videoModels}
          autoModelHint={autoHint}
          headerSlot={slot}
          onUpdated={(p) => p?.id && setProjects((list) => list.map((x) => (x.id === p.id ? { ...x, ...p } : x)))}
          onOpenLibrary={(c) => {
            setFolder("");
            setNav(selectCategory(nav, c));
          }}
          onSend={(s) =>
            tracking.list.sendOne({
              jobId: s.jobId,
              alias: s.alias,
              text: s.text,
              projectId: project.id,
              projectName: project.name,
            })
          }
        />
      );
    else
      body = (
        <div className="wk-empty">
          <div className="wk-empty-title">{middle.empty}</div>
          <div>{middle.hint}</div>
        </div>
      );
  } else if (nav.open === "design" && nav.designNode && settings && !rootOk) {
    body = (
      <MaterialRootGate
        api={api}
        settings={settings}
        onReady={(s) => setSettings({ ...settings, ...s, rootOk: s?.rootOk ?? true })}
      />
    );
  } else if (designPane && nav.designNode && rootOk) {
    const node = nav.designNode;
    body = (
      <div key={`${node}:${remake.node === node ? remake.gen : 0}`} className="wk-pane">
        <Suspense fallback={null}>
          {designPane({
            api,
            headerSlot: slot,
            openMaterial,
            remakeNotice: remake.node === node ? remake.notice : null,
            browseSetId,
            onBrowseSetChange: setBrowseSetId,
          })}
        </Suspense>
      </div>
    );
  } else if (designPane && !settings) {
    body = <div className="wk-empty">正在读取…</div>;
  } else {
    body = (
      <div className="wk-pane">
        <div className="wk-empty">
          <div className="wk-empty-title">{middle.empty}</div>
          <div>{middle.hint}</div>
        </div>
        {nav.open === "design" && !nav.designNode && <WorkActionBar info="该功能在 P1，尚未实现" />}
      </div>
    );
  }

  return (
    <div className="wk-page" data-testid="work-page">
      <WorkRail
        nav={nav}
        onChange={setNav}
        projects={projects}
        onSelectProject={(id) => setNav(selectProject(nav, id))}
        onNewProject={() => {
          setDialogError("");
          setNewOpen(true);
        }}
        onRemoveProject={(p) => {
          setDialogError("");
          setRemoving(p);
        }}
      />
      <div className="wk-middle">
        <div className="wk-header">
          {!selfHeader && <span className="wk-header-title">{title}</span>}
          <div className="wk-header-slot" ref={setSlot} />
          <button className="wk-toggle" onClick={() => setRightOpen((v) => !v)}>
            {rightOpen ? "收起成品" : "显示成品"}
          </button>
        </div>
        {body}
      </div>
      {rightOpen &&
        (nav.open === "video" && project ? (
          <OutputsPanel
            project={project}
            jobs={projectJobs}
            tickets={tracking.tickets}
            aliasNames={aliasNames}
            online={online}
            retryingId={retryingId}
            api={api}
            onRetry={(j) => void retry(j)}
            onOpenJob={(j) => void openJob(j)}
            onCancel={(j, t) => void force(j, t)}
            onDismiss={(j) => void dismiss(j)}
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
        <NewProjectDialog
          initialName={defaultProjectName(
            new Date(),
            projects.map((p) => p.name),
          )}
          busy={busy}
          error={dialogError}
          onCancel={() => setNewOpen(false)}
          onCreate={async (name, format) => {
            setBusy(true);
            setDialogError("");
            try {
              const p: any = await api.createProject!({ name, format });
              const created = p?.project ?? p;
              setProjects((list) => [...list, created]);
              setNav(selectProject(nav, created.id));
              setNewOpen(false);
            } catch (e) {
              setDialogError(errorText(e));
            } finally {
              setBusy(false);
            }
          }}
        />
      )}
      {removing && (
        <RemoveProjectDialog
          project={removing}
          busy={busy}
          error={dialogError}
          onCancel={() => setRemoving(null)}
          onConfirm={async () => {
            setBusy(true);
            setDialogError("");
            try {
              await api.deleteProject!(removing.id);
              const rest = projects.filter((p) => p.id !== removing.id);
              setProjects(rest);
              if (nav.projectId === removing.id) setNav({ ...nav, projectId: rest[0]?.id ?? null });
              setRemoving(null);
            } catch (e) {
              setDialogError(errorText(e));
            } finally {
              setBusy(false);
            }
          }}
        />
      )}
    </div>
  );
}
