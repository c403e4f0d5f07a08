// The e-commerce pane's form: product, name, selling points, scene, festival, style and
// modules, saved on every change; the suggestion of selling points and the prompt preview.
import { errorText, type Asset, type WorkApi } from "../client";
import { assetRef, clearDraft, draftAssetRow, readDraft, writeDraft, type CopyMode } from "./forms";
import { followProductName, Store } from "./jobDriver";
import {
  designFestivalVisible,
  designGuessedPoints,
  designProductName,
  designSelectBlockReason,
  designTemplateById,
  designTotalShots,
  designVars,
  PRODUCT_NAME_LIMIT,
  SELLING_POINT_LIMIT,
  type DesignTemplate,
  type Point,
} from "./rules";

export interface CompiledPreview {
  template: DesignTemplate;
  compiled: { shots?: unknown } | null;
}

export interface EcommerceState {
  product: Asset | null;
  productName: string;
  points: Point[];
  scene: string | null;
  festival: string | null;
  templateIds: string[];
  styleId: string | null;
  copyModes: Record<string, CopyMode>;
  suggesting: boolean;
  suggestError: string | null;
  preview: { open: boolean; compiling: boolean; error: string | null; list: CompiledPreview[] };
}

export const BULK_HINT_OVER = 12;

export class EcommerceForm extends Store<EcommerceState> {
  private gone = false;

  constructor(
    private api: WorkApi,
    initial: { product?: Asset | null; selectedIds?: string[] } = {},
  ) {
    const saved = readDraft("design-ec");
    const savedProduct = saved.product ? (draftAssetRow(saved.product) as Asset) : null;
    const product = initial.product ?? savedProduct;
    const productName = initial.product
      ? designProductName(initial.product.name)
      : saved.productName || (savedProduct ? designProductName(savedProduct.name) : "");
    super({
      product,
      productName,
      points: saved.points,
      scene: saved.scene,
      festival: saved.festival,
      templateIds: initial.selectedIds ?? saved.templateIds,
      styleId: saved.styleId,
      copyModes: saved.copyModes,
      suggesting: false,
      suggestError: null,
      preview: { open: false, compiling: false, error: null, list: [] },
    });
  }

  protected save() {
    const s = this.state;
    writeDraft("design-ec", {
      product: s.product ? assetRef(s.product) : null,
      productName: s.productName,
      points: s.points,
      scene: s.scene,
      festival: s.festival,
      templateIds: s.templateIds,
      copyModes: s.copyModes,
      styleId: s.styleId,
    });
  }

  productSized(id: string, size: { width: number; height: number }) {
    if (this.state.product?.id === id) this.set({ product: { ...this.state.product, ...size } });
  }
  applyProduct(asset: Asset) {
    const productName = followProductName(this.state.productName, this.state.product, asset);
    this.set({ product: asset, productName, suggestError: null }, true);
  }
  setProductName(name: string) {
    this.set({ productName: name.slice(0, PRODUCT_NAME_LIMIT) }, true);
  }
  updatePoint(index: number, text: string) {
    const points = this.state.points.map((p, i) =>
      i === index ? { text: text.slice(0, PRODUCT_NAME_LIMIT), guessed: false } : p,
    );
    this.set({ points }, true);
  }
  removePoint(index: number) {
    this.set({ points: this.state.points.filter((_, i) => i !== index) }, true);
  }
  addPoint() {
    if (this.state.points.length >= SELLING_POINT_LIMIT) return;
    this.set({ points: [...this.state.points, { text: "", guessed: false }] }, true);
  }
  chooseScene(scene: string) {
    this.set({ scene: this.state.scene === scene ? null : scene }, true);
  }
  chooseFestival(festival: string) {
    this.set({ festival: this.state.festival === festival ? null : festival }, true);
  }
  setStyle(styleId: string | null) {
    this.set({ styleId }, true);
  }

