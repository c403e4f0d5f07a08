// 设计 › 电商图: one product picture, optional variables, a style and up to eight modules,
// the compiled prompts on request, and one design job of up to 24 images.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { Asset, WorkApi } from "../client";
import { formatBytes } from "../material/rules";
import { StyleSection } from "../styles/StyleSection";
import type { Style } from "../styles/rules";
import { useActionBarInset, WorkActionBar, WorkDialog } from "../widgets";
import { BULK_HINT_OVER, EcommerceForm } from "./ecommerce";
import {
  DesignJobDriver,
  pageDragHandlers,
  ProductImport,
  startButton,
  useController,
  useLibrarySize,
  useShellDrops,
} from "./jobDriver";
import { DropOverlay, ProductPicker, useAssetThumb } from "./ProductCard";
import { DesignResultView } from "./ResultView";
import {
  designElapsedSeconds,
  designFestivalVisible,
  designSelectBlockReason,
  designShownNow,
  designSummary,
  FESTIVALS,
  MODULE_LIMIT,
  PRODUCT_NAME_LIMIT,
  SCENES,
  SELLING_POINT_LIMIT,
  type DesignJob,
  type DesignTemplate,
} from "./rules";
import { TemplatePickerDialog, TemplateRow, useDesignTemplateLibrary } from "./templates/TemplatePicker";
import "./core.css";
import { Button } from "../../widgets/Button";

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
  const form = useMemo(
    () => new EcommerceForm(api, { product: initialProduct, selectedIds: initialSelectedIds }),
    [api],
  );
  const driver = useMemo(() => new DesignJobDriver(api, initialJob), [api]);
  const imp = useMemo(() => new ProductImport(api, (a) => form.applyProduct(a)), [api, form]);
  useEffect(
    () => () => {
      form.dispose();
      driver.dispose();
      imp.dispose();
    },
    [form, driver, imp],
  );
  const s = useController(form);
  const d = useController(driver);
  const im = useController(imp);
  useShellDrops(imp);
  const lib = useDesignTemplateLibrary(api, "ec", initialTemplates);
  const templates = lib.templates;
  const [pickerOpen, setPickerOpen] = useState(false);
  const [libraryOpen, setLibraryOpen] = useState(false);
  const inset = useActionBarInset();
  const scrollRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (templates.length) form.syncFestival(templates);
  }, [templates, form]);
  const productThumb = useAssetThumb(api, s.product);
  useLibrarySize(api, s.product, (id, size) => form.productSized(id, size));

  const total = form.totalImages(templates);
  const blocked = form.blockReason();
  const festivalVisible = designFestivalVisible(templates, s.templateIds);
  const button = startButton(d, blocked, true);
  const start = () =>
    void driver.start({
      blocked,
      create: api.designJobCreate && api.designJobGet ? () => api.designJobCreate!(form.request()) : null,
      missingText: "这个环境没有接上批量引擎。",
    });

  const header: ReactNode = (
    <div className="dz-crumb" aria-label="设计 › 电商图">
      <span>设计 › 电商图</span>
      <span className="wk-hint">先选商品图，再勾模块；留空是合法的</span>
    </div>
  );
  const headerView = headerSlot ? createPortal(header, headerSlot) : <div className="wk-header">{header}</div>;

  if (d.job) {
    return (
      <>
        {headerView}
        <DesignResultView
          job={d.job}
          templates={templates}
          api={api}
          elapsedSec={designElapsedSeconds(d.job, designShownNow(d.job, d.clock))}
          jobError={d.job.error ?? null}
          actionError={d.actionError}
          onCancel={() => void driver.cancelJob()}
          onRetry={(id) => void driver.retryItem(id)}
          onBack={() => driver.backToEdit()}
          onOpenMaterial={onOpenMaterial}
        />
      </>
    );
  }

  const errorRule = (t: DesignTemplate) => lib.invalidReasons[t.id] ?? null;
  const p = s.product;
  return (
    <div className="wk-pane" data-testid="design-ec" {...pageDragHandlers(imp)}>
      {headerView}
      <div className="wk-scroll dz-scroll" ref={scrollRef} style={{ paddingBottom: inset.paddingBottom }}>
        <div className="dz-form">
          <div className="wk-field">
            <div className="wk-section-head">
              <b>商品图</b>
              <span className="wk-hint">导入后进 素材 › 物品</span>
            </div>
            {p ? (
              <div className="dz-product" data-testid="design-product">
                <div className="dz-product-pic">{productThumb ? <img src={productThumb} alt="" /> : "🖼"}</div>
                <div style={{ flex: 1, minWidth: 0 }}>
                  <div className="wk-card-name" style={{ padding: 0 }}>
                    {p.name}
                  </div>
                  <div className="wk-hint">
                    {p.width && p.height ? `${p.width}×${p.height}` : "尺寸未知"} · {formatBytes(p.bytes ?? 0)}
                  </div>
                </div>
                <Button shape="field" size="small" disabled={im.importing} onClick={() => void imp.pickLocal()}>
                  {im.importing ? "正在导入…" : "更换"}
                </Button>
                <Button shape="field" size="small" onClick={() => setLibraryOpen(true)}>
                  从素材里挑
                </Button>
              </div>
            ) : (
              <div className="dz-row">
                <button className="dz-drop" data-testid="design-drop" onClick={() => void imp.pickLocal()}>
                  {im.importing ? (
                    "正在导入…"
                  ) : (
                    <>
                      <span>拖入商品图，或点这里选本地图片</span>
                      <span className="wk-hint">会存进 素材 › 物品</span>
                    </>
                  )}
                </button>
                <Button shape="field" size="small" onClick={() => setLibraryOpen(true)}>
                  从素材「物品」里挑
                </Button>
              </div>
            )}
            {remakeNotice && (
              <div className="wk-error-text" data-testid="remake-notice">
                {remakeNotice}
              </div>
            )}
            {im.notice && (
              <div className="wk-hint" data-testid="import-notice">
                {im.notice}
              </div>
            )}
            {im.error && <div className="wk-error-text">{im.error}</div>}
          </div>

          <div className="wk-field">
            <div className="wk-section-head">
              <b>变量</b>
              <span className="wk-hint">留空是合法的；留空的会被整句去掉</span>
            </div>
            <label className="wk-label">商品名</label>
            <input
              className="wk-input"
              aria-label="商品名"
              maxLength={PRODUCT_NAME_LIMIT}
              placeholder="默认取文件名，去掉扩展名"
              value={s.productName}
              onChange={(e) => form.setProductName(e.target.value)}
            />
            <div className="dz-row" style={{ justifyContent: "space-between" }}>
              <label className="wk-label">卖点（最多 3 条）</label>
              <Button
                shape="field"
                size="small"
                disabled={!p || s.suggesting}
                title={p ? "AI看图提炼卖点，把建议填进卖点" : "先选一张商品图"}
                onClick={() => void form.describe()}
              >
                {s.suggesting ? "正在看图…" : "AI看图提炼卖点"}
              </Button>
            </div>
            {s.points.map((pt, i) => (
              <div key={i} className="dz-point" data-testid="design-point">
                <input
                  className="wk-input"
                  maxLength={PRODUCT_NAME_LIMIT}
                  placeholder={`卖点 ${i + 1}`}
                  aria-label={`卖点 ${i + 1}`}
                  value={pt.text}
                  onChange={(e) => form.updatePoint(i, e.target.value)}
                />
                {pt.guessed && <span className="dz-tag">推测</span>}
                <Button shape="field" size="small" aria-label={`删除卖点 ${i + 1}`} onClick={() => form.removePoint(i)}>
                  ×
                </Button>
              </div>
            ))}
            {s.points.length < SELLING_POINT_LIMIT && (
              <div>
                <Button shape="field" size="small" onClick={() => form.addPoint()}>
                  ＋ 添加卖点
                </Button>
              </div>
            )}
            {s.suggestError && <div className="wk-error-text">{s.suggestError}</div>}
            <label className="wk-label">场景</label>
            <div className="dz-row">
              {SCENES.map((x) => (
                <button key={x} className="dz-pill" aria-pressed={s.scene === x} onClick={() => form.chooseScene(x)}>
                  {x}
                </button>
              ))}
            </div>
            {festivalVisible && (
              <>
                <label className="wk-label">节日（促销模板）</label>
                <div className="dz-row">
                  {FESTIVALS.map((x) => (
                    <button
                      key={x}
                      className="dz-pill"
                      aria-pressed={s.festival === x}
                      onClick={() => form.chooseFestival(x)}
                    >
                      {x}
                    </button>
                  ))}
                </div>
              </>
            )}
          </div>

          <StyleSection
            scope="image"
            chosenId={s.styleId}
            onChange={(id) => form.setStyle(id)}
            client={api}
            initialStyles={initialStyles}
          />

          <div className="wk-field">
            <div className="wk-section-head">
              <b>模块</b>
              <span className="wk-hint">最多 8 个 · 单次最多 24 张</span>
              <span style={{ marginLeft: "auto" }} data-testid="ec-module-count">
                已选 {s.templateIds.length}/{MODULE_LIMIT}
              </span>
            </div>
            {lib.error ? (
              <div className="wk-error-text">{lib.error}</div>
            ) : lib.loading ? (
              <div className="wk-hint">正在读模板库…</div>
            ) : !templates.length ? (
              <div className="wk-hint">模板库是空的。先设置素材目录，内置模板会在启动时写进去。</div>
            ) : (
              <TemplateRow
                templates={templates}
                selectedIds={s.templateIds}
                blockRule={(t) => designSelectBlockReason(s.templateIds, t, templates)}
                errorRule={errorRule}
                onPick={(t) => form.toggleTemplate(t, templates)}
                onOpenPicker={() => setPickerOpen(true)}
              />
            )}
          </div>
        </div>
      </div>
      <WorkActionBar
        scrollRef={scrollRef}
        onFooterHeightChange={inset.onFooterHeightChange}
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
        footer={d.actionError ? <span className="wk-error-text">{d.actionError}</span> : null}
      >
        <Button
          shape="field"
          disabled={!s.templateIds.length || s.preview.compiling}
          onClick={() => void form.openExport(templates)}
        >
          预览提示词
        </Button>
        <Button
          shape="field"
          disabled={!form.filled()}
          title={form.filled() ? "清空这一页填的内容（切页/重开都会恢复，只有这里会丢）" : "还没有填内容"}
          onClick={() => form.clearAll()}
        >
          清空
        </Button>
        <Button kind="primary" shape="field" disabled={button.disabled} title={button.title} onClick={start}>
          {button.label}
        </Button>
      </WorkActionBar>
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
      {libraryOpen && (
        <ProductPicker
          api={api}
          imp={imp}
          selectedId={p?.id ?? null}
          onPick={(a) => form.applyProduct(a)}
          onClose={() => setLibraryOpen(false)}
        />
      )}
      <DropOverlay state={im} />
    </div>
  );
}

