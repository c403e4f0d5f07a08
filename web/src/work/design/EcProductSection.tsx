// The e-commerce pane's 商品图 block: the chosen picture with its size, or the drop target;
// then what the last import or a remake had to say.
import type { WorkApi } from "../client";
import { formatBytes } from "../viewer/rules";
import { Button } from "../../widgets/Button";
import type { ImportState, ProductImport } from "./jobDriver";
import { PictureCard } from "./paneParts";
import { useAssetThumb } from "./ProductCard";
import type { EcommerceState } from "./ecommerce";

export function EcProductSection({
  api,
  product: p,
  imp,
  im,
  remakeNotice,
  onOpenLibrary,
}: {
  api: WorkApi;
  product: EcommerceState["product"];
  imp: ProductImport;
  im: ImportState;
  remakeNotice?: string | null;
  onOpenLibrary: () => void;
}) {
  const productThumb = useAssetThumb(api, p);
  return (
    <div className="wk-field">
      <div className="wk-section-head">
        <b>商品图</b>
        <span className="wk-hint">导入后进 素材 › 物品</span>
      </div>
      {p ? (
        <PictureCard testId="design-product" pic={productThumb ? <img src={productThumb} alt="" /> : "🖼"}>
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
          <Button shape="field" size="small" onClick={onOpenLibrary}>
            从素材里挑
          </Button>
        </PictureCard>
      ) : (
        <div className="dz-row">
          <Button kind="tile" className="dz-drop" data-testid="design-drop" onClick={() => void imp.pickLocal()}>
            {im.importing ? (
              "正在导入…"
            ) : (
              <>
                <span>拖入商品图，或点这里选本地图片</span>
                <span className="wk-hint">会存进 素材 › 物品</span>
              </>
            )}
          </Button>
          <Button shape="field" size="small" onClick={onOpenLibrary}>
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
  );
}
