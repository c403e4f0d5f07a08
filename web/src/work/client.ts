// The work library's command client: one object whose operations each call one native
// command, plus the file-address and thumbnail helpers every work pane shares.
import { type CommandArgs, type CommandName, convertFileSrc, inShell, invoke } from "../shell/shell";
import { open as openDialog, revealItemInDir } from "../shell/bindings";
import { errorText } from "../lib/errorText";
import { copyText } from "../lib/clipboard";

// Every work pane reads failures and copies texts through the client.
export { copyText, errorText };

// A command's arguments, or one of them, as the native side declares them.
type Args<K extends CommandName> = CommandArgs[K];
type Arg<K extends CommandName, F extends keyof Args<K>> = Args<K>[F];

export interface Asset {
  id: string;
  category: string;
  folder: string;
  name: string;
  storedName: string;
  relPath: string;
  absPath: string;
  sha256?: string;
  bytes?: number;
  mediaKind: string;
  width?: number | null;
  height?: number | null;
  durationMs?: number | null;
}

export interface Listing {
  assets: Asset[];
  folders: { name: string; rel: string }[];
  canCreateFolder?: boolean;
  stamp?: string;
  unchanged?: boolean;
}

// The work library's own settings.
export interface WorkSettings {
  rootOk?: boolean;
  materialRoot?: string;
  suggestedRoot?: string;
  suggestedRootExpanded?: string;
  rootError?: string;
  imageModel?: unknown;
  [extra: string]: unknown;
}

// One video model the page can pick for a project.
export interface VideoModelOption {
  provider: string;
  model: string;
  label?: string;
  [extra: string]: unknown;
}

// A work project as the native side keeps it.
export interface WorkProject {
  id: string;
  name: string;
  format: string;
  absPath: string;
  description?: string;
  assignee?: string | null;
  modelProvider?: string | null;
  modelName?: string | null;
  renderRoute?: string | null;
  [extra: string]: unknown;
}

// One reference of a project: an asset of the library, or a character with its portrait.
export interface ProjectRef {
  id: string;
  kind?: string;
  name?: string;
  role?: string;
  mediaKind?: string;
  absPath?: string;
  relPath?: string;
  bytes?: number | null;
  durationMs?: number | null;
  width?: number | null;
  height?: number | null;
  source?: string;
  voiceId?: string;
  assetId?: string;
  characterId?: string;
  consistencyNote?: string;
  portrait?: RefMedia | null;
  voice?: RefMedia | null;
  [extra: string]: unknown;
}
type RefMedia = {
  id?: string;
  absPath?: string;
  bytes?: number | null;
  width?: number | null;
  height?: number | null;
  durationMs?: number | null;
  voiceId?: string;
};

// A text asset read for the viewer, or why it was not.
export interface AssetText {
  ok?: boolean;
  text?: string;
  tooLarge?: boolean;
  message?: string;
  bytes?: number | null;
}

export type AssetSrc = { ok: true; url: string; path: string } | { ok: false; reason: string; message: string };

export const THUMB_READ_LIMIT = 2 * 1024 * 1024;

const nul = <T>(v: T | undefined | null): T | null => (v === undefined ? null : v);

// Page-wide, for the page's life: failures are remembered too, so a file that could not
// be served is not asked for again.
const srcCache = new Map<string, AssetSrc>();
const thumbCache = new Map<string, string>();

export function forgetWorkCachesForTests() {
  srcCache.clear();
  thumbCache.clear();
}

export async function resolveAssetSrc(path: string): Promise<AssetSrc> {
  const known = srcCache.get(path);
  if (known) return known;
  let result: AssetSrc;
  try {
    const answer = await invoke("work_asset_check", { path });
    if (answer?.ok && typeof answer.path === "string" && inShell()) {
      result = { ok: true, url: convertFileSrc(answer.path), path: answer.path };
    } else {
      result = {
        ok: false,
        reason: (typeof answer?.reason === "string" && answer.reason) || "unavailable",
        message: (typeof answer?.message === "string" && answer.message) || "应用内打不开这个文件",
      };
    }
  } catch (e) {
    result = { ok: false, reason: "ipc_failed", message: errorText(e) };
  }
  srcCache.set(path, result);
  return result;
}

