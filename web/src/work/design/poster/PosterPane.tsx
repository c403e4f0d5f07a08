// 设计 › 海报: one template, its fields with their limits, an optional QR link and hero,
// a live preview composed in the page, and numbered versions exported at 1x or 2x.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { WorkApi } from "../../client";
import { formatBytes } from "../../material/rules";
import { AssetPicker } from "../../viewer/AssetPicker";
import { WorkActionBar, useActionBarInset } from "../../widgets";
import { TemplatePickerDialog, TemplateRow } from "../templates/TemplatePicker";
import { MISSING_FONT_NOTICE, drawPoster, layoutPoster } from "./posterEngine";
import { PosterController, type PosterDeps } from "./posterController";
import {
  DIRECT_LINE_TEXT,
  EMPTY_LIBRARY_HINT,
  cutNotice,
  OVERFLOW_NOTICE,
  PREVIEW_WIDTH,
  effectivePosterLine,
  lineName,
  nextPosterVersion,
  posterCardMeta,
  posterFieldHint,
  posterFolderLine,
  posterPickBlock,
  posterPreviewSize,
  posterSpecialField,
  posterSummary,
  posterTemplateSpec,
  posterTextFields,
  posterVars,
  posterVersionLabel,
  posterVersionMeta,
  type Json,
  type PosterVersion,
} from "./posterRules";
import "./poster.css";
import { Button } from "../../../widgets/Button";

export interface DesignPosterPaneProps {
  api: WorkApi;
  headerSlot?: HTMLElement | null;
  initialTemplates?: Json[];
  onOpenMaterial?: (category: string, folder: string) => void;
  deps?: Omit<PosterDeps, "api">;
}

