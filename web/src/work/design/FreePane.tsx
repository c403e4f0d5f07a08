// 设计 › 自由生图: the user's own prompt, 1 to 8 images, an aspect, a model, where the set
// goes, and an optional reference picture; followed and kept like the template jobs.
import { useEffect, useState } from "react";
import type { WorkApi } from "../client";
import { AssetPicker } from "../material/AssetPicker";
import { FREE_TEMPLATE, FreeForm, freeSummary, freeTargetLabel, type ImageModelOption } from "./free";
import { FreeChoices, FreePromptField, FreeReferenceSection, FreeTargetSection } from "./FreeFields";
import { ClearFormButton, PaneCrumbHeader } from "./paneParts";
import { PaneActionBar, PaneForm, PaneFrame, PaneResult, usePaneJob, usePaneScroll } from "./paneFrame";
import { type DesignJob } from "./rules";
import "./core.css";
import { useMadeFor } from "../../lib/useMadeFor";
import { useController } from "../../lib/controllerStore";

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
  const s = useController(form);
  useEffect(() => {
    void form.loadModels();
    return () => form.dispose();
  }, [form]);
  const job = usePaneJob(api, initialJob);
  const [pickerOpen, setPickerOpen] = useState(false);
  const scroll = usePaneScroll();

  const blocked = form.blockReason();
  const start = () =>
    void job.driver.start({
      blocked,
      create: api.designFreeCreate ? () => api.designFreeCreate!(form.request()) as Promise<DesignJob> : null,
      missingText: "这个环境没有接上批量引擎。",
    });

  const headerView = (
    <PaneCrumbHeader
      slot={headerSlot}
      title="设计 › 自由生图"
      hint="自己写提示词，一次出多张；结果和电商图走同一套落库"
    />
  );

  if (job.d.job) {
    return (
      <>
        {headerView}
        <PaneResult
          api={api}
          job={job}
          templates={[FREE_TEMPLATE]}
          onOpenMaterial={(folderRel) => onOpenMaterial(s.category, folderRel)}
        />
      </>
    );
  }

  const targetLabel = freeTargetLabel(s.category);
  return (
    <PaneFrame testId="design-free">
      {headerView}
      <PaneForm scroll={scroll}>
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
      </PaneForm>
      <PaneActionBar
        job={job}
        scroll={scroll}
        info={<span data-testid="design-summary">{freeSummary(s.count)}</span>}
        blocked={blocked}
        liveTooltip={false}
        onStart={start}
      >
        <ClearFormButton filled={form.canClear()} onClear={() => form.clearAll()} />
      </PaneActionBar>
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
    </PaneFrame>
  );
}
