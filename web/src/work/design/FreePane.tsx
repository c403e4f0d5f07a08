// 设计 › 自由生图: the user's own prompt, 1 to 8 images, an aspect, a model, where the set
// goes, and an optional reference picture; followed and kept like the template jobs.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { WorkApi } from "../client";
import { AssetPicker } from "../viewer/AssetPicker";
import { useActionBarInset, WorkActionBar } from "../widgets";
import { FREE_ASPECTS, FREE_COUNT_MAX, FREE_PROMPT_LIMIT } from "./forms";
import {
  FREE_REFERENCE_NOTE,
  FREE_TARGETS_LABELED,
  FREE_TEMPLATE,
  FreeForm,
  freeCharCount,
  freePromptError,
  freeSummary,
  freeTargetLabel,
  type ImageModelOption,
} from "./free";
import { DesignJobDriver, startButton, useController } from "./jobDriver";
import { useAssetThumb } from "./ProductCard";
import { DesignResultView } from "./ResultView";
import { designElapsedSeconds, designShownNow, type DesignJob } from "./rules";
import "./core.css";
import { Button } from "../../widgets/Button";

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
  const form = useMemo(
    () =>
      new FreeForm(api, {
        models: initialModels,
        prompt: initialPrompt,
        count: initialCount,
        aspect: initialAspect,
        category: initialCategory,
        folder: initialFolder,
      }),
    [api],
  );
  const driver = useMemo(() => new DesignJobDriver(api, initialJob), [api]);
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
  const box = useRef<HTMLTextAreaElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const inset = useActionBarInset();

  // The prompt box grows with its text, between 72 and 200 pixels.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(200, Math.max(72, el.scrollHeight))}px`;
  }, [s.prompt, Boolean(d.job)]);
  const refThumb = useAssetThumb(api, s.reference);

  const blocked = form.blockReason();
  const button = startButton(d, blocked, false);
  const start = () =>
    void driver.start({
      blocked,
      create: api.designFreeCreate ? () => api.designFreeCreate!(form.request()) : null,
      missingText: "这个环境没有接上批量引擎。",
    });
  const promptError = freePromptError(s.prompt);
  const models = s.models ?? [];

  const header: ReactNode = (
    <div className="dz-crumb" aria-label="设计 › 自由生图">
      <span>设计 › 自由生图</span>
      <span className="wk-hint">自己写提示词，一次出多张；结果和电商图走同一套落库</span>
    </div>
  );
  const headerView = headerSlot ? createPortal(header, headerSlot) : <div className="wk-header">{header}</div>;

  if (d.job) {
    return (
      <>
        {headerView}
        <DesignResultView
          job={d.job}
          templates={[FREE_TEMPLATE]}
          api={api}
          elapsedSec={designElapsedSeconds(d.job, designShownNow(d.job, d.clock))}
          jobError={d.job.error ?? null}
          actionError={d.actionError}
          onCancel={() => void driver.cancelJob()}
          onRetry={(id) => void driver.retryItem(id)}
          onBack={() => driver.backToEdit()}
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
          <div className="wk-field">
            <div className="wk-section-head">
              <b>提示词</b>
              <span className="wk-hint">可以换行、写多句；不能用 {"{{ }}"} 模板变量</span>
              <span className="wk-hint" style={{ marginLeft: "auto" }} data-testid="free-char-count">
                {freeCharCount(s.prompt)}
              </span>
            </div>
            <textarea
              ref={box}
              className="wk-textarea"
              rows={3}
              maxLength={FREE_PROMPT_LIMIT}
              aria-label="提示词"
              placeholder="例如：清晨的江边，一位浣纱的女子，薄雾、自然光，写实摄影，画面干净"
              value={s.prompt}
              onChange={(e) => form.setPrompt(e.target.value)}
            />
            {promptError && (
              <div className={s.prompt ? "wk-error-text" : "wk-hint"} data-testid="free-prompt-error">
                {promptError}
              </div>
            )}
          </div>

          <div className="dz-choice-row">
            <label className="wk-field">
              <span className="wk-label">张数</span>
              <select aria-label="张数" value={s.count} onChange={(e) => form.setCount(Number(e.target.value))}>
                {Array.from({ length: FREE_COUNT_MAX }, (_, i) => i + 1).map((n) => (
                  <option key={n} value={n}>
                    {n} 张
                  </option>
                ))}
              </select>
            </label>
            <label className="wk-field">
              <span className="wk-label">比例</span>
              <select aria-label="比例" value={s.aspect} onChange={(e) => form.setAspect(e.target.value)}>
                {FREE_ASPECTS.map((a) => (
                  <option key={a} value={a}>
                    {a}
                  </option>
                ))}
              </select>
            </label>
            <label className="wk-field">
              <span className="wk-label">模型</span>
              {models.length ? (
                <select
                  aria-label="模型"
                  value={s.model}
                  title={models.find((m) => m.model === s.model)?.hint ?? ""}
                  onChange={(e) => form.setModel(e.target.value)}
                >
                  {models.map((m) => (
                    <option key={m.model} value={m.model} title={m.hint ?? ""}>
                      {m.label || m.model}
                    </option>
                  ))}
                </select>
              ) : (
                <select aria-label="模型" disabled>
                  <option>没有可用模型</option>
                </select>
              )}
            </label>
          </div>
          {s.modelError && <div className="wk-error-text">{s.modelError}</div>}

          <div className="wk-field">
            <div className="wk-section-head">
              <b>目标位置</b>
              <span className="wk-hint">结果会成一个套图文件夹（图片 + .set.json）</span>
            </div>
            <div className="dz-row">
              {FREE_TARGETS_LABELED.map((t) => (
                <button
                  key={t.code}
                  className="dz-pill"
                  aria-pressed={s.category === t.code}
                  onClick={() => form.setCategory(t.code)}
                >
                  {t.label}
                </button>
              ))}
            </div>
            <label className="wk-label">文件夹（可选，默认类别根目录）</label>
            <input
              className="wk-input"
              aria-label="文件夹"
              placeholder="例如：客户A/2026 春季"
              value={s.folder}
              onChange={(e) => form.setFolder(e.target.value)}
            />
          </div>

          <div className="wk-field">
            <div className="wk-section-head">
              <b>参考图</b>
              <span className="wk-hint">{FREE_REFERENCE_NOTE}</span>
            </div>
            {s.reference ? (
              <div className="dz-product" data-testid="free-reference">
                <div className="dz-product-pic">{refThumb ? <img src={refThumb} alt="" /> : "🖼"}</div>
                <div className="wk-card-name" style={{ flex: 1, padding: 0 }}>
                  {s.reference.name}
                </div>
                <Button shape="field" size="small" onClick={() => setPickerOpen(true)}>
                  换一张
                </Button>
                <Button shape="field" size="small" onClick={() => form.setReference(null)}>
                  不使用参考图
                </Button>
              </div>
            ) : (
              <div className="dz-row">
                <Button
                  shape="field"
                  size="small"
                  disabled={s.referenceRunning}
                  onClick={() => void form.pickLocalReference()}
                >
                  {s.referenceRunning ? (
                    <>
                      <span className="wk-spin" /> 正在导入…
                    </>
                  ) : (
                    "选本地图"
                  )}
                </Button>
                <Button shape="field" size="small" onClick={() => setPickerOpen(true)}>
                  从素材「{targetLabel}」里挑
                </Button>
              </div>
            )}
            {s.referenceError && <div className="wk-error-text">{s.referenceError}</div>}
          </div>
        </div>
      </div>
      <WorkActionBar
        scrollRef={scrollRef}
        onFooterHeightChange={inset.onFooterHeightChange}
        info={<span data-testid="design-summary">{freeSummary(s.count)}</span>}
        footer={d.actionError ? <span className="wk-error-text">{d.actionError}</span> : null}
      >
        <Button
          shape="field"
          disabled={!form.canClear()}
          title={form.canClear() ? "清空这一页填的内容（切页/重开都会恢复，只有这里会丢）" : "还没有填内容"}
          onClick={() => form.clearAll()}
        >
          清空
        </Button>
        <Button kind="primary" shape="field" disabled={button.disabled} title={button.title} onClick={start}>
          {button.label}
        </Button>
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
