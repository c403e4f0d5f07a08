// 设计 › 自由生图: the user's own prompt, 1 to 8 images, an aspect, a model, where the set
// goes, and an optional reference picture; followed and kept like the template jobs.
import { useEffect, useRef, useState } from "react";
import type { WorkApi } from "../client";
import { AssetPicker } from "../viewer/AssetPicker";
import { useActionBarInset, WorkActionBar } from "../widgets";
import { FREE_TEMPLATE, FreeForm, freeSummary, freeTargetLabel, type ImageModelOption } from "./free";
import { FreeChoices, FreePromptField, FreeReferenceSection, FreeTargetSection } from "./FreeFields";
import { DesignJobDriver, startButton, useController } from "./jobDriver";
import { ClearFormButton, DriverResultView, PaneCrumbHeader, StartButton } from "./paneParts";
import { type DesignJob } from "./rules";
import "./core.css";
import { useMadeFor } from "../../lib/useMadeFor";

export interface FreePaneProps {
  api: WorkApi;
  headerSlot?: HTMLElement | null;
  onOpenMaterial: (category: string, folderRel: string) => void;
  initialModels?: ImageModelOption[];
  initialPrompt?: string;
  initialCount?: number;
  initialAspect?: string;
  initialCategory?: string;
  initialFolder?: string;
  initialJob?: DesignJob | null;
}

export function DesignFreePane({
  api,
  headerSlot,
  onOpenMaterial,
  initialModels,
  initialPrompt,
  initialCount,
  initialAspect,
  initialCategory,
  initialFolder,
  initialJob = null,
}: FreePaneProps) {
  const form = useMadeFor(
    [api],
    () =>
      new FreeForm(api, {
        models: initialModels,
        prompt: initialPrompt,
        count: initialCount,
        aspect: initialAspect,
        category: initialCategory,
        folder: initialFolder,
      }),
  );
  const driver = useMadeFor([api], () => new DesignJobDriver(api, initialJob));
  useEffect(() => {
    void form.loadModels();
    return () => {
      form.dispose();
      driver.dispose();
    };
  }, [form, driver]);
  const s = useController(form);
  const d = useController(driver);
  const [pickerOpen, setPickerOpen] = useState(false);
  const scrollRef = useRef<HTMLDivElement>(null);
  const inset = useActionBarInset();

  const blocked = form.blockReason();
  const button = startButton(d, blocked, false);
  const start = () =>
    void driver.start({
      blocked,
      create: api.designFreeCreate ? () => api.designFreeCreate!(form.request()) : null,
      missingText: "这个环境没有接上批量引擎。",
    });

  const headerView = (
    <PaneCrumbHeader
      slot={headerSlot}
      title="设计 › 自由生图"
      hint="自己写提示词，一次出多张；结果和电商图走同一套落库"
    />
  );

  if (d.job) {
    return (
      <>
        {headerView}
        <DriverResultView
          api={api}
          driver={driver}
          state={d}
          job={d.job}
          templates={[FREE_TEMPLATE]}
          jobError={d.job.error ?? null}
          onOpenMaterial={(folderRel) => onOpenMaterial(s.category, folderRel)}
        />
      </>
    );
  }

  const targetLabel = freeTargetLabel(s.category);
  return (
    <div className="wk-pane" data-testid="design-free">
      {headerView}
      <div className="wk-scroll dz-scroll" ref={scrollRef} style={{ paddingBottom: inset.paddingBottom }}>
        <div className="dz-form">
          <FreePromptField form={form} s={s} />
          <FreeChoices form={form} s={s} />
          <FreeTargetSection form={form} s={s} />
          <FreeReferenceSection
            api={api}
            form={form}
            s={s}
            targetLabel={targetLabel}
            onOpenPicker={() => setPickerOpen(true)}
          />
        </div>
      </div>
      <WorkActionBar
        scrollRef={scrollRef}
        onFooterHeightChange={inset.onFooterHeightChange}
        info={<span data-testid="design-summary">{freeSummary(s.count)}</span>}
        footer={d.actionError ? <span className="wk-error-text">{d.actionError}</span> : null}
      >
        <ClearFormButton filled={form.canClear()} onClear={() => form.clearAll()} />
        <StartButton button={button} onStart={start} />
      </WorkActionBar>
      {pickerOpen && (
        <AssetPicker
          api={api}
          category={s.category}
          categoryLabel={targetLabel}
          selectedId={s.reference?.id ?? null}
          onPick={(a) => {
            setPickerOpen(false);
            form.setReference(a);
          }}
          onClose={() => setPickerOpen(false)}
        />
      )}
    </div>
  );
}