  // A festival that no chosen module asks for any more is dropped.
  syncFestival(templates: DesignTemplate[]) {
    if (this.state.festival && !designFestivalVisible(templates, this.state.templateIds))
      this.set({ festival: null }, true);
  }

  toggleTemplate(t: DesignTemplate, templates: DesignTemplate[]) {
    const ids = this.state.templateIds;
    if (ids.includes(t.id)) {
      this.set({ templateIds: ids.filter((x) => x !== t.id) }, true);
    } else {
      if (designSelectBlockReason(ids, t, templates)) return;
      this.set({ templateIds: [...ids, t.id] }, true);
    }
    this.syncFestival(templates);
  }
  setSelection(ids: string[], templates: DesignTemplate[]) {
    this.set({ templateIds: ids }, true);
    this.syncFestival(templates);
  }

  filled(): boolean {
    const s = this.state;
    return Boolean(
      s.product ||
      s.productName.trim() ||
      s.points.some((p) => p.text.trim()) ||
      s.scene ||
      s.festival ||
      s.templateIds.length,
    );
  }
  clearAll() {
    this.set({
      product: null,
      productName: "",
      points: [],
      scene: null,
      festival: null,
      templateIds: [],
      styleId: null,
      suggestError: null,
    });
    clearDraft("design-ec");
  }

  async describe() {
    const product = this.state.product;
    if (!product) return;
    if (!this.api.describeImage) return this.set({ suggestError: "这个环境没有接上看图命令。" });
    this.set({ suggesting: true, suggestError: null });
    try {
      const answer = (await this.api.describeImage(product.id)) as { sellingPoints?: unknown } | null;
      if (this.gone) return;
      const points = designGuessedPoints(answer?.sellingPoints);
      if (!points.length) this.set({ suggestError: "机器人看完了，但没有给出可用的卖点；你可以自己填。" });
      else this.set({ points }, true);
    } catch (e) {
      if (!this.gone) this.set({ suggestError: errorText(e) });
    } finally {
      if (!this.gone) this.set({ suggesting: false });
    }
  }

  vars() {
    const s = this.state;
    return designVars(
      { productName: s.productName, points: s.points, scene: s.scene, festival: s.festival },
      s.styleId,
    );
  }

  async openExport(templates: DesignTemplate[]) {
    if (!this.api.compileDesignTemplate)
      return this.set({ preview: { open: true, compiling: false, error: "这个环境没有接上模板编译命令。", list: [] } });
    if (!this.state.templateIds.length) return;
    this.set({ preview: { open: true, compiling: true, error: null, list: [] } });
    const vars = this.vars();
    const list: CompiledPreview[] = [];
    let error: string | null = null;
    try {
      for (const id of this.state.templateIds) {
        const template = designTemplateById(templates, id);
        if (!template) continue;
        const compiled = (await this.api.compileDesignTemplate(id, vars)) as CompiledPreview["compiled"];
        list.push({ template, compiled });
        if (this.gone) return;
        this.set({ preview: { ...this.state.preview, list: [...list] } });
      }
    } catch (e) {
      error = errorText(e);
    }
    if (!this.gone) this.set({ preview: { open: this.state.preview.open, compiling: false, error, list } });
  }
  closeExport() {
    this.set({ preview: { open: false, compiling: false, error: null, list: [] } });
  }

  blockReason(): string | null {
    if (!this.state.product) return "先选一张商品图";
    if (!this.state.templateIds.length) return "先勾一个模块";
    return null;
  }

  request() {
    const s = this.state;
    return {
      productAssetId: s.product?.id ?? "",
      productName: s.productName.trim() || designProductName(s.product?.name ?? ""),
      templateIds: s.templateIds,
      vars: this.vars(),
    };
  }

  totalImages(templates: DesignTemplate[]) {
    return designTotalShots(this.state.templateIds, templates);
  }

  dispose() {
    this.gone = true;
  }
}
