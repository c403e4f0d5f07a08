// The poster laid out and drawn in the page on every change, with the time it took and what
// did not fit; the preview shows the template's own background.
import { useEffect, useRef } from "react";
import { MISSING_FONT_NOTICE, drawPoster, layoutPoster } from "./posterEngine";
import type { PosterController, PosterState } from "./posterController";
import {
  OVERFLOW_NOTICE,
  PREVIEW_WIDTH,
  posterPreviewSize,
  posterTemplateSpec,
  posterVars,
  type PosterTemplate,
} from "./posterRules";

export function PosterPreview({
  ctl,
  s,
  template,
  summary,
}: {
  ctl: PosterController;
  s: PosterState;
  template: PosterTemplate | null | undefined;
  summary: string;
}) {
  const previewRef = useRef<HTMLCanvasElement>(null);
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
  }, [ctl, template, s.values, s.qr, s.heroImage]);
  return (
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
  );
}
