// The set pane's 文案方式 block: one copy mode for every shot, the risk of painted text, and
// each shot of the template with its own choice.
import { PillRow } from "./paneParts";
import type { SetFormController, SetFormState } from "./setPane";
import {
  COPY_MODES,
  designSetAllPressed,
  designSetModeOf,
  designSetPaintedBlockReason,
  designSetPaintWarnings,
  designSetSlotCopy,
  designSetSlots,
  PAINT_WARNING,
  type CopyMode,
  type SetTemplate,
} from "./setRules";

const ALL_PILLS = COPY_MODES.map((m) => ({ key: m.key, label: m.label, testId: `set-all-${m.key}` }));

export function SetCopySection({ form, f, t }: { form: SetFormController; f: SetFormState; t: SetTemplate }) {
  const warnings = designSetPaintWarnings(t, f.overrides);
  return (
    <section className="wk-field" data-testid="set-copy">
      <div className="wk-section-head">
        <b>文案方式</b>
        <span className="wk-hint">默认取模板推荐 · 可逐镜头改</span>
      </div>
      <PillRow
        pills={ALL_PILLS}
        pressed={(k) => designSetAllPressed(t, f.overrides, k as CopyMode)}
        onPick={(k) => form.setAllModes(k as CopyMode)}
      >
        <span className="wk-hint">全部镜头：</span>
      </PillRow>
      {warnings.length > 0 && (
        <div className="ds-warn" role="alert">
          直接画字有风险：{warnings.join("、")}
          <div>{PAINT_WARNING}</div>
        </div>
      )}
      <div className="ds-slots">
        {designSetSlots(t).map((slot, n) => {
          const role = String(slot.role ?? "");
          const mode = designSetModeOf(t, role, f.overrides);
          const reason = designSetPaintedBlockReason(slot);
          return (
            <div key={n} className="ds-slot" data-testid="set-slot" data-role={role}>
              <span className="ds-slot-no">{String(n + 1).padStart(2, "0")}</span>
              <span className="ds-slot-title">{slot.title}</span>
              <span className="wk-chip">{designSetSlotCopy(slot) === "required" ? "需文字" : "无需文字"}</span>
              <div className="ds-slot-modes" role="radiogroup" aria-label={`${slot.title ?? ""} 文案方式`}>
                {COPY_MODES.map((m) => (
                  <label key={m.key} className="ds-mode">
                    <input
                      type="radio"
                      name={`set-mode-${n}`}
                      checked={mode === m.key}
                      disabled={Boolean(reason) && m.key !== "overlay"}
                      onChange={() => form.setMode(role, m.key)}
                    />
                    {m.label}
                  </label>
                ))}
                {reason && <span className="wk-hint">{reason}</span>}
              </div>
            </div>
          );
        })}
      </div>
    </section>
  );
}
