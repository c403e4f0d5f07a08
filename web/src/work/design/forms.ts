// The design panes' saved forms: one record in local storage, read once per page life and
// repaired field by field, so a damaged or foreign record never stops a pane.
import type { Asset } from "../client";
import {
  FESTIVALS,
  looseImageRow,
  MODULE_LIMIT,
  PRODUCT_NAME_LIMIT,
  SCENES,
  SELLING_POINT_LIMIT,
  type AssetRef,
  type Point,
} from "./rules";

export const DRAFT_KEY = "ostrel.work.draft.v1";

export type { AssetRef };
export type CopyMode = "overlay" | "painted" | "both";
export const COPY_MODES: CopyMode[] = ["overlay", "painted", "both"];
export const FREE_ASPECTS = ["1:1", "3:4", "4:3", "16:9", "9:16"] as const;
export const FREE_TARGETS = ["prop", "character", "scene"] as const;
export const FREE_COUNT_MIN = 1;
export const FREE_COUNT_MAX = 8;
export const FREE_PROMPT_LIMIT = 2000;

export interface EcommerceDraft {
  product: AssetRef | null;
  productName: string;
  points: Point[];
  scene: string | null;
  festival: string | null;
  templateIds: string[];
  copyModes: Record<string, CopyMode>;
  styleId: string | null;
}
export interface SetDraft {
  product: AssetRef | null;
  productName: string;
  templateId: string | null;
  scenes: string[];
  copyModes: Record<string, CopyMode>;
  styleId: string | null;
}
export interface TryonDraft {
  source: "character" | "asset";
  characterId: string | null;
  person: AssetRef | null;
  product: AssetRef | null;
  templateIds: string[];
  styleId: string | null;
}
export interface FreeDraft {
  prompt: string;
  count: number;
  aspect: string;
  model: string;
  category: string;
  folder: string;
  reference: AssetRef | null;
  styleId: string | null;
}
export interface PosterDraft {
  templateId: string | null;
  vars: Record<string, string>;
  qr: string;
  hero: AssetRef | null;
  line: "compose" | "direct" | null;
}
export interface DraftState {
  "design-ec": EcommerceDraft;
  "design-set": SetDraft;
  "design-tryon": TryonDraft;
  "design-free": FreeDraft;
  "design-poster": PosterDraft;
}
export type DraftKey = keyof DraftState;

export const emptyEcommerceDraft = (): EcommerceDraft => ({
  product: null,
  productName: "",
  points: [],
  scene: null,
  festival: null,
  templateIds: [],
  copyModes: {},
  styleId: null,
});
export const emptySetDraft = (): SetDraft => ({
  product: null,
  productName: "",
  templateId: null,
  scenes: [],
  copyModes: {},
  styleId: null,
});
export const emptyTryonDraft = (): TryonDraft => ({
  source: "character",
  characterId: null,
  person: null,
  product: null,
  templateIds: [],
  styleId: null,
});
export const emptyFreeDraft = (): FreeDraft => ({
  prompt: "",
  count: 4,
  aspect: "1:1",
  model: "",
  category: "prop",
  folder: "",
  reference: null,
  styleId: null,
});
export const emptyPosterDraft = (): PosterDraft => ({ templateId: null, vars: {}, qr: "", hero: null, line: null });
export const emptyDraftState = (): DraftState => ({
  "design-ec": emptyEcommerceDraft(),
  "design-set": emptySetDraft(),
  "design-tryon": emptyTryonDraft(),
  "design-free": emptyFreeDraft(),
  "design-poster": emptyPosterDraft(),
});
const EMPTY: { [K in DraftKey]: () => DraftState[K] } = {
  "design-ec": emptyEcommerceDraft,
  "design-set": emptySetDraft,
  "design-tryon": emptyTryonDraft,
  "design-free": emptyFreeDraft,
  "design-poster": emptyPosterDraft,
};

// Cuts count UTF-16 code units; anything that is not a text becomes an empty one.
const text = (v: unknown, max: number) => (typeof v === "string" ? v.slice(0, max) : "");
const isObject = (v: unknown): v is Record<string, unknown> => Boolean(v) && typeof v === "object" && !Array.isArray(v);
const optionalId = (v: unknown, max: number) => text(v, max).trim() || null;

export function normalizeAssetRef(v: unknown): AssetRef | null {
  if (!isObject(v)) return null;
  const id = text(v.id, 128).trim();
  const absPath = text(v.absPath, 4096).trim();
  if (!id || !absPath) return null;
  const bytes = typeof v.bytes === "number" && Number.isFinite(v.bytes) && v.bytes >= 0 ? v.bytes : 0;
  return { id, name: text(v.name, 512), absPath, bytes };
}

export function normalizePoints(v: unknown): Point[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter(isObject)
    .map((p) => ({ text: text(p.text, PRODUCT_NAME_LIMIT), guessed: p.guessed === true }))
    .slice(0, SELLING_POINT_LIMIT);
}

export const isCopyMode = (v: unknown): v is CopyMode => COPY_MODES.includes(v as CopyMode);
export function normalizeCopyModes(v: unknown): Record<string, CopyMode> {
  const out: Record<string, CopyMode> = {};
  if (!isObject(v)) return out;
  for (const [k, mode] of Object.entries(v)) if (isCopyMode(mode)) out[k.slice(0, 64)] = mode;
  return out;
}

export function normalizeStringList(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const x of v) {
    if (typeof x !== "string" || !x.trim()) continue;
    const id = x.slice(0, 128);
    if (!out.includes(id)) out.push(id);
  }
  return out;
}

const normalizeStyleId = (v: unknown) => optionalId(v, 200);
const oneOf = <T extends string>(v: unknown, list: readonly T[]): T | null => (list.includes(v as T) ? (v as T) : null);

