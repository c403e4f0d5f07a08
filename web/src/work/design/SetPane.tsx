// 设计 › 营销套图: one product picture, one set template, the scenes to shoot and how each
// shot gets its copy; one job; the kept set browsed in its fixed order.
import { useEffect, useMemo, useState } from "react";
import type { Asset, WorkApi } from "../client";
import { StyleSection } from "../styles/StyleSection";
import type { Style } from "../styles/rules";
import { WorkActionBar } from "../widgets";
import {
  DesignJobDriver,
  pageDragHandlers,
  ProductImport,
  startButton,
  useController,
  useLibrarySize,
  useShellDrops,
} from "./jobDriver";
import { DriverResultView, LibraryTemplateRow, PaneHeader, PillRow, pillsOf, StartButton } from "./paneParts";
import { DropOverlay, ProductPicker, ProductSection } from "./ProductCard";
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
  useLibrarySize(api, f.product, (id, size) => form.productSized(id, size));
  const driver = useMadeFor([api], () => new DesignJobDriver(api));
  const d = useController(driver);
  const imp = useMadeFor([api, form], () => new ProductImport(api, (a) => form.applyProduct(a)));
  const i = useController(imp);
  useShellDrops(imp);
  useEffect(
    () => () => {
      driver.dispose();
      imp.dispose();
    },
    [driver, imp],
  );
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
  const [libraryOpen, setLibraryOpen] = useState(false);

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
  const btn = startButton(d, blocked, false);
  const slots = designSetSlots(t);
  const crumbs = (
    <PaneHeader slot={headerSlot}>
      <DesignCrumbs parts={["设计", "营销套图"]} hint="一套固定顺序的镜头；留空是合法的" />
    </PaneHeader>
  );

  if (d.job) {
    return (
      <div className="wk-pane" data-testid="design-set-pane">
        {crumbs}
        <DriverResultView
          api={api}
          driver={driver}
          state={d}
          job={d.job}
          templates={lib.templates}
          jobError={d.job.error ? designJobLevelErrorText(d.job.error) : null}
          onOpenMaterial={(folder) => onOpenMaterial?.("prop", folder)}
          onBrowseSet={(id) => setBrowseId(id)}
        />
      </div>
    );
  }

  return (
    <div className="wk-pane" data-testid="design-set-pane" {...pageDragHandlers(imp)}>
      {crumbs}
      <div className="wk-scroll" style={{ paddingBottom: 110 }}>
        <div className="dz-form">
          <ProductSection
            hint="必需 · 导入后进 素材 › 物品"
            api={api}
            product={f.product}
            imp={i}
            onPickLocal={() => void imp.pickLocal()}
            onOpenLibrary={() => setLibraryOpen(true)}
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
          </ProductSection>
          <StyleSection
            scope="image"
            chosenId={f.styleId}
            onChange={(id) => form.setStyle(id)}
            client={api}
            initialStyles={initialStyles}
          />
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
        </div>
      </div>
      <WorkActionBar
        info={<span data-testid="set-plan">{plan.label}</span>}
        footer={d.actionError ? <span className="wk-error-text">{d.actionError}</span> : undefined}
      >
        {blocked && <span className="wk-hint ds-blocked">{blocked}</span>}
        <StartButton button={btn} onStart={() => void driver.start(form.startPlan(api))} testId="design-start" />
      </WorkActionBar>
      {libraryOpen && (
        <ProductPicker
          api={api}
          imp={imp}
          selectedId={f.product?.id}
          onPick={(a) => form.applyProduct(a)}
          onClose={() => setLibraryOpen(false)}
        />
      )}
      <DropOverlay state={i} />
    </div>
  );
}
