// The poster pane's state: a reducer over plain values and a controller that runs the
// pane's operations against the work client. The view only reads the state and calls in.
import { errorText, type Asset, type WorkApi } from "../../client";

// What the template, check and background commands answer, read defensively.
type TemplatesAnswer = PosterTemplate[] | { templates?: PosterTemplate[] } | null;
type ChecksAnswer = TemplateCheck[] | { checks?: TemplateCheck[] } | null;
// Where the library kept a committed poster.
interface PosterCommitted {
  jobId?: string;
  folderRel?: string;
  folderAbs?: string;
  setJsonRel?: string | null;
  items?: { fileName?: string; bytes?: number; width?: number; height?: number }[];
}
interface PosterBackground {
  kind?: string;
  path?: string;
  bytes?: number;
  cacheKey?: string | null;
  reason?: string | null;
  degraded?: boolean;
  cached?: boolean;
  [extra: string]: unknown;
}
import { mergeInvalidTemplates, templateInvalidReasons, type TemplateCheck } from "../templates/rules";
import { clearDraft, emptyPosterDraft, readDraft, writeDraft, type AssetRef, type PosterDraft } from "../forms";
import {
  blobToBase64,
  cjkFontAvailable,
  exportPng,
  layoutPoster,
  loadImageFromUrl,
  measurePosterText,
  type Measure,
  type PosterImage,
} from "./posterEngine";
import {
  NO_EXPORT_COMMAND,
  NO_OPEN_DIR_COMMAND,
  NO_POSTER_COMMAND,
  PICK_TEMPLATE_FIRST,
  RERENDER_NOTICE,
  TEMPLATE_GONE,
  clampPosterText,
  effectivePosterLine,
  nextPosterVersion,
  posterBackgroundNotice,
  posterBackgroundReusable,
  posterExportNotice,
  posterTemplateSpec,
  posterVars,
  usablePosterTemplates,
  type PosterSaved,
  type PosterTemplate,
  type PosterLine,
  type PosterVersion,
} from "./posterRules";

export interface RememberedBackground {
  templateId: string;
  heroId: string | null;
  answer: PosterBackground | null;
  picture: PosterImage | null;
}

export interface PosterState {
  templates: PosterTemplate[];
  loading: boolean;
  loadError: string;
  templateId: string | null;
  values: Record<string, string>;
  cuts: Record<string, number>;
  qr: string;
  hero: AssetRef | null;
  heroThumb: string | null;
  heroImage: PosterImage | null;
  line: PosterLine | null;
  pickerOpen: boolean;
  heroPickerOpen: boolean;
  notice: string;
  generating: boolean;
  bgNotice: string;
  genError: string;
  versions: PosterVersion[];
  current: number;
  showResult: boolean;
  resultThumb: string | null;
  resultThumbLoading: boolean;
  exporting: 1 | 2 | null;
  exportNotice: string;
  exportError: string;
  previewMs: number | null;
  previewOverflow: boolean;
  fontMissing: boolean;
  // What the font check answered; null when it failed (then counted as a font being there).
  fontFound: boolean | null;
}

export type PosterAction =
  | { type: "patch"; patch: Partial<PosterState> }
  | { type: "field"; key: string; text: string; cut: number }
  | { type: "version"; version: PosterVersion }
  | { type: "clear"; templateId: string | null };

export function initialPosterState(
  draft: PosterDraft = emptyPosterDraft(),
  initialTemplates: PosterTemplate[] = [],
): PosterState {
  return {
    templates: initialTemplates,
    loading: true,
    loadError: "",
    templateId: draft.templateId,
    values: { ...draft.vars },
    cuts: {},
    qr: draft.qr,
    hero: draft.hero,
    heroThumb: null,
    heroImage: null,
    line: draft.line,
    pickerOpen: false,
    heroPickerOpen: false,
    notice: "",
    generating: false,
    bgNotice: "",
    genError: "",
    versions: [],
    current: 1,
    showResult: false,
    resultThumb: null,
    resultThumbLoading: false,
    exporting: null,
    exportNotice: "",
    exportError: "",
    previewMs: null,
    previewOverflow: false,
    fontMissing: false,
    fontFound: null,
  };
}

