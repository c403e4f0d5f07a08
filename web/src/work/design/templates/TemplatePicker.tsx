// The template library in the panes: the loader, a one-line strip that shows as many cards
// as fit, and the picker dialog with category tabs and search.
import { useEffect, useRef, useState, useEffectEvent } from "react";
import { useAsyncData } from "../../../lib/useAsyncData";
import { useElementWidth } from "../../../lib/useElementWidth";
import type { WorkApi } from "../../client";
import { WorkDialog } from "../../widgets";
import type { DesignTemplate } from "../rules";
import {
  filterTemplates,
  mergeInvalidTemplates,
  pickCountText,
  recordPreviewFailure,
  templateCardMeta,
  templateCategoryTabs,
  templateInvalidReasons,
  templateRowFit,
  templateRowItems,
  templateThumbUrl,
  togglePickSelection,
  type TemplateCheck,
} from "./rules";
import "../core.css";
import { Button } from "../../../widgets/Button";

export function useDesignTemplateLibrary(
  client: WorkApi | undefined,
  category: string,
  initial?: DesignTemplate[],
  transform?: (list: DesignTemplate[]) => DesignTemplate[],
) {
  const readTemplates = client?.designTemplates;
  // Templates handed in stand for the library: nothing is read then.
  const enabled = !initial && Boolean(readTemplates);
  const lib = useAsyncData(
    async () => {
      const [list, checks] = await Promise.all([
        client!.designTemplates!(category) as Promise<DesignTemplate[] | { templates?: unknown } | null>,
        (client!.designValidate ? client!.designValidate(category).catch(() => []) : Promise.resolve([])) as Promise<
          TemplateCheck[] | { checks?: unknown } | null
        >,
      ]);
      let loaded: DesignTemplate[] = Array.isArray(list) ? list : Array.isArray(list?.templates) ? list.templates : [];
      if (transform) loaded = transform(loaded);
      const checkList: TemplateCheck[] = Array.isArray(checks)
        ? checks
        : Array.isArray(checks?.checks)
          ? checks.checks
          : [];
      return {
        templates: mergeInvalidTemplates(loaded, checkList, category),
        reasons: templateInvalidReasons(checkList),
      };
    },
    `${clientNumber(client)} ${category}`,
    { enabled },
  );
  // Templates written on disk while the app was in the background show on return, in place
  // of the ones shown and without a loading state.
  const { refreshQuietly } = lib;
  useEffect(() => {
    if (!enabled) return;
    const onFocus = () => void refreshQuietly();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [enabled, refreshQuietly]);
  return {
    templates: lib.data?.templates ?? initial ?? NO_TEMPLATES,
    loading: lib.loading,
    error: readTemplates || initial ? lib.error : "这个环境没有接上模板库命令。",
    invalidReasons: lib.data?.reasons ?? NO_REASONS,
  };
}

// Another client reads the library again, as another category does.
const clientNumbers = new WeakMap<object, number>();
let clientsSeen = 0;
function clientNumber(client: object | undefined): number {
  if (!client) return 0;
  const known = clientNumbers.get(client);
  if (known !== undefined) return known;
  clientNumbers.set(client, ++clientsSeen);
  return clientsSeen;
}

const NO_TEMPLATES: DesignTemplate[] = [];
const NO_REASONS: Record<string, string> = {};

export function TemplateThumb({ template, grid }: { template: DesignTemplate; grid?: boolean }) {
  const [, bump] = useState(0);
  const url = templateThumbUrl(template);
  return (
    <div className="dz-tthumb">
      {url ? (
        <img
          src={url}
          alt=""
          loading="lazy"
          onError={() => {
            recordPreviewFailure(template.id, url);
            bump((n) => n + 1);
          }}
        />
      ) : (
        <>
          <span>🖼</span>
          {grid && <small>示例位</small>}
        </>
      )}
    </div>
  );
}

export function TemplateCard({
  template,
  mode,
  selected,
  order,
  meta,
  blockReason,
  errorReason,
  onPick,
}: {
  template: DesignTemplate;
  mode: "grid" | "row";
  selected: boolean;
  order?: number | null;
  meta: string;
  blockReason?: string | null;
  errorReason?: string | null;
  onPick: () => void;
}) {
  const disabled = Boolean(errorReason) || (!selected && Boolean(blockReason));
  const label = selected && order ? `${template.name}（已选第 ${order} 个）` : template.name;
  return (
    <Button
      kind="tile"
      className={`dz-tcard${mode === "grid" ? " grid" : ""}`}
      aria-pressed={selected}
      aria-label={label}
      title={errorReason || blockReason || template.description || ""}
      disabled={disabled}
      data-testid="template-card"
      data-template-id={template.id}
      onClick={onPick}
    >
      {selected && <span className="dz-badge">✓{order ? ` ${order}` : ""}</span>}
      <TemplateThumb template={template} grid={mode === "grid"} />
      <span className="dz-tname">{template.name}</span>
      <span className={`dz-tmeta${errorReason ? " bad" : ""}`}>{errorReason || meta}</span>
      {mode === "grid" && template.description && <span className="dz-tdesc">{template.description}</span>}
    </Button>
  );
}

export function TemplatePickerDialog({
  open,
  templates,
  selectedIds,
  limit,
  meta = templateCardMeta,
  blockRule,
  errorRule,
  onCancel,
  onConfirm,
  title = "选择模板",
}: {
  open: boolean;
  templates: DesignTemplate[];
  selectedIds: string[];
  limit: number;
  meta?: (t: DesignTemplate) => string;
  blockRule?: (t: DesignTemplate, working: string[]) => string | null;
  errorRule?: (t: DesignTemplate) => string | null;
  onCancel: () => void;
  onConfirm: (ids: string[]) => void;
  title?: string;
}) {
  const tabs = templateCategoryTabs(templates);
  const [working, setWorking] = useState<string[]>(selectedIds);
  const [query, setQuery] = useState("");
  const [tab, setTab] = useState(tabs[0]?.key ?? "all");
  const [notice, setNotice] = useState("");
  // Each opening starts from the templates chosen then.
  const start = useEffectEvent(() => {
    setWorking(selectedIds);
    setQuery("");
    setTab(templateCategoryTabs(templates)[0]?.key ?? "all");
    setNotice("");
  });
  useEffect(() => {
    if (open) start();
  }, [open]);
  const workingRef = useRef(working);
  workingRef.current = working;
  useEffect(() => {
    if (!open) return;
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      onConfirm(workingRef.current);
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [open, onConfirm]);
  if (!open) return null;
  const list = filterTemplates(templates, tab, query);
  const pick = (id: string) => {
    const r = togglePickSelection(working, id, limit);
    if (r.blocked) return setNotice(r.blocked);
    setNotice("");
    setWorking(r.ids);
  };
  return (
    <WorkDialog
      onClose={onCancel}
      level={56}
      className="wk-dialog"
      style={{ width: "min(760px, calc(100vw - 32px))", height: "min(560px, calc(100vh - 32px))" }}
      label={title}
      data-testid="template-picker"
    >
      <div className="wk-dialog-head">
        <span className="wk-grow" style={{ flex: 1 }}>
          {title}
        </span>
        <input
          className="wk-input"
          style={{ width: 220, height: 30, padding: "0 8px" }}
          placeholder="搜索模板名或 id"
          aria-label="搜索模板"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <Button kind="close" title="关闭" onClick={onCancel}>
          ×
        </Button>
      </div>
      {tabs.length > 0 && (
        <div className="wk-tabs">
          {tabs.map((t) => (
            <Button
              kind="tab"
              key={t.key}
              className={`wk-tab${t.key === tab ? " on" : ""}`}
              aria-pressed={t.key === tab}
              onClick={() => setTab(t.key)}
            >
              {t.label} {t.count}
            </Button>
          ))}
        </div>
      )}
      <div className="wk-dialog-body">
        {!list.length ? (
          <div className="wk-hint">{query.trim() ? `没有匹配「${query.trim()}」的模板。` : "这个分类还没有模板。"}</div>
        ) : (
          <div className="dz-tgrid">
            {list.map((t) => {
              const at = working.indexOf(t.id);
              return (
                <TemplateCard
                  key={t.id}
                  template={t}
                  mode="grid"
                  selected={at >= 0}
                  order={at >= 0 ? at + 1 : null}
                  meta={meta(t)}
                  blockReason={at >= 0 ? null : (blockRule?.(t, working) ?? null)}
                  errorReason={errorRule?.(t) ?? null}
                  onPick={() => pick(t.id)}
                />
              );
            })}
          </div>
        )}
      </div>
      <div className="wk-dialog-foot">
        <span>{pickCountText(working.length, limit)}</span>
        <span className="wk-grow wk-error-text" style={{ flex: 1 }}>
          {notice}
        </span>
        <Button shape="field" onClick={onCancel}>
          取消
        </Button>
        <Button kind="primary" shape="field" onClick={() => onConfirm(working)}>
          确定
        </Button>
      </div>
    </WorkDialog>
  );
}

export function TemplateRow({
  templates,
  selectedIds,
  meta = templateCardMeta,
  blockRule,
  errorRule,
  onPick,
  onOpenPicker,
  emptyHint = "模板库是空的。先设置素材目录，内置模板会在启动时写进去。",
}: {
  templates: DesignTemplate[];
  selectedIds: string[];
  meta?: (t: DesignTemplate) => string;
  blockRule?: (t: DesignTemplate) => string | null;
  errorRule?: (t: DesignTemplate) => string | null;
  onPick: (t: DesignTemplate) => void;
  onOpenPicker: () => void;
  emptyHint?: string;
}) {
  const items = templateRowItems(templates, selectedIds);
  const { ref: strip, width } = useElementWidth<HTMLDivElement>(items.length);
  if (!items.length) return <div className="wk-hint">{emptyHint}</div>;
  const fit = templateRowFit(width, items.length);
  return (
    <div style={{ display: "flex", gap: 8 }} data-testid="template-row">
      <div className="dz-strip" ref={strip} style={{ height: 186 }}>
        {items.slice(0, Math.max(1, fit.visible)).map((t) => {
          const at = selectedIds.indexOf(t.id);
          return (
            <TemplateCard
              key={t.id}
              template={t}
              mode="row"
              selected={at >= 0}
              order={at >= 0 ? at + 1 : null}
              meta={meta(t)}
              blockReason={at >= 0 ? null : (blockRule?.(t) ?? null)}
              errorReason={errorRule?.(t) ?? null}
              onPick={() => onPick(t)}
            />
          );
        })}
      </div>
      {fit.showMore && (
        <Button shape="field" className="dz-more" title="按分类浏览全部模板" onClick={onOpenPicker}>
          更多模板
        </Button>
      )}
    </div>
  );
}