export function DesignPosterPane({ api, headerSlot, initialTemplates, onOpenMaterial, deps }: DesignPosterPaneProps) {
  const ctl = useMemo(() => new PosterController({ api, ...deps }, initialTemplates ?? []), [api]);
  const s = useSyncExternalStore(ctl.subscribe, ctl.getState);
  const inset = useActionBarInset();
  const scrollRef = useRef<HTMLDivElement>(null);
  const previewRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    void ctl.mount();
    return () => ctl.unmount();
  }, [ctl]);

  const template = ctl.template;
  const textFields = template ? posterTextFields(template) : [];
  const qrField = template ? posterSpecialField(template, "qr") : null;
  const heroField = template ? posterSpecialField(template, "image") : null;
  const line = effectivePosterLine(s.values, s.line, template?.line);
  const summary = posterSummary(template);

  // Lay out and draw on every change; the preview shows the template's own background.
  useEffect(() => {
    const canvas = previewRef.current;
    if (!canvas || !template) return;
    const start = performance.now();
    const layout = layoutPoster(posterTemplateSpec(template), posterVars(s.values, s.qr), ctl.measure);
    const size = posterPreviewSize(template);
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.scale(PREVIEW_WIDTH / layout.canvas.width, PREVIEW_WIDTH / layout.canvas.width);
    drawPoster(ctx, layout, s.heroImage ? { hero: s.heroImage } : {});
    ctl.previewDrawn(Math.round((performance.now() - start) * 10) / 10, layout.overflow);
  }, [template, s.values, s.qr, s.heroImage, s.showResult]);

  const crumb = (
    <div className="dz-crumb">
      <span>设计</span>
      <span>›</span>
      <b>海报</b>
      <span className="wk-hint">背景图 + 精确叠字；改字只重排，不用重出图</span>
    </div>
  );
  const header: ReactNode = headerSlot ? createPortal(crumb, headerSlot) : <div className="wk-header">{crumb}</div>;
  const shown = ctl.shownVersion();

  if (s.showResult && shown) {
    return (
      <div className="wk-pane" data-testid="poster-pane">
        {header}
        <DesignPosterResult
          versions={s.versions}
          current={shown.version}
          thumbUrl={s.resultThumb}
          thumbLoading={s.resultThumbLoading}
          exporting={s.exporting}
          exportNotice={s.exportNotice}
          exportError={s.exportError}
          bgNotice={s.bgNotice}
          onSelect={(v) => ctl.selectVersion(v)}
          onRerender={() => ctl.onRerender()}
          onExport={(scale) => void ctl.onExport(scale)}
          onReveal={() => void ctl.onReveal()}
          onOpenMaterial={(folder) => onOpenMaterial?.("poster", folder)}
          exportDisabledReason={api.posterExport ? null : "这个环境没有接上导出命令"}
          revealDisabledReason={api.posterOpenDir ? null : "这个环境没有接上打开目录命令"}
        />
      </div>
    );
  }

  const startLabel = s.generating
    ? "生成中…"
    : s.versions.length
      ? `重出 ${posterVersionLabel(nextPosterVersion(s.versions))}`
      : "开始生成";
  return (
    <div className="wk-pane" data-testid="poster-pane" data-cjk-font={String(s.fontFound)}>
      {header}
      <div className="wk-scroll" ref={scrollRef} style={{ paddingBottom: inset.paddingBottom }}>
        <div className="dz-form pz-form">
          <section className="pz-section">
            <div className="wk-section-head">
              <b>海报模板</b>
              <span>版式来自模板；换模板 = 换版式</span>
            </div>
            {s.loadError && <div className="wk-banner wk-banner-error">{s.loadError}</div>}
            {s.loading && !s.templates.length ? (
              <div className="wk-hint">正在读取模板…</div>
            ) : (
              <TemplateRow
                templates={s.templates}
                selectedIds={s.templateId ? [s.templateId] : []}
                meta={posterCardMeta}
                onPick={(t) => ctl.chooseTemplate(t.id)}
                onOpenPicker={() => ctl.setPickerOpen(true)}
                emptyHint={EMPTY_LIBRARY_HINT}
              />
            )}
          </section>

          <div className="pz-columns">
            <section className="pz-section pz-fields">
              <div className="wk-section-head">
                <b>文案</b>
                <span>上限来自模板；超出会即时截断并告诉你截掉几个字</span>
              </div>
              {textFields.map((f) => {
                const value = s.values[f.key] ?? "";
                const cut = s.cuts[f.key] ?? 0;
                const hint = posterFieldHint(value, f.maxChars, cut) || "不限字数";
                return (
                  <label key={f.key} className="pz-field" data-field={f.key}>
                    <span className="pz-field-top">
                      <span className="wk-label">{f.label}</span>
                      <span className="pz-hint">{hint}</span>
                    </span>
                    {cut > 0 && <span className="pz-cut">{cutNotice(cut)}</span>}
                    <input
                      className="wk-input"
                      placeholder={f.label}
                      value={value}
                      onChange={(e) => ctl.onFieldChange(f.key, f.maxChars, e.target.value)}
                    />
                  </label>
                );
              })}
              {qrField && (
                <label className="pz-field" data-field={qrField.key}>
                  <span className="pz-field-top">
                    <span className="wk-label">{qrField.label || "二维码"}</span>
                    <span className="pz-hint">填了链接就按「要放二维码」判定（不会真生成码，P0 画占位）</span>
                  </span>
                  <input
                    className="wk-input"
                    placeholder="https://…（可选）"
                    value={s.qr}
                    onChange={(e) => ctl.setQr(e.target.value)}
                  />
                </label>
              )}
              {heroField && (
                <div className="pz-field" data-field={heroField.key}>
                  <span className="wk-label">{heroField.label || "主视觉"}</span>
                  {s.hero ? (
                    <div className="dz-product" data-testid="poster-hero">
                      <div className="dz-product-pic">
                        {s.heroThumb ? <img src={s.heroThumb} alt={s.hero.name} /> : "🖼"}
                      </div>
                      <div className="wk-grow">
                        <div>{s.hero.name}</div>
                        <div className="wk-hint">{formatBytes(s.hero.bytes)}</div>
                      </div>
                      <Button shape="field" size="small" onClick={() => ctl.setHeroPickerOpen(true)}>
                        更换
                      </Button>
                      <Button
                        shape="field"
                        size="small"
                        aria-label="移除主视觉"
                        title="移除主视觉"
                        onClick={() => ctl.setHero(null)}
                      >
                        ×
                      </Button>
                    </div>
                  ) : (
                    <button className="dz-drop" onClick={() => ctl.setHeroPickerOpen(true)}>
                      从素材「物品」里选一张主视觉
                    </button>
                  )}
                </div>
              )}

              <div className="pz-field">
                <span className="wk-label">产线</span>
                <div className="dz-row">
                  <Button
                    shape="field"
                    size="small"
                    className={line.line === "compose" ? "pz-on" : undefined}
                    aria-pressed={line.line === "compose"}
                    onClick={() => ctl.setLine("compose")}
                  >
                    合成
                  </Button>
                  <span
                    onMouseEnter={() => ctl.showDirectNotice(true, DIRECT_LINE_TEXT)}
                    onMouseLeave={() => ctl.showDirectNotice(false, "")}
                    onClick={() => ctl.showDirectNotice(true, DIRECT_LINE_TEXT)}
                  >
                    <Button shape="field" size="small" disabled aria-pressed={line.line === "direct"}>
                      直出
                    </Button>
                  </span>
                  <span className="wk-hint">{s.line ? "手动指定" : "按文案自动判"}</span>
                </div>
                <div className="wk-hint" data-testid="poster-line-reason">
                  {line.reason}
                </div>
              </div>
            </section>

            <section className="pz-section pz-preview">
              <div className="wk-section-head">
                <b>实时预览</b>
                <span>改字即时重排</span>
              </div>
              {template ? (
                <canvas
                  ref={previewRef}
                  className="pz-canvas"
                  data-testid="poster-preview"
                  width={PREVIEW_WIDTH}
                  height={posterPreviewSize(template).height}
                />
              ) : (
                <div className="pz-canvas pz-canvas-empty">选一个海报模板，这里就按版式实时排字</div>
              )}
              <div className="wk-hint" data-testid="poster-preview-meta">
                {summary} · 渲染 {s.previewMs === null ? "—" : s.previewMs.toFixed(1)} ms
              </div>
              {s.previewOverflow && <div className="pz-warn">{OVERFLOW_NOTICE}</div>}
              {s.fontMissing && (
                <div className="pz-warn" data-testid="poster-font-missing">
                  {MISSING_FONT_NOTICE}
                </div>
              )}
            </section>
          </div>

          {s.bgNotice && <div className="wk-banner wk-banner-notice">{s.bgNotice}</div>}
          {s.genError && (
            <div className="wk-banner wk-banner-error" data-testid="poster-error">
              {s.genError}
            </div>
          )}
          <div className="wk-hint">{textFields.length} 个文字字段 · 二维码 / 主视觉单独填</div>
        </div>
      </div>
      <WorkActionBar
        info={`${summary} · ${lineName(line.line)}`}
        scrollRef={scrollRef}
        onFooterHeightChange={inset.onFooterHeightChange}
        footer={s.notice ? <span data-testid="poster-notice">{s.notice}</span> : null}
      >
        <Button shape="field" onClick={() => ctl.clearAll()}>
          清空
        </Button>
        {s.versions.length > 0 && (
          <Button shape="field" onClick={() => ctl.backToResult()}>
            返回结果
          </Button>
        )}
        <Button
          kind="primary"
          shape="field"
          disabled={s.generating}
          onClick={() => void ctl.onGenerate()}
          data-testid="poster-start"
        >
          {startLabel}
        </Button>
      </WorkActionBar>
      <TemplatePickerDialog
        open={s.pickerOpen}
        templates={s.templates}
        selectedIds={s.templateId ? [s.templateId] : []}
        limit={1}
        meta={posterCardMeta}
        blockRule={posterPickBlock}
        title="选择海报模板"
        onCancel={() => ctl.setPickerOpen(false)}
        onConfirm={(ids) => ctl.chooseTemplate(ids[0] ?? null)}
      />
      {s.heroPickerOpen && (
        <AssetPicker
          api={api}
          category="prop"
          categoryLabel="物品"
          selectedId={s.hero?.id}
          onPick={(a) => ctl.setHero(a)}
          onClose={() => ctl.setHeroPickerOpen(false)}
        />
      )}
    </div>
  );
}

