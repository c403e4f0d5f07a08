// Remaking an earlier design batch: whether its stored parameters still allow it, and the
// prefilled pane form built from them. The form goes through the saved-form memory, whose
// normalisation repairs whatever slips past the limits here.
import { freeClampCount, type AssetRef } from "./forms";
import type { OutputDetail } from "./recentRules";

export const REMAKE_CHECKING = "正在核对这一批的参数…";
export const POSTER_REMAKE_REASON = "海报不支持「重新制作」：在结果页点「改字重出」";
export const UNKNOWN_KIND = "这一批不能重新制作（不认识的成品形态）";
export const PARAMS_MISSING = "这条批次的参数没存全，无法重新制作";
export const PRODUCT_MISSING_NOTICE = "原商品图已丢失，请重新选择";

const SCENES = ["温馨室内", "都市街头", "自然风光", "艺术创意"];
const FESTIVALS = ["春节", "情人节", "中秋", "双11"];
const ASPECTS = ["1:1", "3:4", "4:3", "16:9", "9:16"];
const MODES = ["overlay", "painted", "both"];

// Readers of stored values: a text cut to its limit, anything else empty.
export const str = (v: unknown, max = 4096): string => (typeof v === "string" ? v.slice(0, max) : "");
export const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
export const strList = (v: unknown, max = 128): string[] =>
  Array.isArray(v)
    ? v.filter((x): x is string => typeof x === "string" && x.trim() !== "").map((x) => x.slice(0, max))
    : [];
export const oneOf = <T extends string>(v: unknown, choices: readonly T[]): T | null =>
  typeof v === "string" && (choices as readonly string[]).includes(v) ? (v as T) : null;
export function basename(path: string): string {
  const t = path.replace(/[\\/]+$/, "");
  const i = Math.max(t.lastIndexOf("/"), t.lastIndexOf("\\"));
  return i >= 0 ? t.slice(i + 1) : t;
}

export function refOf(id: unknown, path: unknown, name: unknown): AssetRef | null {
  const i = str(id, 128).trim();
  const p = str(path, 4096).trim();
  if (!i || !p) return null;
  return { id: i, name: str(name, 512).trim() || basename(p).slice(0, 512), absPath: p, bytes: 0 };
}

export const itemPromptMissing = (items: { prompt?: unknown }[]) => items.some((i) => !str(i?.prompt).trim());

// The stored style of a batch. Try-on batches keep it among the template variables, which
// sit under the job's own `vars`; other batches keep it on the detail or in their vars.
export function styleIdOf(detail: OutputDetail): string | null {
  const vars = obj(detail.vars);
  const raw =
    detail.kind === "tryon"
      ? str(vars.styleId) || str(obj(vars.vars).styleId)
      : str(detail.styleId) || str(vars.styleId);
  const id = raw.slice(0, 200).trim();
  return id || null;
}

// Image index → mode and image index → role become role → mode. A shot made both ways is
// stored as two images of one role, one with text space and one painted: that is "both".
export function setCopyModesByRole(vars: unknown): Record<string, string> {
  const v = obj(vars);
  const modes = obj(v.copyModes);
  const roles = obj(v.roles);
  const seen: Record<string, Set<string>> = {};
  for (const [slot, mode] of Object.entries(modes)) {
    if (!oneOf(mode, MODES)) continue;
    const role = str(roles[slot], 64).trim();
    if (role) (seen[role] ??= new Set()).add(mode as string);
  }
  const out: Record<string, string> = {};
  for (const [role, set] of Object.entries(seen)) {
    out[role] = set.has("both") || (set.has("overlay") && set.has("painted")) ? "both" : [...set][0];
  }
  return out;
}

export function pointsFromVars(vars: unknown): { text: string; guessed: false }[] {
  const v = obj(vars);
  const out: { text: string; guessed: false }[] = [];
  for (const k of ["selling_point_1", "selling_point_2", "selling_point_3"]) {
    const t = str(v[k], 40).trim();
    if (t) out.push({ text: t, guessed: false });
  }
  return out;
}

export type RemakeKind = "ecommerce" | "set" | "tryon" | "free";
export interface Prefill {
  node: string;
  scope: RemakeKind;
  form: Record<string, unknown>;
}