// A thumbnail address for an image file, or nothing. A file the address check refused as
// outside the material root is never read another way: the native scope is the boundary.
// With `edge`, the native side scales the picture so its shorter side is that many pixels:
// a grid then decodes thumbnails, not the originals.
export async function thumb(path: string, bytes?: number | null, edge?: number): Promise<string | null> {
  const key = edge ? `${edge}:${path}` : path;
  const known = thumbCache.get(key);
  if (known) return known;
  let src: AssetSrc;
  try {
    src = await resolveAssetSrc(path);
  } catch {
    src = { ok: false, reason: "ipc_failed", message: "解析失败" };
  }
  if (src.ok) {
    const url = edge ? `${src.url}?w=${edge}` : src.url;
    thumbCache.set(key, url);
    return url;
  }
  if (src.reason === "outside_root") return null;
  if (typeof bytes === "number" && Number.isFinite(bytes) && bytes > THUMB_READ_LIMIT) return null;
  try {
    const b64 = await invoke("read_file_base64", { path });
    const url = "data:image/*;base64," + b64;
    thumbCache.set(key, url);
    return url;
  } catch {
    return null;
  }
}

export function forgetThumb(path: string) {
  for (const key of [...thumbCache.keys()])
    if (key === path || key.slice(key.indexOf(":") + 1) === path) thumbCache.delete(key);
}

export const readAssetText = (path: string): Promise<AssetText | null> => invoke("work_asset_text", { path });

// The material root is taken only from this dialog; it opens on the root the user chose, or
// the suggested one the program just made at the user's word.
export async function pickDirectory(): Promise<string | null> {
  const chosen = await openDialog({ purpose: "material_root", start: "material_root" });
  return chosen || null;
}

export const defaultReveal = (path: string) => revealItemInDir(path);

export type RevealResult = { ok: boolean; via: "reveal" | "open-dir"; error?: string };

export function makeReveal(
  openDir: (path: string) => Promise<unknown>,
  reveal: (path: string) => Promise<unknown> = defaultReveal,
) {
  return async (path: string): Promise<RevealResult> => {
    try {
      await reveal(path);
      return { ok: true, via: "reveal" };
    } catch (first) {
      const a = errorText(first);
      try {
        await openDir(path);
        return { ok: true, via: "open-dir", error: a };
      } catch (second) {
        const b = errorText(second);
        return { ok: false, via: "open-dir", error: a === b ? a : `${a}；${b}` };
      }
    }
  };
}

export const ACTION_BAR_HEIGHT = 56;
export function workActionBarContentInset(footerHeight = 0): number {
  const h = Math.max(0, Math.round(footerHeight || 0));
  return 92 + (h > 0 ? h + 4 : 0);
}

const call = invoke;

// A design batch made, kept, retried, cancelled or thinned anywhere on the page, or a new
// material root the batches are kept under: the recent outputs column reads its list again
// instead of waiting for a manual refresh.
const outputsListeners = new Set<() => void>();
export function onDesignOutputsChanged(fn: () => void): () => void {
  outputsListeners.add(fn);
  return () => void outputsListeners.delete(fn);
}
export function designOutputsChanged() {
  for (const fn of [...outputsListeners]) fn();
}
const announcing =
  <A extends unknown[], R>(run: (...args: A) => Promise<R>) =>
  async (...args: A) => {
    const answer = await run(...args);
    designOutputsChanged();
    return answer;
  };