export interface DesignPosterResultProps {
  versions: PosterVersion[];
  current: number;
  thumbUrl: string | null;
  thumbLoading: boolean;
  exporting: 1 | 2 | null;
  exportNotice: string;
  exportError: string;
  bgNotice: string;
  onSelect: (version: number) => void;
  onRerender: () => void;
  onExport: (scale: 1 | 2) => void;
  onReveal: () => void;
  onOpenMaterial: (folder: string) => void;
  exportDisabledReason: string | null;
  revealDisabledReason: string | null;
}

export function DesignPosterResult(p: DesignPosterResultProps) {
  const [menu, setMenu] = useState(false);
  const shown = p.versions.find((v) => v.version === p.current) ?? p.versions[p.versions.length - 1];
  const inset = useActionBarInset();
  if (!shown) return null;
  const label = posterVersionLabel(shown.version);
  const folderLine = posterFolderLine(shown.folderRel);
  const footer = p.exportError ? (
    <span className="pz-error" data-testid="poster-export-error">
      {p.exportError}
    </span>
  ) : p.exportNotice ? (
    <span data-testid="poster-export-notice">{p.exportNotice}</span>
  ) : p.bgNotice ? (
    <span>{p.bgNotice}</span>
  ) : null;
  return (
    <>
      <div className="wk-scroll" style={{ paddingBottom: inset.paddingBottom }} data-testid="poster-result">
        <div className="pz-versions">
          <span className="wk-label">版本</span>
          {p.versions.map((v) => (
            <Button
              key={v.version}
              shape="field"
              size="small"
              className={v.version === shown.version ? "pz-on" : undefined}
              aria-pressed={v.version === shown.version}
              onClick={() => p.onSelect(v.version)}
            >
              {posterVersionLabel(v.version)}
            </Button>
          ))}
          <span className="wk-hint" data-testid="poster-version-meta">
            {posterVersionMeta(shown)}
          </span>
        </div>
        <div className="pz-result-pic">
          {p.thumbUrl ? (
            <img src={p.thumbUrl} alt={`海报 ${label}`} />
          ) : (
            <div className="pz-result-placeholder">
              {p.thumbLoading ? "正在读这一版的 PNG…" : "这一版的 PNG 读不出来（文件可能被移动）"}
            </div>
          )}
        </div>
      </div>
      <WorkActionBar
        info={
          <button
            className="pz-link"
            title={`${folderLine}（点进素材库）`}
            onClick={() => p.onOpenMaterial(shown.folderRel)}
          >
            {folderLine}
          </button>
        }
        footer={footer}
        onFooterHeightChange={inset.onFooterHeightChange}
      >
        <Button shape="field" onClick={p.onRerender}>
          改字重出
        </Button>
        <span className="pz-export">
          <Button
            shape="field"
            disabled={p.exporting !== null || Boolean(p.exportDisabledReason)}
            title={p.exportDisabledReason ?? "导出 PNG（1x / 2x）"}
            onClick={() => setMenu((m) => !m)}
          >
            {p.exporting !== null ? (
              <>
                <span className="pz-spin" /> 导出中…
              </>
            ) : (
              "导出 PNG"
            )}
          </Button>
          {menu && (
            <span className="pz-menu" role="menu">
              {([1, 2] as const).map((scale) => (
                <button
                  key={scale}
                  role="menuitem"
                  onClick={() => {
                    setMenu(false);
                    p.onExport(scale);
                  }}
                >
                  导出 PNG {scale}x
                </button>
              ))}
            </span>
          )}
        </span>
        <Button
          shape="field"
          disabled={Boolean(p.revealDisabledReason)}
          title={p.revealDisabledReason ?? "在文件管理器中显示"}
          onClick={p.onReveal}
        >
          在文件管理器中显示
        </Button>
      </WorkActionBar>
    </>
  );
}