export function buildPrefill(detail: OutputDetail, kind: string, productMissing: boolean): Prefill | null {
  const vars = obj(detail.vars);
  const styleId = styleIdOf(detail);
  const productName = str(vars.product_name, 40).trim() || str(detail.productName, 40).trim();
  const product = productMissing
    ? null
    : refOf(detail.productAssetId, detail.productAssetPath, str(vars.product_name).trim() || detail.productName);
  const templateIds = strList(detail.templateIds);
  if (kind === "ecommerce") {
    return {
      node: "design-ec",
      scope: "ecommerce",
      form: {
        product,
        productName,
        points: pointsFromVars(vars),
        scene: oneOf(vars.scene, SCENES),
        festival: oneOf(vars.festival, FESTIVALS),
        templateIds,
        copyModes: {},
        styleId,
      },
    };
  }
  if (kind === "set") {
    return {
      node: "design-set",
      scope: "set",
      form: {
        product,
        productName,
        templateId: templateIds[0] ?? null,
        scenes: strList(vars.scenes),
        copyModes: setCopyModesByRole(vars),
        styleId,
      },
    };
  }
  if (kind === "tryon") {
    const characterId = str(vars.characterId, 128).trim() || null;
    const tryonProduct = productMissing
      ? null
      : refOf(
          str(detail.productAssetId) || vars.productAssetId,
          str(vars.productAbsPath) || detail.productAssetPath,
          str(vars.productName) || detail.productName,
        );
    return {
      node: "design-tryon",
      scope: "tryon",
      form: {
        source: characterId ? "character" : "asset",
        characterId,
        person: refOf(vars.personAssetId, vars.personAbsPath, vars.personName),
        product: tryonProduct,
        templateIds,
        styleId,
      },
    };
  }
  if (kind === "free") {
    const total =
      typeof detail.total === "number" && detail.total > 0
        ? detail.total
        : typeof vars.count === "number"
          ? vars.count
          : 4;
    return {
      node: "design-free",
      scope: "free",
      form: {
        prompt: str(vars.prompt, 2000),
        count: freeClampCount(total),
        aspect: oneOf(vars.aspect, ASPECTS) ?? "1:1",
        model: str(vars.model, 200),
        category: str(vars.category, 32).trim() || str(detail.category, 32).trim() || "prop",
        folder: str(vars.folder, 1024),
        reference: refOf(vars.referenceAssetId, vars.refAbsPath, null),
        styleId,
      },
    };
  }
  return null;
}

export interface CloneState {
  ready?: boolean;
  blockCode?: string | null;
  blockText?: string | null;
}
export interface RemakeAnalysis {
  disabled: boolean;
  reason: string;
  productMissing: boolean;
  prefill: Prefill | null;
}

const off = (reason: string): RemakeAnalysis => ({ disabled: true, reason, productMissing: false, prefill: null });

export function analyzeRemake({
  detail,
  cloneState,
  styleIds,
}: {
  detail: OutputDetail | null | undefined;
  cloneState: CloneState | null | undefined;
  styleIds: string[] | null | undefined;
}): RemakeAnalysis {
  if (!detail) return off(REMAKE_CHECKING);
  const kind = String(detail.kind ?? "");
  if (!["ecommerce", "set", "tryon", "free"].includes(kind))
    return off(kind === "poster" ? POSTER_REMAKE_REASON : UNKNOWN_KIND);
  if (cloneState && cloneState.ready === false && cloneState.blockCode === "clone_params_missing")
    return off(str(cloneState.blockText).trim() || PARAMS_MISSING);
  const items = Array.isArray(detail.items) ? detail.items : [];
  if (!items.length) return off("这一批没有可复制的镜头");
  const vars = obj(detail.vars);
  const templated = kind !== "free";
  if (templated) {
    if (!strList(detail.templateIds).length) return off("这一批没有模板记录（没有 templateIds）");
    if (itemPromptMissing(items)) return off(PARAMS_MISSING);
  } else if (!str(vars.prompt).trim()) return off("这一批没有 prompt 记录");
  const productId = str(detail.productAssetId).trim();
  const productPath = str(detail.productAssetPath).trim();
  if (templated) {
    if (!productId) return off("这一批没有商品图记录，无法重新制作");
    if (!productPath) return off("原商品图已从素材库删除，无法重新制作");
  }
  const productMissing = Boolean(productId && productPath && cloneState?.blockCode === "source_asset_missing");
  const style = styleIdOf(detail);
  if (style && Array.isArray(styleIds) && !styleIds.includes(style)) return off("原风格已不存在，换个风格再试");
  const prefill = buildPrefill(detail, kind, productMissing);
  if (!prefill) return off(UNKNOWN_KIND);
  return { disabled: false, reason: "", productMissing, prefill };
}
