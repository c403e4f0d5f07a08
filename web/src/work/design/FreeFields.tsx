// The free pane's form blocks: the prompt box, the count, aspect and model choices, where the
// set goes, and the optional reference picture.
import { useLayoutEffect, useRef } from "react";
import type { WorkApi } from "../client";
import { Button } from "../../widgets/Button";
import { FREE_ASPECTS, FREE_COUNT_MAX, FREE_PROMPT_LIMIT } from "./forms";
import {
  FREE_REFERENCE_NOTE,
  FREE_TARGETS_LABELED,
  freeCharCount,
  freePromptError,
  type FreeForm,
  type FreeState,
} from "./free";
import { PictureCard, PillRow } from "./paneParts";
import { useAssetThumb } from "./ProductCard";

const TARGET_PILLS = FREE_TARGETS_LABELED.map((t) => ({ key: t.code, label: t.label }));

export function FreePromptField({ form, s }: { form: FreeForm; s: FreeState }) {
  const box = useRef<HTMLTextAreaElement>(null);
  // The prompt box grows with its text, between 72 and 200 pixels.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(200, Math.max(72, el.scrollHeight))}px`;
  }, [s.prompt]);
  const promptError = freePromptError(s.prompt);
  return (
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
  );
}

export function FreeChoices({ form, s }: { form: FreeForm; s: FreeState }) {
  const models = s.models ?? [];
  return (
    <>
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
    </>
  );
}

export function FreeTargetSection({ form, s }: { form: FreeForm; s: FreeState }) {
  return (
    <div className="wk-field">
      <div className="wk-section-head">
        <b>目标位置</b>
        <span className="wk-hint">结果会成一个套图文件夹（图片 + .set.json）</span>
      </div>
      <PillRow pills={TARGET_PILLS} pressed={(code) => s.category === code} onPick={(code) => form.setCategory(code)} />
      <label className="wk-label">文件夹（可选，默认类别根目录）</label>
      <input
        className="wk-input"
        aria-label="文件夹"
        placeholder="例如：客户A/2026 春季"
        value={s.folder}
        onChange={(e) => form.setFolder(e.target.value)}
      />
    </div>
  );
}

export function FreeReferenceSection({
  api,
  form,
  s,
  targetLabel,
  onOpenPicker,
}: {
  api: WorkApi;
  form: FreeForm;
  s: FreeState;
  targetLabel: string;
  onOpenPicker: () => void;
}) {
  const refThumb = useAssetThumb(api, s.reference);
  return (
    <div className="wk-field">
      <div className="wk-section-head">
        <b>参考图</b>
        <span className="wk-hint">{FREE_REFERENCE_NOTE}</span>
      </div>
      {s.reference ? (
        <PictureCard testId="free-reference" pic={refThumb ? <img src={refThumb} alt="" /> : "🖼"}>
          <div className="wk-card-name" style={{ flex: 1, padding: 0 }}>
            {s.reference.name}
          </div>
          <Button shape="field" size="small" onClick={onOpenPicker}>
            换一张
          </Button>
          <Button shape="field" size="small" onClick={() => form.setReference(null)}>
            不使用参考图
          </Button>
        </PictureCard>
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
          <Button shape="field" size="small" onClick={onOpenPicker}>
            从素材「{targetLabel}」里挑
          </Button>
        </div>
      )}
      {s.referenceError && <div className="wk-error-text">{s.referenceError}</div>}
    </div>
  );
}