export function posterReducer(s: PosterState, a: PosterAction): PosterState {
  switch (a.type) {
    case "patch":
      return { ...s, ...a.patch };
    case "field":
      return { ...s, values: { ...s.values, [a.key]: a.text }, cuts: { ...s.cuts, [a.key]: a.cut } };
    case "version":
      return { ...s, versions: [...s.versions, a.version], current: a.version.version, showResult: true };
    case "clear":
      return {
        ...s,
        templateId: a.templateId,
        values: {},
        cuts: {},
        qr: "",
        hero: null,
        heroThumb: null,
        heroImage: null,
        line: null,
        notice: "",
        bgNotice: "",
        genError: "",
        versions: [],
        current: 1,
        showResult: false,
        resultThumb: null,
        exportNotice: "",
        exportError: "",
      };
  }
}

export interface PosterDeps {
  api: WorkApi;
  measure?: Measure;
  createCanvas?: () => HTMLCanvasElement | null;
  loadImage?: (url: string) => Promise<PosterImage>;
  fontCheck?: () => boolean;
  now?: () => number;
}

const usable = (s: PosterState) => s.templates;
const findTemplate = (s: PosterState, id: string | null | undefined) =>
  id ? (usable(s).find((t) => t.id === id) ?? null) : null;

export class PosterController {
  private state: PosterState;
  private listeners = new Set<() => void>();
  private remembered: RememberedBackground | null = null;
  private choseFirst = false;
  private heroToken = 0;
  private thumbToken = 0;
  private alive = true;
  readonly measure: Measure;
  private readonly createCanvas: () => HTMLCanvasElement | null;
  private readonly loadImage: (url: string) => Promise<PosterImage>;
  private readonly now: () => number;

  constructor(
    private deps: PosterDeps,
    initialTemplates: PosterTemplate[] = [],
  ) {
    this.state = initialPosterState(readDraft("design-poster"), initialTemplates);
    this.measure = deps.measure ?? measurePosterText;
    this.createCanvas =
      deps.createCanvas ?? (() => (typeof document === "undefined" ? null : document.createElement("canvas")));
    this.loadImage = deps.loadImage ?? loadImageFromUrl;
    this.now = deps.now ?? (() => (typeof performance !== "undefined" ? performance.now() : Date.now()));
  }

