// One video project: its brief, style, references, route and agent, and "派单开工".
import { useEffect, useMemo, useRef, useState, useEffectEvent } from "react";
import { useLatest } from "../../lib/useLatest";
import { useElementWidth } from "../../lib/useElementWidth";
import { toast } from "../../widgets/toast";
import { errorText, type ProjectRef, type VideoModelOption, type WorkApi, type WorkProject } from "../client";
import type { HandoverInput } from "../handover/handover";

type Methodology = NonNullable<HandoverInput["methodologyIndex"]>;
type RefsAnswer = { refs?: ProjectRef[] } | null;
import { prepareHandover } from "../handover/prepare";
import { canSend, defaultAssignee, readLastAssignee, writeLastAssignee } from "../jobs/rules";
import { StyleSection } from "../styles/StyleSection";
import type { Style } from "../styles/rules";
import { controlLabels, routeFaceLabel, routePatch, routeValueOf, tierForWidth } from "../rules/video";
import { Banner, useActionBarInset } from "../widgets";
import { BriefField } from "./BriefField";
import { createBriefSaver } from "./briefSaver";
import { ProjectActions, type ProjectMenuKind } from "./ProjectActions";
import { ProjectHead } from "./ProjectHead";
import { ProjectMenus, type RefPick } from "./ProjectMenus";
import { ProjectRefs } from "./ProjectRefs";
import type { Assignee } from "./useWorkSources";