export function createWorkApi() {
  return {
    getSettings: () => call("work_settings_get"),
    setRoot: announcing((root: string) => call("work_settings_set", { materialRoot: root })),
    initRoot: () => call("work_root_init"),
    // The suggested root, made by the native side at its own place: its path.
    makeSuggestedRoot: () => call("work_root_make_suggested"),
    // With `since`, the stamp of a listing already held: an unchanged one answers `unchanged`.
    list: (category: string, folder: string, recursive = false, since?: string) =>
      call("asset_list", {
        category,
        folder,
        recursive: Boolean(recursive),
        ...(since ? { since } : {}),
      }) as Promise<Listing>,
    importFiles: (paths: string[], category: string, folder: string) =>
      call("asset_import", { paths, category, folder }),
    createFolder: (category: string, parent: string, name: string) => call("folder_create", { category, parent, name }),
    renameFolder: (category: string, path: string, name: string) => call("folder_rename", { category, path, name }),
    deleteFolder: (category: string, path: string) => call("folder_delete", { category, path }),
    deleteAsset: (id: string) => call("asset_delete", { id }),
    renameAsset: (id: string, newBaseName: string) => call("asset_rename", { id, newBaseName }),
    moveAsset: (category: string, fromRel: string, toRelDir: string) =>
      call("work_asset_move", { category, fromRel, toRelDir }),
    describeImage: (id: string) => call("work_image_describe", { id }),
    designTemplates: (category?: string | null) => call("work_design_templates", { category: nul(category) }),
    designValidate: (category?: string | null) => call("work_design_validate", { category: nul(category) }),
    compileDesignTemplate: (templateId: string, vars: Arg<"work_design_compile", "vars">) =>
      call("work_design_compile", { templateId, vars }),
    styleList: (scope?: string | null) => call("work_style_list", { scope: nul(scope) }),
    designJobCreate: announcing((input: Arg<"design_job_create", "input">) => call("design_job_create", { input })),
    designSetCreate: announcing((input: Arg<"design_set_create", "input">) => call("design_set_create", { input })),
    designFreeCreate: announcing((input: Arg<"design_free_create", "input">) => call("design_free_create", { input })),
    designTryonCreate: announcing((input: Arg<"design_tryon_create", "input">) =>
      call("design_tryon_create", { input }),
    ),
    designJobGet: (jobId: string) => call("design_job_get", { jobId }),
    designJobCancel: announcing((jobId: string) => call("design_job_cancel", { jobId })),
    designJobRetryItem: announcing((jobId: string, itemId: string) => call("design_job_retry_item", { jobId, itemId })),
    designJobCommit: announcing((jobId: string, itemIds: string[]) => call("design_job_commit", { jobId, itemIds })),
    posterBackground: (templateId: string, heroAssetId?: string | null) =>
      call("work_poster_background", { templateId, heroAssetId: nul(heroAssetId) }),
    posterCommit: announcing((r: Args<"work_poster_commit">) =>
      call("work_poster_commit", {
        templateId: r.templateId,
        vars: r.vars,
        line: nul(r.line),
        cacheKey: nul(r.cacheKey),
        backgroundKind: nul(r.backgroundKind),
        reason: nul(r.reason),
        degraded: Boolean(r.degraded),
        exportScale: r.exportScale ?? 2,
        renderMs: r.renderMs ?? 0,
        pngBase64: r.pngBase64,
      }),
    ),
    posterExport: (r: Omit<Args<"work_poster_export">, never>) =>
      call("work_poster_export", { jobId: r.jobId, version: r.version, scale: r.scale, pngBase64: r.pngBase64 }),
    posterOpenDir: (jobId: string) => call("work_poster_open_dir", { jobId }),
    designSetPage: (setId: string) => call("design_set_page", { setId }),
    designSetRemoveItem: announcing((setId: string, itemId: string) =>
      call("design_set_remove_item", { setId, itemId }),
    ),
    designSetDownloadZip: (setId: string) => call("design_set_download_zip", { setId }),
    designOutputsRecent: (scope: string, limit: number) => call("design_outputs_recent", { scope, limit }),
    designOutputDetail: (jobId: string) => call("design_output_detail", { jobId }),
    designJobCloneState: (jobId: string) => call("design_job_clone_state", { jobId }),
    imageGenerate: (r: Omit<Args<"work_image_generate">, "provider">) =>
      call("work_image_generate", {
        prompt: r.prompt,
        n: r.n,
        aspect: r.aspect,
        category: r.category,
        folder: r.folder,
        model: nul(r.model),
      }),
    imageModels: () => call("work_image_model_options"),
    rememberImageModel: (model: string | null) => call("work_image_model_remember", { model }),
    imageCommit: (r: Args<"work_image_commit">) =>
      call("work_image_commit", { jobId: r.jobId, keepIndexes: r.keepIndexes, category: r.category, folder: r.folder }),
    imageDiscard: (jobId: string) => call("work_image_discard", { jobId }),
    listCharacters: () => call("character_list"),
    createCharacter: (r: Args<"character_create">) =>
      call("character_create", {
        name: r.name,
        description: r.description,
        portraitAssetId: nul(r.portraitAssetId),
        voiceAssetId: nul(r.voiceAssetId),
      }),
    updateCharacter: (id: string, r: Omit<Args<"character_update">, "id">) =>
      call("character_update", {
        id,
        name: r.name,
        description: r.description,
        portraitAssetId: nul(r.portraitAssetId),
        voiceAssetId: nul(r.voiceAssetId),
        consistencyNote: nul(r.consistencyNote),
      }),
    deleteCharacter: (id: string, force = false) => call("character_delete", { id, force: Boolean(force) }),
    listProjects: () => call("project_list"),
    createProject: (r: Args<"project_create">) =>
      call("project_create", {
        name: r.name,
        format: r.format,
        description: r.description ?? "",
        modelProvider: nul(r.modelProvider),
        modelName: nul(r.modelName),
        renderRoute: nul(r.renderRoute),
      }),
    updateProject: (id: string, patch: Omit<Args<"project_update">, "id">) =>
      call("project_update", {
        id,
        description: nul(patch.description),
        assignee: nul(patch.assignee),
        modelProvider: nul(patch.modelProvider),
        modelName: nul(patch.modelName),
        renderRoute: nul(patch.renderRoute),
      }),
    videoModels: async () => {
      const answer = (await call("video_model_options")) as { models?: unknown } | null;
      return (Array.isArray(answer?.models) ? answer.models : []) as VideoModelOption[];
    },
    testVideoModel: (provider: string, model: string) => call("test_video_model", { provider, model }),
    deleteProject: (id: string) => call("project_delete", { id }),
    listProjectRefs: (projectId: string) => call("project_ref_list", { projectId }),
    addProjectRefs: (projectId: string, items: Arg<"project_ref_add", "items">) =>
      call("project_ref_add", { projectId, items }),
    removeProjectRef: (projectId: string, refId: string) => call("project_ref_remove", { projectId, refId }),
    moveProjectRef: (projectId: string, refId: string, toIndex: number) =>
      call("project_ref_move", { projectId, refId, toIndex }),
    setProjectRefRole: (projectId: string, refId: string, role: string) =>
      call("project_ref_set_role", { projectId, refId, role }),
    listAssignees: async () => {
      const answer = await call("work_assignees");
      const list: ({ alias?: unknown; botId?: string | null } | null)[] = Array.isArray(answer) ? answer : [];
      return list
        .filter(
          (a): a is { alias: string; botId?: string | null } => typeof a?.alias === "string" && a.alias.trim() !== "",
        )
        .map((a) => ({ alias: a.alias, name: a.alias, botId: a.botId ?? null }));
    },
    nextJobId: () => call("work_next_job_id"),
    addJob: (input: Arg<"work_job_add", "input">) => call("work_job_add", { input }),
    listJobs: (projectId: string | null) => call("work_job_list", { projectId: nul(projectId) }),
    updateJob: (id: string, patch: Arg<"work_job_update", "patch">) => call("work_job_update", { id, patch }),
    deleteJob: (id: string) => call("work_job_delete", { id }),
    scanProjectOutputs: (projectId: string) => call("project_output_scan", { projectId }),
    listProjectOutputs: (projectId: string) => call("project_output_list", { projectId }),
    outputMedia: (id: string) => call("project_output_media", { id }),
    openOutput: (id: string) => call("project_output_open", { id }),
    openOutputDir: (id: string) => call("project_output_open_dir", { id }),
    exportProjectRefs: (projectId: string) => call("project_refs_export", { projectId }),
    methodologyIndex: () => call("work_methodology_index"),
    thumb,
    assetText: (path: string) => readAssetText(path),
    assetScopeSync: () => call("work_asset_scope_sync"),
    pickDirectory,
  };
}

export type WorkApi = Partial<ReturnType<typeof createWorkApi>>;
export const workApi = createWorkApi();
