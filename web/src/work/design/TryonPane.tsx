// 设计 › 模特试穿: picture 1 a person (a character with a portrait, or any 人物 picture),
// picture 2 the product; ticked try-on templates; the results show below the form.
import { useEffect, useMemo, useState } from "react";
import { createPortal } from "react-dom";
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
import { DropOverlay, ProductCard, ProductPicker } from "./ProductCard";
import { DesignResultView } from "./ResultView";
import {
  designElapsedSeconds,
  designJobLevelErrorText,
  designJobLive,
  designJobProgressLine,
  designShownNow,
  type DesignJob,
  type DesignTemplate,
} from "./rules";
import { DesignCrumbs } from "./SetBrowsePane";
import { TemplatePickerDialog, TemplateRow, useDesignTemplateLibrary } from "./templates/TemplatePicker";
import { TryonFormController } from "./tryonPane";
import {
  assetMeta,
  characterStatusWord,
  KEEP_HINT,
  PERSON_SOURCES,
  TRYON_IMAGE_LIMIT,
  tryonPersonLine,
  tryonRoleBlockedReason,
  tryonSummary,
  tryonTotalImages,
  type Character,
  type PersonSource,
} from "./tryonRules";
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
  const form = useMemo(
    () =>
      new TryonFormController(api, {
        initialSource,
        initialCharacterId,
        initialPerson,
        initialProduct,
        initialSelectedIds,
        initialCharacters,
      }),
    [],
  );
  const f = useController(form);
  useLibrarySize(api, f.product, (id, size) => form.productSized(id, size));
  const driver = useMemo(() => new DesignJobDriver(api, initialJob ?? null), [api]);
  const d = useController(driver);
  const imp = useMemo(
    () =>
      new ProductImport(api, (a) => form.setProduct(a), {
        requireCommands: true,
        noDialogText: "这个环境打不开文件选择框；请把图片直接拖进来，或从素材库里挑。",
      }),
    [api],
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
  }, []);
  useEffect(() => form.wantThumb(f.person), [f.person?.id]);
  useEffect(() => form.wantThumb(f.product), [f.product?.id]);
  const lib = useDesignTemplateLibrary(api, "tryon", initialTemplates, onlyTryon);
  const usable = lib.templates.filter((t) => !lib.invalidReasons[t.id]);
  useEffect(() => {
    if (!lib.loading) form.templatesLoaded(lib.templates, usable);
  }, [lib.loading, usable.map((t) => t.id).join("|")]);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [personPicker, setPersonPicker] = useState(false);
  const [productPicker, setProductPicker] = useState(false);

  const crumbs = (
    <DesignCrumbs parts={["设计", "模特试穿"]} hint="图1 人物 + 图2 商品一起送进两图编辑；勾一条模板就能出图" />
  );
  const header = headerSlot ? createPortal(crumbs, headerSlot) : <div className="wk-header">{crumbs}</div>;
  const character = form.character();
  const blocked = form.blockReason();
  const btn = startButton(d, blocked, true);
  const images = tryonTotalImages(f.selectedIds, lib.templates);
  const live = designJobLive(d.job);

  return (
    <div className="wk-pane" data-testid="design-tryon-pane" {...pageDragHandlers(imp)}>
      {header}
      <div className={`wk-scroll${d.job ? " ds-form-above" : ""}`} style={{ paddingBottom: d.job ? 16 : 110 }}>
        <div className="dz-form">
          <section className="wk-field">
            <div className="wk-section-head">
              <b>人物</b>
              <span data-testid="tryon-person-line">{tryonPersonLine(f.source, character?.name, f.person?.name)}</span>
              <span className="wk-hint">二选一</span>
            </div>
            <div className="ds-tabs" role="tablist" aria-label="人物来源">
              {PERSON_SOURCES.map((p) => (
                <button
                  key={p.key}
                  role="tab"
                  className="dz-pill"
                  aria-selected={f.source === p.key}
                  aria-pressed={f.source === p.key}
                  onClick={() => form.setSource(p.key)}
                >
                  {p.label}
                </button>
              ))}
            </div>
            {f.source === "character" ? (
              f.charactersLoading ? (
                <div className="wk-hint">正在读角色…</div>
              ) : f.charactersError ? (
                <div className="wk-error-text">{f.charactersError}</div>
              ) : f.characters.length === 0 ? (
                <div className="wk-hint">还没有角色。去 素材 › 角色 建一个，或者切到「从素材选」直接用一张人像。</div>
              ) : (
                <div className="ds-people" role="listbox" aria-label="选择一个角色">
                  {f.characters.map((c) => {
                    const reason = tryonRoleBlockedReason(c);
                    const word = characterStatusWord(c.status);
                    const src = c.portrait?.id ? f.thumbs[c.portrait.id] : null;
                    return (
                      <button
                        key={c.id}
                        role="option"
                        aria-selected={f.characterId === c.id}
                        aria-pressed={f.characterId === c.id}
                        className={`ds-person${reason ? " blocked" : ""}`}
                        title={reason ?? `${c.name}（${word}）`}
                        onClick={() => form.pickCharacter(c)}
                        data-testid="tryon-character"
                      >
                        <span className="ds-person-pic">
                          {src ? <img src={src} alt="" /> : <span aria-hidden>👤</span>}
                        </span>
                        <span>{c.name}</span>
                        <span className="ds-person-status">{word}</span>
                      </button>
                    );
                  })}
                </div>
              )
            ) : f.person ? (
              <div className="dz-product" data-testid="tryon-person-card">
                <div className="dz-product-pic">
                  {f.thumbs[f.person.id] ? (
                    <img src={f.thumbs[f.person.id]!} alt={f.person.name} />
                  ) : (
                    <span aria-hidden>👤</span>
                  )}
                </div>
                <div className="ds-product-text">
                  <div className="ds-product-name">{f.person.name}</div>
                  <div className="wk-hint">{assetMeta(f.person)}</div>
                </div>
                <div className="ds-product-actions">
                  <Button shape="field" size="small" onClick={() => setPersonPicker(true)}>
                    更换
                  </Button>
                  <Button shape="field" size="small" onClick={() => form.setPerson(null)}>
                    清空人物图
                  </Button>
                </div>
              </div>
            ) : (
              <div>
                <Button shape="field" onClick={() => setPersonPicker(true)} data-testid="tryon-pick-person">
                  选人物图
                </Button>
              </div>
            )}
            {f.roleNotice && (
              <div className="wk-error-text" role="alert" data-testid="tryon-role-notice">
                {f.roleNotice}
              </div>
            )}
          </section>
          <section className="wk-field">
            <div className="wk-section-head">
              <b>商品图</b>
              <span className="wk-hint">必填 · 从 素材 › 物品 选，或拖入导入</span>
            </div>
            <ProductCard
              api={api}
              product={f.product}
              imp={i}
              onPickLocal={() => void imp.pickLocal()}
              onOpenLibrary={() => setProductPicker(true)}
              dropText="拖入商品图，或选本地图片"
              remakeNotice={remakeNotice}
            />
          </section>
          <StyleSection
            scope="image"
            chosenId={f.styleId}
            onChange={(id) => form.setStyle(id)}
            client={api}
            initialStyles={initialStyles}
          />
          <section className="wk-field">
            <div className="wk-section-head">
              <b>模板</b>
              <span className="wk-hint">单次最多 {TRYON_IMAGE_LIMIT} 张</span>
              <span className="wk-hint">
                已选 {f.selectedIds.length}/{usable.length}
              </span>
            </div>
            {lib.error ? (
              <div className="wk-error-text">{lib.error}</div>
            ) : lib.loading ? (
              <div className="wk-hint">正在读模板库…</div>
            ) : lib.templates.length === 0 ? (
              <div className="wk-hint">没有试穿模板。先设置素材目录，内置模板会在启动时写进去。</div>
            ) : (
              <TemplateRow
                templates={lib.templates}
                selectedIds={f.selectedIds}
                blockRule={(t) => form.selectBlockReason(t)}
                errorRule={(t) => lib.invalidReasons[t.id] ?? null}
                onPick={(t) => form.toggleTemplate(t)}
                onOpenPicker={() => setPickerOpen(true)}
              />
            )}
            <TemplatePickerDialog
              open={pickerOpen}
              templates={lib.templates}
              selectedIds={f.selectedIds}
              limit={TRYON_IMAGE_LIMIT}
              blockRule={(t, working) => form.selectBlockReason(t, working)}
              errorRule={(t) => lib.invalidReasons[t.id] ?? null}
              onCancel={() => setPickerOpen(false)}
              onConfirm={(ids) => {
                setPickerOpen(false);
                form.setSelection(ids);
              }}
            />
            {f.capNotice && (
              <div className="wk-error-text" role="alert">
                {f.capNotice}
              </div>
            )}
            <div className="wk-hint">{KEEP_HINT}</div>
          </section>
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
          <Button
            kind="primary"
            shape="field"
            disabled={btn.disabled}
            title={btn.title}
            onClick={() => void driver.start(form.startPlan())}
            data-testid="design-start"
          >
            {btn.label}
          </Button>
        </WorkActionBar>
      </div>
      {d.job && (
        <div className="ds-results" data-testid="tryon-results">
          <DesignResultView
            job={d.job}
            templates={lib.templates}
            api={api}
            elapsedSec={designElapsedSeconds(d.job, designShownNow(d.job, d.clock))}
            jobError={d.job.error ? designJobLevelErrorText(d.job.error) : null}
            actionError={d.actionError}
            onCancel={() => void driver.cancelJob()}
            onRetry={(id) => void driver.retryItem(id)}
            onBack={() => driver.backToEdit()}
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