export function normalizeEcommerceDraft(v: unknown): EcommerceDraft {
  const o = isObject(v) ? v : {};
  return {
    product: normalizeAssetRef(o.product),
    productName: text(o.productName, PRODUCT_NAME_LIMIT),
    points: normalizePoints(o.points),
    scene: oneOf(o.scene, SCENES),
    festival: oneOf(o.festival, FESTIVALS),
    templateIds: normalizeStringList(o.templateIds).slice(0, MODULE_LIMIT),
    copyModes: normalizeCopyModes(o.copyModes),
    styleId: normalizeStyleId(o.styleId),
  };
}

export function normalizeSetDraft(v: unknown): SetDraft {
  const o = isObject(v) ? v : {};
  return {
    product: normalizeAssetRef(o.product),
    productName: text(o.productName, PRODUCT_NAME_LIMIT),
    templateId: optionalId(o.templateId, 128),
    scenes: normalizeStringList(o.scenes),
    copyModes: normalizeCopyModes(o.copyModes),
    styleId: normalizeStyleId(o.styleId),
  };
}

export function normalizeTryonDraft(v: unknown): TryonDraft {
  const o = isObject(v) ? v : {};
  return {
    source: o.source === "asset" ? "asset" : "character",
    characterId: optionalId(o.characterId, 128),
    person: normalizeAssetRef(o.person),
    product: normalizeAssetRef(o.product),
    templateIds: normalizeStringList(o.templateIds),
    styleId: normalizeStyleId(o.styleId),
  };
}

export function freeClampCount(n: unknown): number {
  if (typeof n !== "number" || !Number.isFinite(n)) return FREE_COUNT_MIN;
  return Math.min(FREE_COUNT_MAX, Math.max(FREE_COUNT_MIN, Math.floor(n)));
}

export function normalizeFreeDraft(v: unknown): FreeDraft {
  const o = isObject(v) ? v : {};
  return {
    prompt: text(o.prompt, FREE_PROMPT_LIMIT),
    count: typeof o.count === "number" ? freeClampCount(o.count) : 4,
    aspect: oneOf(o.aspect, FREE_ASPECTS) ?? "1:1",
    model: text(o.model, 200),
    category: oneOf(o.category, FREE_TARGETS) ?? "prop",
    folder: text(o.folder, 1024),
    reference: normalizeAssetRef(o.reference),
    styleId: normalizeStyleId(o.styleId),
  };
}

export function normalizePosterDraft(v: unknown): PosterDraft {
  const o = isObject(v) ? v : {};
  const vars: Record<string, string> = {};
  if (isObject(o.vars)) {
    for (const [k, value] of Object.entries(o.vars)) {
      const key = k.trim().slice(0, 64);
      if (key && typeof value === "string") vars[key] = value.slice(0, 400);
    }
  }
  return {
    templateId: optionalId(o.templateId, 128),
    vars,
    qr: text(o.qr, 2048),
    hero: normalizeAssetRef(o.hero),
    line: o.line === "compose" || o.line === "direct" ? o.line : null,
  };
}

export function normalizeDraftState(v: unknown): DraftState {
  const o = isObject(v) ? v : {};
  return {
    "design-ec": normalizeEcommerceDraft(o["design-ec"]),
    "design-set": normalizeSetDraft(o["design-set"]),
    "design-tryon": normalizeTryonDraft(o["design-tryon"]),
    "design-free": normalizeFreeDraft(o["design-free"]),
    "design-poster": normalizePosterDraft(o["design-poster"]),
  };
}

export const serializeDraftState = (s: DraftState) => JSON.stringify({ version: 1, ...s });

export function loadDraftState(raw: string | null | undefined): DraftState {
  if (!raw) return emptyDraftState();
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return emptyDraftState();
  }
  if (!isObject(parsed)) return emptyDraftState();
  if ("version" in parsed && parsed.version !== 1) return emptyDraftState();
  return normalizeDraftState(parsed);
}

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

let kept: DraftState | null = null;

function readDrafts(): DraftState {
  if (kept) return kept;
  let raw: string | null = null;
  try {
    raw = storage()?.getItem(DRAFT_KEY) ?? null;
  } catch {
    raw = null;
  }
  kept = loadDraftState(raw);
  return kept;
}

export function readDraft<K extends DraftKey>(key: K): DraftState[K] {
  return readDrafts()[key];
}

export function writeDraft<K extends DraftKey>(key: K, entry: DraftState[K]) {
  // Written entries are repaired like stored ones, so a prefill from another view cannot
  // hand a pane a value it does not accept.
  const normalize: { [K in DraftKey]: (v: unknown) => DraftState[K] } = {
    "design-ec": normalizeEcommerceDraft,
    "design-set": normalizeSetDraft,
    "design-tryon": normalizeTryonDraft,
    "design-free": normalizeFreeDraft,
    "design-poster": normalizePosterDraft,
  };
  kept = { ...readDrafts(), [key]: normalize[key](entry) };
  try {
    storage()?.setItem(DRAFT_KEY, serializeDraftState(kept));
  } catch {
    // a full or refused storage only loses the saved form
  }
}

export function clearDraft(key: DraftKey) {
  writeDraft(key, EMPTY[key]());
}

export function forgetDraftsForTests() {
  kept = null;
}

export function draftAssetRow(ref: AssetRef): Asset & { source: string } {
  return looseImageRow({ id: ref.id, name: ref.name, absPath: ref.absPath, bytes: ref.bytes, source: "manual" });
}

export function assetRef(a: { id: string; name: string; absPath: string; bytes?: number | null }): AssetRef {
  return { id: a.id, name: a.name, absPath: a.absPath, bytes: typeof a.bytes === "number" ? a.bytes : 0 };
}
