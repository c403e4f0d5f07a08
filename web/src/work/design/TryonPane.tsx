// 设计 › 模特试穿: picture 1 a person (a character with a portrait, or any 人物 picture),
// picture 2 the product; ticked try-on templates; the results show below the form.
import { useEffect, useMemo, useState } from "react";
import type { Asset, WorkApi } from "../client";
import type { Style } from "../styles/rules";
import { AssetPicker } from "../material/AssetPicker";
import { PaneHeader, PaneStyle } from "./paneParts";
import { PaneActionBar, PaneForm, PaneFrame, PaneResult, ProductField, usePaneJob, usePaneProduct } from "./paneFrame";
import {
  designJobLevelErrorText,
  designJobLive,
  designJobProgressLine,
  type DesignJob,
  type DesignTemplate,
} from "./rules";
import { DesignCrumbs } from "./SetBrowsePane";
import { useDesignTemplateLibrary } from "./templates/TemplatePicker";
import { useMadeFor } from "../../lib/useMadeFor";
import { useController } from "../../lib/controllerStore";
import { TryonFormController } from "./tryonPane";
import { TryonPersonSection } from "./TryonPersonSection";
import { TryonTemplateSection } from "./TryonTemplateSection";
import { tryonSummary, tryonTotalImages, type Character, type PersonSource } from "./tryonRules";
import "./sets.css";
import { Button } from "../../widgets/Button";

const onlyTryon = (list: DesignTemplate[]) => list.filter((t) => t.category === "tryon");

export function DesignTryonPane({
  api,
  headerSlot,
  onOpenMaterial,
  initialTemplates,
  initialCharacters,
  initialSource = "character",
  initialCharacterId,
  initialPerson,
  initialProduct,
  initialSelectedIds,
  initialJob,
  initialStyles,
  remakeNotice,
}: {
  api: WorkApi;
  headerSlot?: HTMLElement | null;
  onOpenMaterial?: (category: string, folder: string) => void;
  initialTemplates?: DesignTemplate[];
  initialCharacters?: Character[];
  initialSource?: PersonSource;
  initialCharacterId?: string | null;
  initialPerson?: Asset | null;
  initialProduct?: Asset | null;
  initialSelectedIds?: string[];
  initialJob?: DesignJob | null;
  initialStyles?: Style[];
  remakeNotice?: string | null;
}) {
  // One form, job driver and import per client; each is mounted and ended with the client.
  const form = useMadeFor(
    [api],
    () =>
      new TryonFormController(api, {
        initialSource,
        initialCharacterId,
        initialPerson,
        initialProduct,
        initialSelectedIds,
        initialCharacters,
      }),
  );
  const f = useController(form);
  const job = usePaneJob(api, initialJob ?? null);
  const product = usePaneProduct(api, form, f.product, {
    picked: (a) => form.setProduct(a),
    sized: (id, size) => form.productSized(id, size),
    options: {
      requireCommands: true,
      noDialogText: "这个环境打不开文件选择框；请把图片直接拖进来，或从素材库里挑。",
    },
  });
  useEffect(() => {
    form.mount();
    void form.loadCharacters();
    return () => form.dispose();
  }, [form]);
  // Asked once per picture; a picture whose path arrives later is asked then.
  useEffect(() => form.wantThumb(f.person), [form, f.person]);
  useEffect(() => form.wantThumb(f.product), [form, f.product]);
  const lib = useDesignTemplateLibrary(api, "tryon", initialTemplates, onlyTryon);
  const usable = useMemo(
    () => lib.templates.filter((t) => !lib.invalidReasons[t.id]),
    [lib.templates, lib.invalidReasons],
  );
  useEffect(() => {
    if (!lib.loading) form.templatesLoaded(lib.templates, usable);
  }, [form, lib.loading, lib.templates, usable]);
  const [personPicker, setPersonPicker] = useState(false);

  const crumbs = (
    <DesignCrumbs parts={["设计", "模特试穿"]} hint="图1 人物 + 图2 商品一起送进两图编辑；勾一条模板就能出图" />
  );
  const blocked = form.blockReason();
  const images = tryonTotalImages(f.selectedIds, lib.templates);
  const d = job.d;
  const live = designJobLive(d.job);

  return (
    <PaneFrame testId="design-tryon-pane" product={product}>
      <PaneHeader slot={headerSlot}>{crumbs}</PaneHeader>
      <PaneForm
        className={d.job ? "ds-form-above" : undefined}
        paddingBottom={d.job ? 16 : 110}
        below={!d.job && <div className="ds-below wk-hint">结果会出现在这里：先选人物和商品，再勾模板。</div>}
      >
        <TryonPersonSection form={form} f={f} onOpenPicker={() => setPersonPicker(true)} />
        <ProductField
          product={product}
          hint="必填 · 从 素材 › 物品 选，或拖入导入"
          dropText="拖入商品图，或选本地图片"
          remakeNotice={remakeNotice}
        />
        <PaneStyle api={api} form={form} chosenId={f.styleId} initialStyles={initialStyles} />
        <TryonTemplateSection form={form} f={f} lib={lib} usableCount={usable.length} />
      </PaneForm>
      {/* With a job the bar sits between the form and the results, which bring their own keep bar. */}
      <div className={d.job ? "ds-bar-static" : undefined}>
        <PaneActionBar
          job={job}
          info={
            <span data-testid="tryon-summary">
              {d.job ? designJobProgressLine(d.job) : tryonSummary(f.selectedIds.length, images)}
            </span>
          }
          blocked={blocked}
          showBlocked
          liveTooltip
          onStart={() => void job.driver.start(form.startPlan())}
          startTestId="design-start"
        >
          {live && (
            <Button shape="field" onClick={() => void job.driver.cancelJob()}>
              取消
            </Button>
          )}
        </PaneActionBar>
      </div>
      {d.job && (
        <div className="ds-results" data-testid="tryon-results">
          <PaneResult
            api={api}
            job={job}
            templates={lib.templates}
            jobError={designJobLevelErrorText}
            onOpenMaterial={(folder) => onOpenMaterial?.("prop", folder)}
          />
        </div>
      )}
      {personPicker && (
        <AssetPicker
          api={api}
          category="character"
          categoryLabel="人物"
          selectedId={f.person?.id}
          onPick={(a) => {
            setPersonPicker(false);
            form.setPerson(a);
          }}
          onClose={() => setPersonPicker(false)}
        />
      )}
    </PaneFrame>
  );
}