export function ProjectPane({
  project,
  api,
  assignees,
  videoModels,
  autoModelHint,
  onSend,
  onUpdated,
  onOpenLibrary,
  headerSlot,
  initialStyles,
}: {
  project: WorkProject;
  api: WorkApi;
  assignees: Assignee[];
  videoModels: VideoModelOption[];
  autoModelHint?: string;
  onSend: (s: { text: string; jobId: string; alias: string }) => Promise<unknown>;
  onUpdated: (p: Partial<WorkProject> | null) => void;
  onOpenLibrary?: (category: string) => void;
  headerSlot?: HTMLElement | null;
  initialStyles?: Style[];
}) {
  const [description, setDescription] = useState<string>(project.description ?? "");
  const [style, setStyle] = useState<{ id: string | null; style: Style | null }>({ id: null, style: null });
  const [route, setRoute] = useState(routeValueOf(project));
  const [alias, setAlias] = useState<string | null>(null);
  const [refs, setRefs] = useState<ProjectRef[]>([]);
  const [refsLoaded, setRefsLoaded] = useState(false);
  const [methodology, setMethodology] = useState<Methodology | null>(null);
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const [sendError, setSendError] = useState("");
  const [menu, setMenu] = useState<{ kind: ProjectMenuKind; anchor: DOMRect } | null>(null);
  const [pickCategory, setPickCategory] = useState<string | null>(null);
  // The action bar's labels shorten with the pane.
  const { ref: pane, width } = useElementWidth<HTMLDivElement>(null, { initial: 800 });
  const scrollRef = useRef<HTMLDivElement>(null);
  const inset = useActionBarInset();
  // A save that lands later reports to the handler of the latest render.
  const updated = useLatest(onUpdated);
  const saver = useMemo(
    () =>
      createBriefSaver(
        (text) =>
          api.updateProject!(project.id, { description: text }).then((p) =>
            updated.current(p as Partial<WorkProject> | null),
          ),
        (e) => setError(errorText(e)),
      ),
    [api, project.id, updated],
  );

  useEffect(() => saver.flush, [saver]);
  // Another project starts the form from what it holds; an update of the same project (its
  // saved brief coming back) does not overwrite what is being typed.
  const startForm = useEffectEvent(() => {
    setDescription(project.description ?? "");
    setRoute(routeValueOf(project));
  });
  useEffect(() => {
    startForm();
    setRefs([]);
    setRefsLoaded(false);
    setError("");
    setSendError("");
    api.listProjectRefs?.(project.id)?.then(
      (r) => {
        setRefs(Array.isArray(r) ? r : ((r as RefsAnswer)?.refs ?? []));
        setRefsLoaded(true);
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, [api, project.id]);
  useEffect(() => {
    api.methodologyIndex?.()?.then(
      (m) => setMethodology(m as Methodology | null),
      () => setMethodology(null),
    );
  }, [api]);
  // A new list of assignees or another project checks the choice; the user's own pick does not.
  const checkAssignee = useEffectEvent(() => {
    if (alias && assignees.some((a) => a.alias === alias)) return;
    setAlias(defaultAssignee(project.assignee, readLastAssignee(), assignees));
  });
  useEffect(() => checkAssignee(), [assignees, project.id]);

  const options =
    alias && !assignees.some((a) => a.alias === alias) ? [{ alias, name: alias }, ...assignees] : assignees;
  const chosen = options.find((a) => a.alias === alias);
  const check = canSend(description, alias, assignees);
  const count = refsLoaded ? refs.length : Number(project.refCount ?? 0);
  const update = (patch: Record<string, unknown>) =>
    api.updateProject?.(project.id, patch)?.then(
      (p) => onUpdated(p as Partial<WorkProject> | null),
      (e: unknown) => setError(errorText(e)),
    );

  const send = async () => {
    if (sending || !check.ok || !alias) return;
    saver.flush();
    setSending(true);
    setSendError("");
    try {
      const prepared = await prepareHandover({
        api,
        project,
        description,
        refs,
        alias,
        methodologyIndex: methodology,
        style: style.style,
      });
      writeLastAssignee(alias);
      await onSend({ text: prepared.text, jobId: prepared.jobId, alias });
    } catch (e) {
      setSendError(errorText(e));
    } finally {
      setSending(false);
    }
  };
  const addRefs = async (items: RefPick[]) => {
    try {
      const r = (await api.addProjectRefs!(project.id, items)) as ProjectRef[] | (RefsAnswer & { skipped?: unknown });
      const list = Array.isArray(r) ? r : (r?.refs ?? []);
      setRefs(list);
      setRefsLoaded(true);
      const skippedRaw = Array.isArray(r) ? undefined : r?.skipped;
      const skipped = Array.isArray(skippedRaw) ? skippedRaw.length : Number(skippedRaw ?? 0);
      toast(skipped ? `${skipped} 条已在参考列表里` : `已添加 ${items.length} 条参考素材`, "success", {
        durationMs: 2500,
      });
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="wk-pane" ref={pane} data-testid="project-pane">
      <ProjectHead project={project} headerSlot={headerSlot} />
      {error && <Banner onClose={() => setError("")}>{error}</Banner>}
      <div
        className="wk-scroll"
        ref={scrollRef}
        style={{ paddingBottom: inset.paddingBottom, display: "flex", flexDirection: "column", gap: 16 }}
      >
        <BriefField
          value={description}
          width={width}
          onChange={(text) => {
            setDescription(text);
            saver.change(text);
          }}
          onBlur={() => saver.flush()}
        />
        <StyleSection
          scope="video"
          hint="可不选"
          client={api}
          initialStyles={initialStyles}
          chosenId={style.id}
          onChange={(id, s) => setStyle({ id, style: s })}
        />
        {sendError && (
          <div className="wk-error-text" data-testid="send-error">
            {sendError}
          </div>
        )}
        <ProjectRefs
          api={api}
          projectId={project.id}
          refs={refs}
          loaded={refsLoaded}
          count={count}
          onRefs={setRefs}
          onError={setError}
          onAdd={(anchor) => setMenu({ kind: "add", anchor })}
        />
      </div>
      <ProjectActions
        labels={controlLabels(tierForWidth(width))}
        face={routeFaceLabel(route)}
        assignees={assignees}
        chosen={chosen}
        alias={alias}
        check={check}
        sending={sending}
        scrollRef={scrollRef}
        onFooterHeightChange={inset.onFooterHeightChange}
        onMenu={(kind, anchor) => setMenu({ kind, anchor })}
        onSend={() => void send()}
      />
      <ProjectMenus
        api={api}
        menu={menu}
        onCloseMenu={() => setMenu(null)}
        videoModels={videoModels}
        route={route}
        autoModelHint={autoModelHint}
        onRoute={(v) => {
          setRoute(v);
          update(routePatch(v));
        }}
        options={options}
        alias={alias}
        onAssignee={(a) => {
          setAlias(a);
          writeLastAssignee(a);
          update({ assignee: a });
        }}
        pickCategory={pickCategory}
        onPickCategory={setPickCategory}
        refs={refs}
        onOpenLibrary={onOpenLibrary}
        onAddRefs={(items) => void addRefs(items)}
      />
    </div>
  );
}
