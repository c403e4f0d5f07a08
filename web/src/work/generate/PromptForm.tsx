// What to generate: the target folder, the prompt, the model, the count and the aspect.
import type { GenerateController, GenState } from "./controller";
import { ModelChoice } from "./ModelChoice";
import { ASPECTS, categorySpecPlaceholder, COUNT_TIP, COUNTS, countHint, PROMPT_MAX, PROMPT_TIP } from "./rules";
import { Button } from "../../widgets/Button";

export function PromptForm({
  ctl,
  s,
  category,
  folderLabel,
}: {
  ctl: GenerateController;
  s: GenState;
  category: string;
  folderLabel: string;
}) {
  return (
    <>
      <div className="wk-field">
        <span className="wk-label">目标文件夹</span>
        <span>
          {folderLabel} <span className="wk-hint">只能在当前类别内</span>
        </span>
      </div>
      <div className="wk-field">
        <textarea
          className="wk-textarea"
          rows={5}
          autoFocus
          maxLength={PROMPT_MAX}
          value={s.prompt}
          placeholder={categorySpecPlaceholder(category)}
          onChange={(e) => ctl.set({ prompt: e.target.value })}
          onKeyDown={(e) => (e.ctrlKey || e.metaKey) && e.key === "Enter" && void ctl.generate()}
        />
        <div style={{ display: "flex" }}>
          <span className="wk-hint" style={{ flex: 1 }}>
            {PROMPT_TIP}
          </span>
          <span className="wk-hint">{s.prompt.trim().length}/2000</span>
        </div>
      </div>
      <div className="wk-field">
        <span className="wk-label">模型</span>
        <ModelChoice ctl={ctl} s={s} />
      </div>
      <div className="wk-field">
        <span className="wk-label">张数</span>
        <div className="wk-choices">
          {COUNTS.map((n) => (
            <Button
              kind="tab"
              key={n}
              className={`wk-choice${s.count === n ? " on" : ""}`}
              onClick={() => ctl.set({ count: n })}
            >
              {n} 张
            </Button>
          ))}
          <span className="wk-hint" style={{ alignSelf: "center" }}>
            {countHint(s.count)} · {COUNT_TIP}
          </span>
        </div>
      </div>
      <div className="wk-field">
        <span className="wk-label">比例</span>
        <div className="wk-choices">
          {ASPECTS.map((a) => (
            <Button
              kind="tab"
              key={a}
              className={`wk-choice${s.aspect === a ? " on" : ""}`}
              onClick={() => ctl.set({ aspect: a })}
            >
              {a}
            </Button>
          ))}
        </div>
      </div>
    </>
  );
}
