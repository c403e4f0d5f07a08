// The product picture block the set and try-on panes share: the chosen picture with its
// size line and actions, or the drop target and the library button.
import type { ReactNode } from "react";
import { useAsyncData } from "../../lib/useAsyncData";
import type { Asset, WorkApi } from "../client";
import { AssetPicker } from "../material/AssetPicker";
import { Banner } from "../widgets";
import { dropOverlayText, type ImportState, type ProductImport } from "./jobDriver";
import { productMeta } from "./setRules";
import { Button } from "../../widgets/Button";

// The thumbnail of the asset shown now; while another one's is still in, nothing.
export function useAssetThumb(api: WorkApi, a: { absPath: string; bytes?: number | null } | null | undefined) {
  const path = a?.absPath ?? "";
  const { data } = useAsyncData(
    async () => ({ path, src: (await api.thumb!(path, a?.bytes ?? undefined)) ?? null }),
    path,
    { enabled: Boolean(path && api.thumb) },
  );
  return path && data?.path === path ? data.src : null;
}

export interface ProductCardProps {
  api: WorkApi;
  product: Asset | null;
  imp: ImportState;
  onPickLocal: () => void;
  onOpenLibrary: () => void;
  dropText: string;
  dropHint?: string;
  remakeNotice?: string | null;
  children?: ReactNode;
}

// The product picture as a section of a pane's form, under its heading.
export function ProductSection({ hint, ...card }: ProductCardProps & { hint: string }) {
  return (
    <section className="wk-field">
      <div className="wk-section-head">
        <b>商品图</b>
        <span className="wk-hint">{hint}</span>
      </div>
      <ProductCard {...card} />
    </section>
  );
}

export function ProductCard({
  api,
  product,
  imp,
  onPickLocal,
  onOpenLibrary,
  dropText,
  dropHint,
  remakeNotice,
  children,
}: ProductCardProps) {
  const src = useAssetThumb(api, product);
  return (
    <>
      {product ? (
        <div className="dz-product" data-testid="product-card">
          <div className="dz-product-pic">
            {src ? <img src={src} alt={product.name} /> : <span aria-hidden>▣</span>}
          </div>
          <div className="ds-product-text">
            <div className="ds-product-name" data-testid="product-name">
              {product.name}
            </div>
            <div className="wk-hint">{productMeta(product)}</div>
            {children}
          </div>
          <div className="ds-product-actions">
            <Button shape="field" size="small" disabled={imp.importing} onClick={onPickLocal}>
              {imp.importing ? "正在导入…" : "更换"}
            </Button>
            <Button shape="field" size="small" onClick={onOpenLibrary}>
              从素材里挑
            </Button>
          </div>
        </div>
      ) : (
        <div className="ds-product-empty">
          <Button
            kind="tile"
            className="dz-drop"
            disabled={imp.importing}
            onClick={onPickLocal}
            data-testid="product-drop"
          >
            {imp.importing ? "正在导入…" : dropText}
            {dropHint && !imp.importing && <div className="wk-hint">{dropHint}</div>}
          </Button>
          <Button shape="field" size="small" onClick={onOpenLibrary} data-testid="product-library">
            从素材「物品」里挑
          </Button>
          {children}
        </div>
      )}
      {remakeNotice && <Banner kind="info">{remakeNotice}</Banner>}
      {imp.notice && <Banner kind="notice">{imp.notice}</Banner>}
      {imp.error && <Banner kind="error">{imp.error}</Banner>}
    </>
  );
}

// The library's things to take as the product picture; a pick closes it and clears the
// import's messages first.
export function ProductPicker({
  api,
  imp,
  selectedId,
  onPick,
  onClose,
}: {
  api: WorkApi;
  imp: ProductImport;
  selectedId?: string | null;
  onPick: (a: Asset) => void;
  onClose: () => void;
}) {
  return (
    <AssetPicker
      api={api}
      category="prop"
      categoryLabel="物品"
      selectedId={selectedId}
      onPick={(a) => {
        onClose();
        imp.clearMessages();
        onPick(a);
      }}
      onClose={onClose}
    />
  );
}

// Over the pane while files are dragged over it or an import runs.
export function DropOverlay({ state }: { state: ImportState }) {
  return state.dragOver || state.importing ? (
    <div className="dz-overlay">{dropOverlayText(state.importing)}</div>
  ) : null;
}
