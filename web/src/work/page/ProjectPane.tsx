// One video project: its brief, style, references, route and agent, and "派单开工".
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { toast } from "../../widgets/toast";
import { errorText, type WorkApi } from "../client";
import { prepareHandover } from "../handover/prepare";
import { canSend, defaultAssignee, readLastAssignee, writeLastAssignee } from "../jobs/rules";
import { RefList } from "../refs/RefList";
import { AddRefMenu, RefPicker } from "../refs/RefPicker";
import { listHeadText } from "../refs/rules";
import { StyleSection } from "../styles/StyleSection";
import type { Style } from "../styles/rules";
import {
  briefCountText,
  BRIEF_MAX,
  controlLabels,
  formatAspect,
  formatName,
  routeFaceLabel,
  routeMenuGroups,
  routePatch,
  routeValueOf,
  tierForWidth,
} from "../rules/video";
import { Banner, useActionBarInset, WorkActionBar } from "../widgets";
import { AssigneeMenu, RouteMenu } from "./dialogs";
import { BRIEF_HEIGHT_KEY, briefBoxHeight, createBriefSaver, readSavedHeight } from "./briefSaver";
import { Button } from "../../widgets/Button";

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
  project: any;
  api: WorkApi;
  assignees: { alias: string; name: string; botId?: string | null }[];
  videoModels: any[];
  autoModelHint?: string;
  onSend: (s: { text: string; jobId: string; alias: string }) => Promise<unknown>;
  onUpdated: (p: any) => void;
  onOpenLibrary?: (category: string) => void;
  headerSlot?: HTMLElement | null;
  initialStyles?: Style[];
}) {
  const [description, setDescription] = useState<string>(project.description ?? "");
  const [style, setStyle] = useState<{ id: string | null; style: Style | null }>({ id: null, style: null });
  const [route, setRoute] = useState(routeValueOf(project));
  const [alias, setAlias] = useState<string | null>(null);
  const [refs, setRefs] = useState<any[]>([]);
  const [refsLoaded, setRefsLoaded] = useState(false);
  const [methodology, setMethodology] = useState<any>(null);
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const [sendError, setSendError] = useState("");
  const [menu, setMenu] = useState<{ kind: "add" | "route" | "assignee"; anchor: DOMRect } | null>(null);
  const [pickCategory, setPickCategory] = useState<string | null>(null);
  const [width, setWidth] = useState(800);
  const [dragged, setDragged] = useState<number | null>(readSavedHeight());
  const [boxHeight, setBoxHeight] = useState(96);
  const pane = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const inset = useActionBarInset();
  const saver = useMemo(
    () =>
      createBriefSaver(
        (text) => api.updateProject!(project.id, { description: text }).then(onUpdated),
        (e) => setError(errorText(e)),
      ),
    [api, project.id],
  );

  useEffect(() => saver.flush, [saver]);
  useEffect(() => {
    setDescription(project.description ?? "");
    setRoute(routeValueOf(project));
    setRefs([]);
    setRefsLoaded(false);
    setError("");
    setSendError("");
    api.listProjectRefs?.(project.id)?.then(
      (r: any) => {
        setRefs(Array.isArray(r) ? r : (r?.refs ?? []));
        setRefsLoaded(true);
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, [project.id]);
  useEffect(() => {
    api.methodologyIndex?.()?.then(setMethodology, () => setMethodology(null));
  }, [api]);
  useEffect(() => {
    if (alias && assignees.some((a) => a.alias === alias)) return;
    setAlias(defaultAssignee(project.assignee, readLastAssignee(), assignees));
  }, [assignees, project.id]);
  useLayoutEffect(() => {
    const el = pane.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const old = el.style.height;
    el.style.height = "0px";
    const natural = el.scrollHeight;
    el.style.height = old;
    const h = briefBoxHeight(natural, dragged);
    setBoxHeight((x) => (Math.abs(x - h) < 0.5 ? x : h));
  }, [description, dragged, width]);

  const tier = tierForWidth(width);
  const labels = controlLabels(tier);
  const face = routeFaceLabel(route);
  const options =
    alias && !assignees.some((a) => a.alias === alias) ? [{ alias, name: alias }, ...assignees] : assignees;
  const chosen = options.find((a) => a.alias === alias);
  const check = canSend(description, alias, assignees);
  const count = refsLoaded ? refs.length : Number(project.refCount ?? 0);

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
  const startDrag = (e: React.PointerEvent) => {
    (e.target as HTMLElement).setPointerCapture?.(e.pointerId);
    const y0 = e.clientY;
    const h0 = boxHeight;
    let last = h0;
    const move = (ev: PointerEvent) => {
      last = Math.max(96, Math.min(320, h0 + ev.clientY - y0));
      setDragged(last);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      try {
        localStorage.setItem(BRIEF_HEIGHT_KEY, String(Math.round(last)));
      } catch {
        // the height is only not remembered
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  const head = (
    <>
      <span className="wk-header-title" style={{ flex: "none" }}>
        {project.name}
      </span>
      <span className="wk-chip">
        {formatName(project.format)} {formatAspect(project.format)}
      </span>
      <span
        className="wk-hint"
        style={{ overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}
        title={project.absPath}
      >
        {project.absPath}
      </span>
    </>
  );

  return (
    <div className="wk-pane" ref={pane} data-testid="project-pane">
      {headerSlot ? createPortal(head, headerSlot) : <div className="wk-header">{head}</div>}
      {error && <Banner onClose={() => setError("")}>{error}</Banner>}
      <div
        className="wk-scroll"
        ref={scrollRef}
        style={{ paddingBottom: inset.paddingBottom, display: "flex", flexDirection: "column", gap: 16 }}
      >
        <div className="wk-field">
          <div className="wk-section-head">
            <b>需求描述</b>
            <span className="wk-hint">原文进交接消息，一个字不改写</span>
            <span className="wk-hint" style={{ marginLeft: "auto" }}>
              {briefCountText(description.length)}
            </span>
          </div>
          <div className="wk-brief-box">
            <textarea
              ref={box}
              className="wk-textarea"
              style={{ width: "100%", boxSizing: "border-box", height: boxHeight }}
              maxLength={BRIEF_MAX}
              value={description}
              placeholder="一句话说清楚要什么片子：给谁看、多长、什么感觉。"
              data-testid="brief"
              onChange={(e) => {
                setDescription(e.target.value);
                saver.change(e.target.value);
              }}
              onBlur={() => saver.flush()}
            />
            <span className="wk-brief-handle" title="拖动调整高度（最高 320）" onPointerDown={startDrag}>
              ◢
            </span>
          </div>
          <span className="wk-hint">自动长到 200 后框内滚动 · 可拖到 320</span>
        </div>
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
        <div className="wk-field">
          {refsLoaded && refs.length === 0 ? (
            <div className="wk-empty" style={{ flex: "none", padding: 16, background: "#2B2D31", borderRadius: 8 }}>
              <div className="wk-empty-title" style={{ fontSize: 14 }}>
                还没有参考素材。点「添加参考素材」从素材库挑。
              </div>
              <div className="wk-hint">加一张人像、一个场景，或一个角色（人像 + 音色一起）</div>
              <div className="wk-hint">没有参考素材，机器人会自己判断</div>
              <Button
                shape="field"
                size="small"
                onClick={(e) =>
                  setMenu({ kind: "add", anchor: (e.currentTarget as HTMLElement).getBoundingClientRect() })
                }
              >
                ＋ 添加参考素材
              </Button>
            </div>
          ) : (
            <>
              <div className="wk-section-head">
                <b>{listHeadText(count)}</b>
                {count > 0 && <span className="wk-hint">拖动 ⠿ 排序 · Alt+↑/↓ 也可以</span>}
              </div>
              <RefList api={api} projectId={project.id} refs={refs} onRefs={setRefs} onError={setError} />
            </>
          )}
        </div>
      </div>
      <WorkActionBar scrollRef={scrollRef} onFooterHeightChange={inset.onFooterHeightChange} info={null}>
        <Button
          shape="field"
          style={{ width: labels.add }}
          onClick={(e) => setMenu({ kind: "add", anchor: (e.currentTarget as HTMLElement).getBoundingClientRect() })}
        >
          {labels.addLabel}
        </Button>
        <Button
          shape="field"
          style={{ width: labels.route }}
          title={face.title}
          aria-label="制作与模型"
          onClick={(e) => setMenu({ kind: "route", anchor: (e.currentTarget as HTMLElement).getBoundingClientRect() })}
        >
          {face.text} ▾
        </Button>
        <Button
          shape="field"
          style={{ width: labels.assignee }}
          aria-label="交给谁"
          disabled={!assignees.length}
          onClick={(e) =>
            setMenu({ kind: "assignee", anchor: (e.currentTarget as HTMLElement).getBoundingClientRect() })
          }
        >
          {assignees.length ? (chosen ? chosen.name : "选择机器人") : "没有可用的机器人"} ▾
        </Button>
        <Button
          kind="primary"
          shape="field"
          style={{ width: labels.send }}
          disabled={!check.ok || sending}
          title={sending ? "正在发…" : check.ok ? `派单给 ${chosen?.name ?? alias}` : check.why}
          onClick={() => void send()}
        >
          {sending ? "发送中…" : labels.sendLabel}
        </Button>
      </WorkActionBar>
      {menu?.kind === "add" && (
        <AddRefMenu
          api={api}
          anchor={menu.anchor}
          onClose={() => setMenu(null)}
          onPickCategory={(k) => {
            setMenu(null);
            setPickCategory(k);
          }}
        />
      )}
      {menu?.kind === "route" && (
        <RouteMenu
          anchor={menu.anchor}
          groups={routeMenuGroups(videoModels)}
          value={route}
          autoHint={autoModelHint}
          onClose={() => setMenu(null)}
          onPick={(v) => {
            setMenu(null);
            setRoute(v);
            api.updateProject?.(project.id, routePatch(v))?.then(onUpdated, (e: unknown) => setError(errorText(e)));
          }}
        />
      )}
      {menu?.kind === "assignee" && (
        <AssigneeMenu
          anchor={menu.anchor}
          options={options}
          value={alias}
          onClose={() => setMenu(null)}
          onPick={(a) => {
            setMenu(null);
            setAlias(a);
            writeLastAssignee(a);
            api.updateProject?.(project.id, { assignee: a })?.then(onUpdated, (e: unknown) => setError(errorText(e)));
          }}
        />
      )}
      {pickCategory && (
        <RefPicker
          api={api}
          initialCategory={pickCategory}
          existingAssetIds={refs.filter((r) => r.kind === "asset").map((r) => r.assetId)}
          existingCharacterIds={refs.filter((r) => r.kind === "character").map((r) => r.characterId)}
          onCancel={() => setPickCategory(null)}
          onOpenLibrary={
            onOpenLibrary
              ? (c) => {
                  setPickCategory(null);
                  onOpenLibrary(c);
                }
              : undefined
          }
          onDone={async (items) => {
            setPickCategory(null);
            try {
              const r: any = await api.addProjectRefs!(project.id, items);
              const list = Array.isArray(r) ? r : (r?.refs ?? []);
              setRefs(list);
              setRefsLoaded(true);
              const skipped = Array.isArray(r?.skipped) ? r.skipped.length : Number(r?.skipped ?? 0);
              toast(skipped ? `${skipped} 条已在参考列表里` : `已添加 ${items.length} 条参考素材`, "success", {
                durationMs: 2500,
              });
            } catch (e) {
              setError(errorText(e));
            }
          }}
        />
      )}
    </div>
  );
}