  getState = () => this.state;
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };

  private dispatch(a: PosterAction) {
    if (!this.alive) return;
    this.state = posterReducer(this.state, a);
    for (const fn of this.listeners) fn();
  }
  private patch(patch: Partial<PosterState>) {
    this.dispatch({ type: "patch", patch });
  }
  private save() {
    const s = this.state;
    writeDraft("design-poster", {
      templateId: s.templateId,
      vars: { ...s.values },
      qr: s.qr,
      hero: s.hero,
      line: s.line,
    });
  }

  get template() {
    return findTemplate(this.state, this.state.templateId);
  }

  async mount() {
    // A view may be mounted, dropped and mounted again (React's development checks do it):
    // only answers that arrive while it is away are dropped.
    this.alive = true;
    let fontFound: boolean | null = null;
    try {
      fontFound = (this.deps.fontCheck ?? cjkFontAvailable)() === true;
    } catch {
      fontFound = null;
    }
    this.patch({ fontFound, fontMissing: fontFound === false });
    if (this.state.hero) void this.loadHero(this.state.hero);
    const api = this.deps.api;
    if (!api.designTemplates) return this.patch({ loading: false });
    try {
      const [templates, checks] = await Promise.all([
        api.designTemplates("poster") as Promise<TemplatesAnswer>,
        (api.designValidate
          ? api.designValidate("poster").catch(() => [])
          : Promise.resolve([])) as Promise<ChecksAnswer>,
      ]);
      if (!this.alive) return;
      const checkList = Array.isArray(checks) ? checks : (checks?.checks ?? []);
      const loaded = mergeInvalidTemplates(
        Array.isArray(templates) ? templates : (templates?.templates ?? []),
        checkList,
        "poster",
      );
      const list = usablePosterTemplates(loaded, templateInvalidReasons(checkList));
      this.patch({ templates: list, loading: false, loadError: "" });
      if (list.length && !this.choseFirst && !findTemplate(this.state, this.state.templateId)) {
        this.choseFirst = true;
        this.patch({ templateId: list[0].id });
        this.save();
      }
    } catch (e) {
      this.patch({ loading: false, loadError: errorText(e) });
    }
  }

  unmount() {
    this.alive = false;
  }

  chooseTemplate(id: string | null) {
    this.patch({ templateId: id, pickerOpen: false });
    this.save();
  }

  onFieldChange(key: string, limit: number, raw: string) {
    const { text, cut } = clampPosterText(raw, limit);
    this.dispatch({ type: "field", key, text, cut });
    this.save();
  }

  setQr(qr: string) {
    this.patch({ qr });
    this.save();
  }

  setLine(line: PosterLine) {
    this.patch({ line });
    this.save();
  }

  setHero(asset: Asset | AssetRef | null) {
    const hero = asset
      ? { id: asset.id, name: asset.name, absPath: asset.absPath, bytes: Number(asset.bytes) || 0 }
      : null;
    this.patch({ hero, heroThumb: null, heroImage: null, heroPickerOpen: false });
    this.save();
    if (hero) void this.loadHero(hero);
    else this.heroToken++;
  }

  private async loadHero(hero: AssetRef) {
    const token = ++this.heroToken;
    const url = await this.thumbOf(hero.absPath, hero.bytes);
    if (token !== this.heroToken) return;
    this.patch({ heroThumb: url });
    const picture = url ? await this.decode(url) : null;
    if (token === this.heroToken) this.patch({ heroImage: picture });
  }

  private async thumbOf(path: string | null | undefined, bytes?: number | null): Promise<string | null> {
    if (!path || !this.deps.api.thumb) return null;
    try {
      return await this.deps.api.thumb(path, bytes);
    } catch {
      return null;
    }
  }

  private async decode(url: string): Promise<PosterImage | null> {
    try {
      return await this.loadImage(url);
    } catch {
      return null;
    }
  }

  setPickerOpen(pickerOpen: boolean) {
    this.patch({ pickerOpen });
  }
  setHeroPickerOpen(heroPickerOpen: boolean) {
    this.patch({ heroPickerOpen });
  }
  showDirectNotice(on: boolean, text: string) {
    this.patch({ notice: on ? text : "" });
  }
  previewDrawn(ms: number, overflow: boolean) {
    if (this.state.previewMs === ms && this.state.previewOverflow === overflow) return;
    this.patch({ previewMs: ms, previewOverflow: overflow });
  }
  backToResult() {
    this.patch({ showResult: true, notice: "" });
    void this.loadResultThumb();
  }
  selectVersion(version: number) {
    this.patch({ current: version });
    void this.loadResultThumb();
  }

  async ensureBackground(
    templateId: string,
    heroId: string | null,
  ): Promise<{ answer: PosterBackground | null; picture: PosterImage | null }> {
    if (this.remembered && posterBackgroundReusable(this.remembered, templateId, heroId)) return this.remembered;
    const api = this.deps.api;
    if (!api.posterBackground) throw new Error(NO_POSTER_COMMAND);
    const answer = (await api.posterBackground(templateId, heroId)) as PosterBackground | null;
    let picture: PosterImage | null = null;
    if (answer?.kind === "image" && answer.path && api.thumb) {
      const url = await this.thumbOf(answer.path, answer.bytes);
      picture = url ? await this.decode(url) : null;
    }
    this.remembered = { templateId, heroId, answer, picture };
    return this.remembered;
  }

  renderBlob(
    template: PosterTemplate,
    values: Record<string, string>,
    background: PosterImage | null,
    hero: PosterImage | null,
    scale: number,
  ) {
    const start = this.now();
    const layout = layoutPoster(posterTemplateSpec(template), values, this.measure);
    const canvas = this.createCanvas();
    if (!canvas || !canvas.getContext("2d")) throw new Error("这个环境没有 canvas 2D，无法导出 PNG");
    canvas.width = layout.canvas.width;
    canvas.height = layout.canvas.height;
    const images: Record<string, PosterImage> = {};
    if (background) images.background = background;
    if (hero) images.hero = hero;
    const png = exportPng(canvas, scale, layout, images);
    const m = scale === 2 ? 2 : 1;
    return {
      png,
      width: layout.canvas.width * m,
      height: layout.canvas.height * m,
      renderMs: this.now() - start,
      overflow: layout.overflow,
    };
  }

  async onGenerate() {
    const s = this.state;
    const template = this.template;
    if (!template) return this.patch({ notice: PICK_TEMPLATE_FIRST });
    const api = this.deps.api;
    if (!api.posterBackground || !api.posterCommit) return this.patch({ notice: NO_POSTER_COMMAND });
    this.patch({ generating: true, bgNotice: "", genError: "", exportNotice: "", exportError: "" });
    try {
      const heroId = s.hero?.id ?? null;
      const { answer, picture } = await this.ensureBackground(template.id, heroId);
      const bgNotice = posterBackgroundNotice(answer?.degraded, answer?.reason);
      if (bgNotice) this.patch({ bgNotice });
      const vars = posterVars(s.values, s.qr);
      const rendered = this.renderBlob(template, vars, picture, this.state.heroImage, 1);
      const pngBase64 = await blobToBase64(rendered.png);
      const line = effectivePosterLine(s.values, s.line, template.line).line;
      const out = (await api.posterCommit({
        templateId: template.id,
        vars,
        line,
        cacheKey: answer?.cacheKey ?? null,
        backgroundKind: answer?.kind ?? null,
        degraded: answer?.degraded === true,
        reason: answer?.reason ?? null,
        exportScale: 1,
        renderMs: Math.round(rendered.renderMs),
        pngBase64,
      })) as { commit?: PosterCommitted } | null;
      const commit: PosterCommitted = out?.commit ?? {};
      const item = Array.isArray(commit.items) ? commit.items[0] : null;
      const fileName = item?.fileName ?? "海报-v1.png";
      const folderAbs = commit.folderAbs ?? "";
      const version: PosterVersion = {
        version: nextPosterVersion(this.state.versions),
        jobId: commit.jobId ?? "",
        folderRel: commit.folderRel ?? "",
        folderAbs,
        setJsonRel: commit.setJsonRel ?? null,
        fileName,
        absPath: `${folderAbs}/${fileName}`,
        bytes: item?.bytes ?? rendered.png.size,
        width: item?.width ?? rendered.width,
        height: item?.height ?? rendered.height,
        renderMs: rendered.renderMs,
        bgCached: answer?.cached === true,
        bgCacheKey: answer?.cacheKey ?? null,
        values: { ...s.values },
        qr: s.qr,
        line,
        createdAt: Date.now(),
        templateId: template.id,
        heroAbsPath: s.hero?.absPath ?? null,
        bgPath: answer?.kind === "image" && answer.path ? answer.path : null,
      };
      this.dispatch({ type: "version", version });
      void this.loadResultThumb();
    } catch (e) {
      this.patch({ genError: errorText(e) });
    } finally {
      this.patch({ generating: false });
    }
  }

  shownVersion(): PosterVersion | null {
    const { versions, current } = this.state;
    return versions.find((v) => v.version === current) ?? versions[versions.length - 1] ?? null;
  }

  private async loadResultThumb() {
    const v = this.shownVersion();
    if (!v) return;
    const token = ++this.thumbToken;
    this.patch({ resultThumbLoading: true, resultThumb: null });
    const url = await this.thumbOf(v.absPath, v.bytes);
    if (token === this.thumbToken) this.patch({ resultThumb: url, resultThumbLoading: false });
  }

  onRerender() {
    const v = this.shownVersion();
    if (!v) return;
    const patch: Partial<PosterState> = {
      values: { ...v.values },
      cuts: {},
      qr: v.qr,
      line: v.line,
      showResult: false,
      exportNotice: "",
      exportError: "",
      notice: RERENDER_NOTICE,
    };
    if (findTemplate(this.state, v.templateId)) patch.templateId = v.templateId;
    this.patch(patch);
    this.save();
  }

  async onExport(scale: 1 | 2) {
    const v = this.shownVersion();
    if (!v) return;
    const api = this.deps.api;
    if (!api.posterExport) return this.patch({ exportError: NO_EXPORT_COMMAND });
    const template = findTemplate(this.state, v.templateId);
    if (!template) return this.patch({ exportError: TEMPLATE_GONE });
    this.patch({ exporting: scale, exportNotice: "", exportError: "" });
    try {
      const bgUrl = await this.thumbOf(v.bgPath);
      const background = bgUrl ? await this.decode(bgUrl) : null;
      const heroUrl = await this.thumbOf(v.heroAbsPath);
      const hero = heroUrl ? await this.decode(heroUrl) : null;
      const rendered = this.renderBlob(template, posterVars(v.values, v.qr), background, hero, scale);
      const pngBase64 = await blobToBase64(rendered.png);
      const answer = (await api.posterExport({
        jobId: v.jobId,
        version: v.version,
        scale,
        pngBase64,
      })) as PosterSaved | null;
      this.patch({ exportNotice: posterExportNotice(answer) });
    } catch (e) {
      this.patch({ exportError: errorText(e) });
    } finally {
      this.patch({ exporting: null });
    }
  }

  async onReveal() {
    const v = this.shownVersion();
    const api = this.deps.api;
    if (!api.posterOpenDir) return this.patch({ exportError: NO_OPEN_DIR_COMMAND });
    this.patch({ exportError: "" });
    if (!v) return;
    try {
      await api.posterOpenDir(v.jobId);
    } catch (e) {
      this.patch({ exportError: errorText(e) });
    }
  }

  clearAll() {
    clearDraft("design-poster");
    this.remembered = null;
    this.heroToken++;
    this.dispatch({ type: "clear", templateId: this.state.templates[0]?.id ?? null });
  }
}
