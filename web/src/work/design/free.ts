// The free pane's rules and form: a prompt of the user's own, count, aspect, model, the
// category and folder the results go to, and an optional reference picture.
import { open as openDialog, type OpenDialogOptions } from "../../shell/bindings";
import { errorText, type Asset, type WorkApi } from "../client";
import { assetRef, clearDraft, draftAssetRow, freeClampCount, FREE_PROMPT_LIMIT, readDraft, writeDraft } from "./forms";
import { importAndFind, Store } from "./jobDriver";
import { PARALLEL_IMAGES, SECONDS_PER_IMAGE, type DesignTemplate } from "./rules";

export { freeClampCount };

export const FREE_TARGETS_LABELED = [
  { code: "prop", label: "物品" },
  { code: "character", label: "人物" },
  { code: "scene", label: "场景" },
];
export const FREE_REFERENCE_NOTE = "可选：带一张参考图（图生图）；不传就是纯文生图";
export const FREE_TEMPLATE: DesignTemplate = {
  id: "free",
  name: "自由生图",
  category: "free",
  description: "",
  shots: [],
  vars: [],
  builtin: false,
  author: "user",
  version: 1,
};

export const freeTargetLabel = (code: string) => FREE_TARGETS_LABELED.find((t) => t.code === code)?.label ?? "物品";
const codePoints = (s: string) => Array.from(s).length;

export function freePromptError(prompt: string): string | null {
  const n = codePoints(prompt.trim());
  if (n < 2) return "写点什么再生成（至少 2 个字）";
  if (n > FREE_PROMPT_LIMIT) return `提示词最多 2000 字，现在 ${n} 字`;
  if (prompt.includes("{{") || prompt.includes("}}")) return "提示词里不能出现 {{ 或 }}（那是模板变量）";
  return null;
}

export function freeEstimate(count: number) {
  const n = freeClampCount(count);
  return { images: n, minSec: Math.ceil(n / PARALLEL_IMAGES) * SECONDS_PER_IMAGE, maxSec: n * SECONDS_PER_IMAGE };
}
export function freeSummary(count: number) {
  const e = freeEstimate(count);
  return `已选 ${e.images} 张 · 估算耗时 ${e.minSec}~${e.maxSec} 秒`;
}
export const freeCharCount = (prompt: string) => `${codePoints(prompt)}/2000`;

export interface ImageModelOption {
  model: string;
  label: string;
  hint?: string;
  provider?: string;
}

export interface FreeState {
  models: ImageModelOption[] | null;
  modelError: string | null;
  model: string;
  prompt: string;
  count: number;
  aspect: string;
  category: string;
  folder: string;
  reference: Asset | null;
  referenceRunning: boolean;
  referenceError: string | null;
  styleId: string | null;
}

export interface FreeInitial {
  models?: ImageModelOption[];
  prompt?: string;
  count?: number;
  aspect?: string;
  category?: string;
  folder?: string;
}

export class FreeForm extends Store<FreeState> {
  private gone = false;

  constructor(
    private api: WorkApi,
    private initial: FreeInitial = {},
  ) {
    const saved = readDraft("design-free");
    super({
      models: initial.models ?? null,
      modelError: null,
      model: initial.models?.[0]?.model ?? saved.model,
      prompt: initial.prompt ?? saved.prompt,
      count: freeClampCount(initial.count ?? saved.count),
      aspect: initial.aspect ?? saved.aspect,
      category: initial.category ?? saved.category,
      folder: initial.folder ?? saved.folder,
      reference: saved.reference ? (draftAssetRow(saved.reference) as Asset) : null,
      referenceRunning: false,
      referenceError: null,
      styleId: saved.styleId,
    });
  }

  protected save() {
    const s = this.state;
    writeDraft("design-free", {
      prompt: s.prompt,
      count: s.count,
      aspect: s.aspect,
      model: s.model,
      category: s.category,
      folder: s.folder,
      reference: s.reference ? assetRef(s.reference) : null,
      styleId: s.styleId,
    });
  }

  async loadModels() {
    if (this.initial.models) return;
    if (!this.api.imageModels) return this.set({ models: [], modelError: "这个环境没有接上图片模型列表。" });
    try {
      const answer = (await this.api.imageModels()) as ImageModelOption[] | { models?: unknown } | null;
      if (this.gone) return;
      const models: ImageModelOption[] = (
        Array.isArray(answer) ? answer : Array.isArray(answer?.models) ? answer.models : []
      ).filter((m: ImageModelOption | null) => typeof m?.model === "string" && m.model);
      if (!models.length)
        return this.set(
          { models, model: "", modelError: "没有可用的图片模型：去 设置 → 模型配置 填一把图片 Key。" },
          true,
        );
      const model = models.some((m) => m.model === this.state.model) ? this.state.model : models[0].model;
      this.set({ models, model, modelError: null }, true);
    } catch (e) {
      if (!this.gone) this.set({ models: [], modelError: errorText(e) });
    }
  }

  setPrompt(prompt: string) {
    this.set({ prompt: prompt.slice(0, FREE_PROMPT_LIMIT) }, true);
  }
  setCount(n: number) {
    this.set({ count: freeClampCount(n) }, true);
  }
  setAspect(aspect: string) {
    this.set({ aspect }, true);
  }
  setModel(model: string) {
    this.set({ model }, true);
  }
  setCategory(category: string) {
    this.set({ category }, true);
  }
  setFolder(folder: string) {
    this.set({ folder }, true);
  }
  setReference(reference: Asset | null) {
    this.set({ reference, referenceError: null }, true);
  }

  async pickLocalReference(dialog: (o: OpenDialogOptions) => Promise<unknown> = openDialog) {
    this.set({ referenceError: null, referenceRunning: true });
    try {
      const chosen = await dialog({ purpose: "reference_image" });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof path !== "string" || !path) return;
      if (!this.api.importFiles || !this.api.list) return this.set({ referenceError: "这个环境没有接上素材导入。" });
      const category = this.state.category;
      const got = await importAndFind(this.api, [path], category);
      if (!got.found) return this.set({ referenceError: `这张参考图没能导入：${got.reason || "没有可导入的图片"}` });
      if (this.gone) return;
      if (!got.asset) return this.set({ referenceError: "导入成功，但素材库里没找到它；刷新一下再选。" });
      this.setReference(got.asset);
    } catch (e) {
      if (!this.gone) this.set({ referenceError: errorText(e) });
    } finally {
      if (!this.gone) this.set({ referenceRunning: false });
    }
  }

  canClear(): boolean {
    const s = this.state;
    return Boolean(
      s.prompt.trim() || s.folder.trim() || s.reference || s.count !== 4 || s.aspect !== "1:1" || s.category !== "prop",
    );
  }
  clearAll() {
    this.set({
      prompt: "",
      count: 4,
      aspect: "1:1",
      category: "prop",
      folder: "",
      reference: null,
      referenceError: null,
    });
    clearDraft("design-free");
    // The model is kept: the saved form keeps it too.
    this.save();
  }

  blockReason(): string | null {
    if (!this.state.model) return "没有可用的图片模型";
    return freePromptError(this.state.prompt);
  }

  request() {
    const s = this.state;
    return {
      prompt: s.prompt,
      count: s.count,
      aspect: s.aspect,
      model: s.model,
      category: s.category,
      folder: s.folder.trim() || null,
      referenceAssetId: s.reference?.id ?? null,
    };
  }

  dispose() {
    this.gone = true;
  }
}
