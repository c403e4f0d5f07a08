// 设计 › 营销套图: one product picture, one set template, the scenes to shoot and how each
// shot gets its copy; one job; the kept set browsed in its fixed order.
import { useEffect, useMemo, useState } from "react";
import type { Asset, WorkApi } from "../client";
import type { Style } from "../styles/rules";
import { LibraryTemplateRow, PaneHeader, PaneStyle, PillRow, pillsOf } from "./paneParts";
import { PaneActionBar, PaneForm, PaneFrame, PaneResult, ProductField, usePaneJob, usePaneProduct } from "./paneFrame";
import { designJobLevelErrorText, type DesignTemplate } from "./rules";
import { SetCopySection } from "./SetCopySection";
import { DesignCrumbs, DesignSetBrowsePane } from "./SetBrowsePane";
import { SetFormController } from "./setPane";
import {
  designSetPlan,
  designSetScenes,
  designSetSceneHint,
  designSetSlots,
  designSetTemplates,
  SET_NAME_MAX,
  type SetTemplate,
} from "./setRules";
import { TemplatePickerDialog, useDesignTemplateLibrary } from "./templates/TemplatePicker";
import { useMadeFor } from "../../lib/useMadeFor";
import { useController } from "../../lib/controllerStore";
import "./sets.css";

const setMeta = (t: DesignTemplate) =>
  `${designSetSlots(t as SetTemplate).length} 个镜头 · ${designSetScenes(t as SetTemplate).length} 个场景`;

export function DesignSetPane({
  api,
  headerSlot,
  initialTemplates,
  initialProduct,
  onOpenMaterial,
  browseSetId,
  onBrowseSetChange,
  initialStyles,
  remakeNotice,
}: {
  api: WorkApi;
  headerSlot?: HTMLElement | null;
  initialTemplates?: DesignTemplate[];
  initialProduct?: Asset | null;
  onOpenMaterial?: (category: string, folder: string) => void;
  browseSetId?: string | null;
  onBrowseSetChange?: (id: string | null) => void;
  initialStyles?: Style[];
  remakeNotice?: string | null;
}) {
  const form = useMadeFor([], () => new SetFormController(initialProduct));
  const f = useController(form);
  const job = usePaneJob(api);
  const product = usePaneProduct(api, form, f.product, {
    picked: (a) => form.applyProduct(a),
    sized: (id, size) => form.productSized(id, size),
  });
  const lib = useDesignTemplateLibrary(
    api,
    "set",
    initialTemplates,
    (list) => designSetTemplates(list as SetTemplate[]) as DesignTemplate[],
  );
  const usable = useMemo(
    () => lib.templates.filter((t) => !lib.invalidReasons[t.id]),
    [lib.templates, lib.invalidReasons],
  );
  // Each list read (a refresh on return to the window too) reaches the form, which keeps the
  // chosen template while it is still offered.
  useEffect(() => {
    if (!lib.loading && !lib.error) form.templatesLoaded(usable as SetTemplate[]);
  }, [form, lib.loading, lib.error, usable]);
  const [ownBrowse, setOwnBrowse] = useState<string | null>(null);
  const browsing = onBrowseSetChange ? (browseSetId ?? null) : ownBrowse;
  const setBrowseId = (id: string | null) => (onBrowseSetChange ? onBrowseSetChange(id) : setOwnBrowse(id));

  if (browsing)
    return (
      <DesignSetBrowsePane
        key={browsing}
        api={api}
        setId={browsing}
        headerSlot={headerSlot}
        onBack={() => setBrowseId(null)}
      />
    );

  const t = form.template();
  const plan = designSetPlan(t, f.scenes, f.overrides);
  const blocked = form.blockReason();
  const slots = designSetSlots(t);
  const crumbs = (
    <PaneHeader slot={headerSlot}>
      <DesignCrumbs parts={["设计", "营销套图"]} hint="一套固定顺序的镜头；留空是合法的" />
    </PaneHeader>
  );

  if (job.d.job) {
    return (
      <PaneFrame testId="design-set-pane">
        {crumbs}
        <PaneResult
          api={api}
          job={job}
          templates={lib.templates}
          jobError={designJobLevelErrorText}
          onOpenMaterial={(folder) => onOpenMaterial?.("prop", folder)}
          onBrowseSet={(id) => setBrowseId(id)}
        />
      </PaneFrame>
    );
  }

  return (
    <PaneFrame testId="design-set-pane" product={product}>
      {crumbs}
      <PaneForm paddingBottom={110}>
        <ProductField
          product={product}
          hint="必需 · 导入后进 素材 › 物品"
          dropText="拖入商品图，或点这里选本地图片"
          dropHint="会存进 素材 › 物品"
          remakeNotice={remakeNotice}
        >
          <label className="ds-name-label">
            <span className="wk-hint">商品名（进提示词）</span>
            <input
              className="wk-input ds-name"
              aria-label="商品名（进提示词）"
              placeholder="默认取文件名，去掉扩展名"
              maxLength={SET_NAME_MAX}
              value={f.productName}
              onChange={(e) => form.setProductName(e.target.value)}
              data-testid="set-product-name"
            />
          </label>
        </ProductField>
        <PaneStyle api={api} form={form} chosenId={f.styleId} initialStyles={initialStyles} />
        <section className="wk-field">
          <div className="wk-section-head">
            <b>套图模板</b>
            <span className="wk-hint">{t ? `${slots.length} 个镜头，顺序固定` : "来自模板库"}</span>
          </div>
          <LibraryTemplateRow
            lib={lib}
            emptyText="模板库还没有套图模板。先设置素材目录，内置模板会在启动时写进去。"
            selectedIds={f.templateId ? [f.templateId] : []}
            meta={setMeta}
            onPick={(x) => form.chooseTemplate(x.id)}
            onOpenPicker={() => form.setPickerOpen(true)}
          />
          <TemplatePickerDialog
            open={f.pickerOpen}
            templates={lib.templates}
            selectedIds={f.templateId ? [f.templateId] : []}
            limit={1}
            meta={setMeta}
            errorRule={(x) => lib.invalidReasons[x.id] ?? null}
            onCancel={() => form.setPickerOpen(false)}
            onConfirm={(ids) => {
              form.setPickerOpen(false);
              if (ids.length) form.chooseTemplate(ids[0]);
            }}
          />
        </section>
        {t && (
          <section className="wk-field" data-testid="set-scenes">
            <div className="wk-section-head">
              <b>场景</b>
              <span className="wk-hint">可多选 · 留空是合法的</span>
            </div>
            <PillRow
              pills={pillsOf(designSetScenes(t))}
              pressed={(x) => f.scenes.includes(x)}
              onPick={(x) => form.toggleScene(x)}
            />
            <div className="wk-hint">{designSetSceneHint(f.scenes.length)}</div>
          </section>
        )}
        {t && <SetCopySection form={form} f={f} t={t} />}
      </PaneForm>
      <PaneActionBar
        job={job}
        info={<span data-testid="set-plan">{plan.label}</span>}
        blocked={blocked}
        showBlocked
        liveTooltip={false}
        onStart={() => void job.driver.start(form.startPlan(api))}
        startTestId="design-start"
      />
    </PaneFrame>
  );
}