function PromptPreview({ preview, onClose }: { preview: EcommerceForm["state"]["preview"]; onClose: () => void }) {
  return (
    <WorkDialog
      onClose={onClose}
      level={56}
      className="wk-dialog"
      style={{ width: "min(760px, calc(100vw - 32px))", height: "min(560px, calc(100vh - 32px))" }}
      label="提示词预览"
      data-testid="prompt-preview"
    >
      <div className="wk-dialog-head">
        <span style={{ flex: 1 }}>提示词预览</span>
        <span className="wk-hint">按当前变量编译；留空的句子已被删掉</span>
        <Button shape="field" size="small" onClick={onClose}>
          关闭
        </Button>
      </div>
      <div className="wk-dialog-body" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        {preview.error && <div className="wk-error-text">{preview.error}</div>}
        {preview.compiling && <div className="wk-hint">正在编译…</div>}
        {!preview.compiling &&
          preview.list.map(({ template, compiled }) => {
            const shots: any[] = Array.isArray(compiled?.shots) ? compiled.shots : [];
            return (
              <div key={template.id} className="wk-field" data-testid="preview-template">
                <b>
                  {template.name} · {shots.length} 张
                </b>
                {shots.map((shot, i) => (
                  <div key={i} className="wk-field">
                    <span className="wk-hint">
                      镜头 {i + 1} · {shot?.size ?? ""}
                    </span>
                    <div className="dz-preview-shot">{String(shot?.prompt ?? "")}</div>
                  </div>
                ))}
              </div>
            );
          })}
      </div>
    </WorkDialog>
  );
}
