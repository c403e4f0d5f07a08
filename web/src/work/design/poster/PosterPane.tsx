// 设计 › 海报: one template, its fields with their limits, an optional QR link and hero,
// a live preview composed in the page, and numbered versions exported at 1x or 2x.
import { useEffect, useRef, useSyncExternalStore } from "react";
import type { WorkApi } from "../../client";
import { AssetPicker } from "../../material/AssetPicker";
import { WorkActionBar, useActionBarInset } from "../../widgets";
import { PaneHeader } from "../paneParts";
import { TemplatePickerDialog, TemplateRow } from "../templates/TemplatePicker";
import { PosterController, type PosterDeps } from "./posterController";
import { PosterFields } from "./PosterFields";
import { PosterPreview } from "./PosterPreview";
import { DesignPosterResult } from "./PosterResult";
import {
  EMPTY_LIBRARY_HINT,
  effectivePosterLine,
  lineName,
  nextPosterVersion,
  posterCardMeta,
  posterPickBlock,
  posterSpecialField,
  posterSummary,
  posterTextFields,
  posterVersionLabel,
  type PosterTemplate,
} from "./posterRules";
import "./poster.css";
import { Button } from "../../../widgets/Button";
import { useMadeFor } from "../../../lib/useMadeFor";

export interface DesignPosterPaneProps {
  api: WorkApi;
  headerSlot?: HTMLElement | null;
  initialTemplates?: PosterTemplate[];
  onOpenMaterial?: (category: string, folder: string) => void;
  deps?: Omit<PosterDeps, "api">;
}

export function DesignPosterPane({ api, headerSlot, initialTemplates, onOpenMaterial, deps }: DesignPosterPaneProps) {
  const ctl = useMadeFor([api], () => new PosterController({ api, ...deps }, initialTemplates ?? []));
  const s = useSyncExternalStore(ctl.subscribe, ctl.getState);
  const inset = useActionBarInset();
  const scrollRef = useRef<HTMLDivElement>(null);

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

  const crumb = (
    <div className="dz-crumb">
      <span>设计</span>
      <span>›</span>
      <b>海报</b>
      <span className="wk-hint">背景图 + 精确叠字；改字只重排，不用重出图</span>
    </div>
  );
  const header = <PaneHeader slot={headerSlot}>{crumb}</PaneHeader>;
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
            <PosterFields ctl={ctl} s={s} textFields={textFields} qrField={qrField} heroField={heroField} line={line} />
            <PosterPreview ctl={ctl} s={s} template={template} summary={summary} />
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

export { DesignPosterResult, type DesignPosterResultProps } from "./PosterResult";
