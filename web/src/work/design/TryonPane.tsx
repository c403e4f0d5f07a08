// 设计 › 模特试穿: picture 1 a person (a character with a portrait, or any 人物 picture),
// picture 2 the product; ticked try-on templates; the results show below the form.
import { useEffect, useMemo, useState } from "react";
import type { Asset, WorkApi } from "../client";
import { StyleSection } from "../styles/StyleSection";
import type { Style } from "../styles/rules";
import { AssetPicker } from "../viewer/AssetPicker";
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
import { DriverResultView, PaneHeader, StartButton } from "./paneParts";
import { DropOverlay, ProductPicker, ProductSection } from "./ProductCard";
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
  useLibrarySize(api, f.product, (id, size) => form.productSized(id, size));
  const driver = useMadeFor([api], () => new DesignJobDriver(api, initialJob ?? null));
  const d = useController(driver);
  const imp = useMadeFor(
    [api, form],
    () =>
      new ProductImport(api, (a) => form.setProduct(a), {
        requireCommands: true,
        noDialogText: "这个环境打不开文件选择框；请把图片直接拖进来，或从素材库里挑。",
      }),
  );
  const i = useController(imp);
  useShellDrops(imp);
  useEffect(() => {
    form.mount();
    void form.loadCharacters();
    return () => {
      form.dispose();
      driver.dispose();
      imp.dispose();
    };
  }, [form, driver, imp]);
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
  const [productPicker, setProductPicker] = useState(false);

  const crumbs = (
    <DesignCrumbs parts={["设计", "模特试穿"]} hint="图1 人物 + 图2 商品一起送进两图编辑；勾一条模板就能出图" />
  );
  const blocked = form.blockReason();
  const btn = startButton(d, blocked, true);
  const images = tryonTotalImages(f.selectedIds, lib.templates);
  const live = designJobLive(d.job);

  return (
    <div className="wk-pane" data-testid="design-tryon-pane" {...pageDragHandlers(imp)}>
      <PaneHeader slot={headerSlot}>{crumbs}</PaneHeader>
      <div className={`wk-scroll${d.job ? " ds-form-above" : ""}`} style={{ paddingBottom: d.job ? 16 : 110 }}>
        <div className="dz-form">
          <TryonPersonSection form={form} f={f} onOpenPicker={() => setPersonPicker(true)} />
          <ProductSection
            hint="必填 · 从 素材 › 物品 选，或拖入导入"
            api={api}
            product={f.product}
            imp={i}
            onPickLocal={() => void imp.pickLocal()}
            onOpenLibrary={() => setProductPicker(true)}
            dropText="拖入商品图，或选本地图片"
            remakeNotice={remakeNotice}
          />
          <StyleSection
            scope="image"
            chosenId={f.styleId}
            onChange={(id) => form.setStyle(id)}
            client={api}
            initialStyles={initialStyles}
          />
          <TryonTemplateSection form={form} f={f} lib={lib} usableCount={usable.length} />
        </div>
        {!d.job && <div className="ds-below wk-hint">结果会出现在这里：先选人物和商品，再勾模板。</div>}
      </div>
      {/* With a job the bar sits between the form and the results, which bring their own keep bar. */}
      <div className={d.job ? "ds-bar-static" : undefined}>
        <WorkActionBar
          info={
            <span data-testid="tryon-summary">
              {d.job ? designJobProgressLine(d.job) : tryonSummary(f.selectedIds.length, images)}
            </span>
          }
          footer={d.actionError ? <span className="wk-error-text">{d.actionError}</span> : undefined}
        >
          {blocked && <span className="wk-hint ds-blocked">{blocked}</span>}
          {live && (
            <Button shape="field" onClick={() => void driver.cancelJob()}>
              取消
            </Button>
          )}
          <StartButton button={btn} onStart={() => void driver.start(form.startPlan())} testId="design-start" />
        </WorkActionBar>
      </div>
      {d.job && (
        <div className="ds-results" data-testid="tryon-results">
          <DriverResultView
            api={api}
            driver={driver}
            state={d}
            job={d.job}
            templates={lib.templates}
            jobError={d.job.error ? designJobLevelErrorText(d.job.error) : null}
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
      {productPicker && (
        <ProductPicker
          api={api}
          imp={imp}
          selectedId={f.product?.id}
          onPick={(a) => form.setProduct(a)}
          onClose={() => setProductPicker(false)}
        />
      )}
      <DropOverlay state={i} />
    </div>
  );
}
