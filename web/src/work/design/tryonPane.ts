// The try-on pane's form apart from its view: who stands in as the person, the product,
// the ticked templates and the style, saved after every change, and the start request.
import { errorText, type Asset, type WorkApi } from "../client";
import { Store } from "./jobDriver";
import { assetRef, draftAssetRow, readDraft, writeDraft } from "./forms";
import type { DesignJob, DesignTemplate } from "./rules";
import {
  tryonRoleBlockedReason,
  tryonSelectBlockReason,
  tryonStartBlocked,
  type Character,
  type PersonSource,
} from "./tryonRules";

export interface TryonFormState {
  source: PersonSource;
  characterId: string | null;
  person: Asset | null;
  product: Asset | null;
  selectedIds: string[];
  styleId: string | null;
  roleNotice: string;
  capNotice: string;
  characters: Character[];
  charactersLoading: boolean;
  charactersError: string;
  thumbs: Record<string, string | null>;
}

export interface TryonStart {
  initialSource?: PersonSource;
  initialCharacterId?: string | null;
  initialPerson?: Asset | null;
  initialProduct?: Asset | null;
  initialSelectedIds?: string[];
  initialCharacters?: Character[];
}

export const NO_TRYON_ENGINE = "这个环境没有接上批量引擎。";

export class TryonFormController extends Store<TryonFormState> {
  private templates: DesignTemplate[] = [];
  private autoPick: boolean;
  private asked = new Set<string>();
  private gone = false;
  constructor(
    private api: WorkApi,
    start: TryonStart = {},
  ) {
    const d = readDraft("design-tryon");
    const given = Boolean(start.initialCharacterId || start.initialPerson);
    const selected = start.initialSelectedIds ?? d.templateIds;
    super({
      source: given ? (start.initialSource ?? "character") : d.source,
      characterId: start.initialCharacterId ?? d.characterId,
      person: start.initialPerson ?? (d.person ? { ...draftAssetRow(d.person), category: "character" } : null),
      product: start.initialProduct ?? (d.product ? draftAssetRow(d.product) : null),
      selectedIds: [...selected],
      styleId: d.styleId,
      roleNotice: "",
      capNotice: "",
      characters: start.initialCharacters ?? [],
      charactersLoading: !start.initialCharacters,
      charactersError: "",
      thumbs: {},
    });
    this.autoPick = !start.initialSelectedIds && d.templateIds.length === 0;
  }
  // A change is kept unless said otherwise.
  set(patch: Partial<TryonFormState>, keep = true) {
    if (this.gone) return;
    super.set(patch, keep);
  }
  mount() {
    this.gone = false;
  }
  dispose() {
    this.gone = true;
  }

  save() {
    const s = this.state;
    writeDraft("design-tryon", {
      source: s.source,
      characterId: s.characterId,
      person: s.person ? assetRef(s.person) : null,
      product: s.product ? assetRef(s.product) : null,
      templateIds: s.selectedIds,
      styleId: s.styleId,
    });
  }

  async loadCharacters() {
    if (!this.state.charactersLoading) {
      this.wantPortraits();
      return;
    }
    if (!this.api.listCharacters) {
      this.set({ charactersLoading: false, charactersError: "这个环境没有接上角色列表。" }, false);
      return;
    }
    try {
      const r = (await this.api.listCharacters()) as Character[] | { characters?: unknown } | null;
      const list: Character[] = Array.isArray(r) ? r : Array.isArray(r?.characters) ? r.characters : [];
      this.set({ characters: list, charactersLoading: false, charactersError: "" }, false);
      this.wantPortraits();
    } catch (e) {
      this.set({ charactersLoading: false, charactersError: errorText(e) }, false);
    }
  }

  // Thumbnails are asked for once per asset id.
  wantThumb(a: { id?: string; absPath?: string; bytes?: number | null } | null | undefined) {
    if (!a?.id || !a.absPath || this.asked.has(a.id) || !this.api.thumb) return;
    const id = a.id;
    this.asked.add(id);
    this.api.thumb(a.absPath, a.bytes ?? undefined).then(
      (url) => this.set({ thumbs: { ...this.state.thumbs, [id]: url ?? null } }, false),
      () => this.set({ thumbs: { ...this.state.thumbs, [id]: null } }, false),
    );
  }
  private wantPortraits() {
    for (const c of this.state.characters) if (c.portrait) this.wantThumb(c.portrait);
  }

  // The first time usable templates exist, an empty selection gets the first one.
  templatesLoaded(all: DesignTemplate[], usable: DesignTemplate[]) {
    this.templates = all;
    if (this.autoPick && usable.length) {
      this.autoPick = false;
      if (!this.state.selectedIds.length) this.set({ selectedIds: [usable[0].id] });
    }
  }

  character(): Character | null {
    return this.state.characters.find((c) => c.id === this.state.characterId) ?? null;
  }

  setSource(source: PersonSource) {
    this.set({ source, roleNotice: "" });
  }
  pickCharacter(c: Character) {
    const reason = tryonRoleBlockedReason(c);
    if (reason) return this.set({ roleNotice: `「${c.name}」：${reason}` }, false);
    this.set({ roleNotice: "", characterId: c.id });
  }
  setPerson(a: Asset | null) {
    this.set({ person: a });
    this.wantThumb(a);
  }
  productSized(id: string, size: { width: number; height: number }) {
    if (this.state.product?.id === id) this.set({ product: { ...this.state.product, ...size } }, false);
  }
  setProduct(a: Asset) {
    this.set({ product: a });
    this.wantThumb(a);
  }
  setStyle(id: string | null) {
    this.set({ styleId: id });
  }
  selectBlockReason(t: DesignTemplate, working = this.state.selectedIds) {
    return tryonSelectBlockReason(working, t, this.templates);
  }
  toggleTemplate(t: DesignTemplate) {
    const ids = this.state.selectedIds;
    if (ids.includes(t.id)) return this.set({ selectedIds: ids.filter((x) => x !== t.id), capNotice: "" });
    const reason = this.selectBlockReason(t);
    if (reason) return this.set({ capNotice: reason }, false);
    this.set({ selectedIds: [...ids, t.id], capNotice: "" });
  }
  setSelection(ids: string[]) {
    this.set({ selectedIds: ids, capNotice: "" });
  }

  blockReason(): string | null {
    const s = this.state;
    return tryonStartBlocked({
      source: s.source,
      character: this.character(),
      personAsset: s.person,
      product: s.product,
      selectedIds: s.selectedIds,
    });
  }

  // Only the active person source is sent.
  request() {
    const s = this.state;
    const base = {
      productAssetId: s.product!.id,
      templateIds: s.selectedIds,
      vars: (s.styleId && s.styleId.trim() ? { styleId: s.styleId.trim() } : {}) as Record<string, string>,
    };
    return s.source === "character"
      ? { ...base, characterId: s.characterId }
      : { ...base, personAssetId: s.person?.id ?? null };
  }

  startPlan() {
    return {
      blocked: this.blockReason(),
      create:
        this.api.designTryonCreate && this.state.product
          ? () => this.api.designTryonCreate!(this.request()) as Promise<DesignJob>
          : null,
      missingText: NO_TRYON_ENGINE,
    };
  }
}
