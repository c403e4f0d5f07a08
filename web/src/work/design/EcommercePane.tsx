// 设计 › 电商图: one product picture, optional variables, a style and up to eight modules,
// the compiled prompts on request, and one design job of up to 24 images.
import { useEffect, useState } from "react";
import type { Asset, WorkApi } from "../client";
import type { Style } from "../styles/rules";
import { BULK_HINT_OVER, EcommerceForm } from "./ecommerce";
import { EcProductSection } from "./EcProductSection";
import { PromptPreview } from "./EcPromptPreview";
import { EcVariablesSection } from "./EcVariablesSection";
import { ClearFormButton, LibraryTemplateRow, PaneCrumbHeader, PaneStyle } from "./paneParts";
import { PaneActionBar, PaneForm, PaneFrame, PaneResult, usePaneJob, usePaneProduct, usePaneScroll } from "./paneFrame";
import {
  designFestivalVisible,
  designSelectBlockReason,
  designSummary,
  MODULE_LIMIT,
  type DesignJob,
  type DesignTemplate,
} from "./rules";
import { TemplatePickerDialog, useDesignTemplateLibrary } from "./templates/TemplatePicker";
import "./core.css";
import { Button } from "../../widgets/Button";
import { useMadeFor } from "../../lib/useMadeFor";
import { useController } from "../../lib/controllerStore";

export interface EcommercePaneProps {
  api: WorkApi;
  headerSlot?: HTMLElement | null;
  initialTemplates?: DesignTemplate[];
  initialProduct?: Asset | null;
  initialSelectedIds?: string[];
  initialStyles?: Style[];
  initialJob?: DesignJob | null;
  onOpenMaterial: (folderRel: string) => void;
  remakeNotice?: string | null;
}

export function DesignEcommercePane({
  api,
  headerSlot,
  initialTemplates,
  initialProduct,
  initialSelectedIds,
  initialStyles,
  initialJob = null,
  onOpenMaterial,
  remakeNotice,
}: EcommercePaneProps) {
  const form = useMadeFor(
    [api],
    () => new EcommerceForm(api, { product: initialProduct, selectedIds: initialSelectedIds }),
  );
  const s = useController(form);
  useEffect(() => () => form.dispose(), [form]);
  const job = usePaneJob(api, initialJob);
  const product = usePaneProduct(api, form, s.product, {
    picked: (a) => form.applyProduct(a),
    sized: (id, size) => form.productSized(id, size),
  });
  const lib = useDesignTemplateLibrary(api, "ec", initialTemplates);
  const templates = lib.templates;
  const [pickerOpen, setPickerOpen] = useState(false);
  const scroll = usePaneScroll();

  useEffect(() => {
    if (templates.length) form.syncFestival(templates);
  }, [templates, form]);

  const total = form.totalImages(templates);
  const blocked = form.blockReason();
  const festivalVisible = designFestivalVisible(templates, s.templateIds);
  const start = () =>
    void job.driver.start({
      blocked,
      create:
        api.designJobCreate && api.designJobGet
          ? () => api.designJobCreate!(form.request()) as Promise<DesignJob>
          : null,
      missingText: "这个环境没有接上批量引擎。",
    });

  const headerView = (
    <PaneCrumbHeader slot={headerSlot} title="设计 › 电商图" hint="先选商品图，再勾模块；留空是合法的" />
  );

  if (job.d.job) {
    return (
      <>
        {headerView}
        <PaneResult api={api} job={job} templates={templates} onOpenMaterial={onOpenMaterial} />
      </>
    );
  }

  const errorRule = (t: DesignTemplate) => lib.invalidReasons[t.id] ?? null;
  const p = s.product;
  return (
    <PaneFrame testId="design-ec" product={product}>
      {headerView}
      <PaneForm scroll={scroll}>
        <EcProductSection
          api={api}
          product={p}
          imp={product.imp}
          im={product.i}
          remakeNotice={remakeNotice}
          onOpenLibrary={product.openLibrary}
        />

        <EcVariablesSection form={form} s={s} festivalVisible={festivalVisible} />

        <PaneStyle api={api} form={form} chosenId={s.styleId} initialStyles={initialStyles} />

        <div className="wk-field">
          <div className="wk-section-head">
            <b>模块</b>
            <span className="wk-hint">最多 8 个 · 单次最多 24 张</span>
            <span style={{ marginLeft: "auto" }} data-testid="ec-module-count">
              已选 {s.templateIds.length}/{MODULE_LIMIT}
            </span>
          </div>
          <LibraryTemplateRow
            lib={lib}
            emptyText="模板库是空的。先设置素材目录，内置模板会在启动时写进去。"
            selectedIds={s.templateIds}
            blockRule={(t) => designSelectBlockReason(s.templateIds, t, templates)}
            onPick={(t) => form.toggleTemplate(t, templates)}
            onOpenPicker={() => setPickerOpen(true)}
          />
        </div>
      </PaneForm>
      <PaneActionBar
        job={job}
        scroll={scroll}
        info={
          <span>
            <span data-testid="design-summary">{designSummary(s.templateIds.length, total)}</span>
            {total > BULK_HINT_OVER && (
              <span className="wk-hint" title="超过 24 张时引擎会排队">
                {" "}
                超过 12 张，会比较久
              </span>
            )}
          </span>
        }
        blocked={blocked}
        liveTooltip
        onStart={start}
      >
        <Button
          shape="field"
          disabled={!s.templateIds.length || s.preview.compiling}
          onClick={() => void form.openExport(templates)}
        >
          预览提示词
        </Button>
        <ClearFormButton filled={form.filled()} onClear={() => form.clearAll()} />
      </PaneActionBar>
      <TemplatePickerDialog
        open={pickerOpen}
        templates={templates}
        selectedIds={s.templateIds}
        limit={MODULE_LIMIT}
        blockRule={(t, working) => designSelectBlockReason(working, t, templates)}
        errorRule={errorRule}
        onCancel={() => setPickerOpen(false)}
        onConfirm={(ids) => {
          setPickerOpen(false);
          form.setSelection(ids, templates);
        }}
      />
      {s.preview.open && <PromptPreview preview={s.preview} onClose={() => form.closeExport()} />}
    </PaneFrame>
  );
}
