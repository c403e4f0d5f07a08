// The e-commerce pane's 变量 block: the product name, up to three selling points (with the
// picture read for suggestions), the scene, and the festival when a promotion template is ticked.
import { Button } from "../../widgets/Button";
import type { EcommerceForm, EcommerceState } from "./ecommerce";
import { PillRow, pillsOf } from "./paneParts";
import { FESTIVALS, PRODUCT_NAME_LIMIT, SCENES, SELLING_POINT_LIMIT } from "./rules";

const SCENE_PILLS = pillsOf(SCENES);
const FESTIVAL_PILLS = pillsOf(FESTIVALS);

export function EcVariablesSection({
  form,
  s,
  festivalVisible,
}: {
  form: EcommerceForm;
  s: EcommerceState;
  festivalVisible: boolean;
}) {
  return (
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
      <SellingPoints form={form} s={s} />
      <label className="wk-label">场景</label>
      <PillRow pills={SCENE_PILLS} pressed={(x) => s.scene === x} onPick={(x) => form.chooseScene(x)} />
      {festivalVisible && (
        <>
          <label className="wk-label">节日（促销模板）</label>
          <PillRow pills={FESTIVAL_PILLS} pressed={(x) => s.festival === x} onPick={(x) => form.chooseFestival(x)} />
        </>
      )}
    </div>
  );
}

function SellingPoints({ form, s }: { form: EcommerceForm; s: EcommerceState }) {
  const p = s.product;
  return (
    <>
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
    </>
  );
}
