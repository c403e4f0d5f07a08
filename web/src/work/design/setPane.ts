// The marketing set pane's form apart from its view: product, name, template, scenes,
// per-shot copy modes and style, saved after every change, and the start request.
import type { Asset, WorkApi } from "../client";
import { assetRef, draftAssetRow, readDraft, writeDraft } from "./forms";
import { followProductName, Store } from "./jobDriver";
import { designProductName, type DesignJob } from "./rules";
import {
  designSetAllModes,
  designSetCopyModes,
  designSetScenes,
  initialCopyOverrides,
  SET_NAME_MAX,
  type CopyMode,
  type Overrides,
  type SetTemplate,
} from "./setRules";

export interface SetFormState {
  product: Asset | null;
  productName: string;
  templateId: string | null;
  scenes: string[];
  overrides: Overrides;
  styleId: string | null;
  pickerOpen: boolean;
}

export const NO_SET_ENGINE = "这个环境没有接上套图引擎。";

export class SetFormController extends Store<SetFormState> {
  private usable: SetTemplate[] = [];
  private known = false;
  private shown = false;
  private storedModes: Record<string, CopyMode>;
  constructor(initialProduct?: Asset | null) {
    const d = readDraft("design-set");
    const saved = d.product ? draftAssetRow(d.product) : null;
    const product = initialProduct ?? saved;
    const productName = initialProduct
      ? designProductName(initialProduct.name)
      : d.productName || (saved ? designProductName(saved.name) : "");
    super({
      product,
      productName,
      templateId: d.templateId,
      scenes: d.scenes,
      overrides: initialCopyOverrides(d.copyModes),
      styleId: d.styleId,
      pickerOpen: false,
    });
    this.storedModes = d.copyModes;
  }
  // A change is kept unless said otherwise.
  set(patch: Partial<SetFormState>, keep = true) {
    super.set(patch, keep);
  }

  template(): SetTemplate | null {
    return this.usable.find((t) => t.id === this.state.templateId) ?? null;
  }

  // Once the library is known, a missing or unusable choice becomes the first usable one.
  templatesLoaded(usable: SetTemplate[]) {
    this.usable = usable;
    this.known = true;
    const id = this.state.templateId;
    if (id && usable.some((t) => t.id === id)) this.chooseTemplate(id, true);
    else this.chooseTemplate(usable[0]?.id ?? null, true);
  }

  // A new template keeps only the scenes it offers and (after the first showing) drops the
  // per-shot overrides, so every shot starts from its recommendation.
  chooseTemplate(id: string | null, fromLibrary = false) {
    const t = this.usable.find((x) => x.id === id) ?? null;
    const changed = id !== this.state.templateId;
    const patch: Partial<SetFormState> = { templateId: t ? t.id : null };
    if (t) patch.scenes = this.state.scenes.filter((s) => designSetScenes(t).includes(s));
    if (this.shown && changed) patch.overrides = {};
    if (t || !fromLibrary) this.shown = true;
    this.set(patch, this.known);
  }

  productSized(id: string, size: { width: number; height: number }) {
    if (this.state.product?.id === id) this.set({ product: { ...this.state.product, ...size } }, false);
  }
  applyProduct(a: Asset) {
    this.set({ product: a, productName: followProductName(this.state.productName, this.state.product, a) });
  }
  setProductName(v: string) {
    this.set({ productName: v.slice(0, SET_NAME_MAX) });
  }
  setStyle(id: string | null) {
    this.set({ styleId: id });
  }
  setMode(role: string, mode: CopyMode) {
    this.set({ overrides: { ...this.state.overrides, [role]: mode } });
  }
  setAllModes(mode: CopyMode) {
    this.set({ overrides: designSetAllModes(this.template(), mode) });
  }
  toggleScene(scene: string) {
    const has = this.state.scenes.includes(scene);
    this.set({ scenes: has ? this.state.scenes.filter((s) => s !== scene) : [...this.state.scenes, scene] });
  }
  setPickerOpen(open: boolean) {
    this.set({ pickerOpen: open }, false);
  }

  copyModes(): Record<string, CopyMode> {
    const t = this.template();
    return t ? designSetCopyModes(t, this.state.overrides) : this.storedModes;
  }

  save() {
    const s = this.state;
    writeDraft("design-set", {
      product: s.product ? assetRef(s.product) : null,
      productName: s.productName,
      templateId: s.templateId,
      scenes: s.scenes,
      copyModes: this.copyModes(),
      styleId: s.styleId,
    });
  }

  blockReason(): string | null {
    if (!this.state.product) return "先选一张商品图";
    if (!this.template()) return "先选一套模板";
    return null;
  }

  request() {
    const s = this.state;
    const t = this.template()!;
    return {
      productAssetId: s.product!.id,
      templateId: t.id,
      productName: s.productName.trim() || designProductName(s.product!.name),
      scenes: s.scenes,
      copyModes: designSetCopyModes(t, s.overrides),
      styleId: s.styleId && s.styleId.trim() ? s.styleId.trim() : null,
    };
  }

  startPlan(api: WorkApi) {
    return {
      blocked: this.blockReason(),
      create:
        api.designSetCreate && api.designJobGet
          ? () => api.designSetCreate!(this.request()) as Promise<DesignJob>
          : null,
      missingText: NO_SET_ENGINE,
    };
  }
}
