// The poster's 文案 block: its text fields with their limits, the QR link, the hero picture,
// and which line composes it.
import { formatBytes } from "../../viewer/rules";
import { Button } from "../../../widgets/Button";
import { PictureCard } from "../paneParts";
import type { PosterController, PosterState } from "./posterController";
import {
  cutNotice,
  DIRECT_LINE_TEXT,
  effectivePosterLine,
  posterFieldHint,
  posterSpecialField,
  posterTextFields,
} from "./posterRules";

type Field = NonNullable<ReturnType<typeof posterSpecialField>>;

export function PosterFields({
  ctl,
  s,
  textFields,
  qrField,
  heroField,
  line,
}: {
  ctl: PosterController;
  s: PosterState;
  textFields: ReturnType<typeof posterTextFields>;
  qrField: Field | null;
  heroField: Field | null;
  line: ReturnType<typeof effectivePosterLine>;
}) {
  return (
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
            <PictureCard testId="poster-hero" pic={s.heroThumb ? <img src={s.heroThumb} alt={s.hero.name} /> : "🖼"}>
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
            </PictureCard>
          ) : (
            <Button kind="tile" className="dz-drop" onClick={() => ctl.setHeroPickerOpen(true)}>
              从素材「物品」里选一张主视觉
            </Button>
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
          {/* A disabled button takes no pointer events of its own: its wrapper tells why on hover. */}
          <span
            onMouseEnter={() => ctl.showDirectNotice(true, DIRECT_LINE_TEXT)}
            onMouseLeave={() => ctl.showDirectNotice(false, "")}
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
  );
}
