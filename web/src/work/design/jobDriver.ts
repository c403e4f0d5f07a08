// Driving one design job from a pane (start, polling, clock, cancel, retry, back to the
// form) and importing the product picture, as controllers apart from the views, so tests
// drive them with a fake client and fake timers.
import { useEffect, useEffectEvent } from "react";
import { open as openDialog, type OpenDialogOptions } from "../../shell/bindings";
import { inShell } from "../../shell/shell";
import { errorText, type Asset, type WorkApi } from "../client";
import { useWindowFileDrops, type FileDropTarget } from "../shellDrops";
import { Store, useController } from "../../lib/controllerStore";
import { designJobHasLiveWork, designJobLive, designProductName, type DesignJob } from "./rules";

export const POLL_MS = 800;
export const CLOCK_MS = 1000;
export const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png", "webp", "gif", "bmp", "tif", "tiff"];

export { Store, useController };

export type ImportFound =
  { found: true; asset: Asset | undefined; imported: boolean } | { found: false; reason: unknown };

// Imports pictures into `category` and finds the asset the first one that came in became:
// not found with the import's reason when none came in; no asset when the listing lacks it.
export async function importAndFind(api: WorkApi, paths: string[], category: string): Promise<ImportFound> {
  const answer = (await api.importFiles!(paths, category, "")) as { items?: unknown; imported?: unknown } | null;
  const items: ({ id?: string; status?: string; reason?: string } | null)[] = Array.isArray(answer?.items)
    ? answer.items
    : [];
  const first = items.find((i) => i?.status !== "rejected" && i?.id);
  if (!first) return { found: false, reason: items.find((i) => i?.status === "rejected")?.reason };
  const listing = await api.list!(category, "", false);
  const asset = (listing?.assets ?? []).find((a) => a.id === first.id);
  return { found: true, asset, imported: Number(answer?.imported) > 0 };
}

export interface DriverState {
  job: DesignJob | null;
  starting: boolean;
  actionError: string | null;
  clock: number;
}

export interface StartPlan {
  blocked: string | null;
  // null when the client lacks the pane's create command (or the job reader it needs)
  create: (() => Promise<DesignJob>) | null;
  missingText: string;
}

export class DesignJobDriver extends Store<DriverState> {
  private poll: ReturnType<typeof setInterval> | null = null;
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  private pollKey = "";
  private generation = 0;
  private gone = false;

  constructor(
    private api: WorkApi,
    initialJob: DesignJob | null = null,
    private now: () => number = Date.now,
  ) {
    super({ job: initialJob, starting: false, actionError: null, clock: now() });
    this.sync();
  }

  async start(plan: StartPlan) {
    if (plan.blocked || this.state.starting) return;
    if (!plan.create) return this.set({ actionError: plan.missingText });
    this.set({ starting: true, actionError: null });
    try {
      const job = await plan.create();
      if (this.gone) return;
      this.setJob(job, { clock: this.now() });
    } catch (e) {
      if (!this.gone) this.set({ actionError: errorText(e) });
    } finally {
      if (!this.gone) this.set({ starting: false });
    }
  }

  async cancelJob() {
    const job = this.state.job;
    if (!job || !this.api.designJobCancel) return;
    try {
      const answer = (await this.api.designJobCancel(job.id)) as DesignJob | null;
      if (!this.gone && this.state.job?.id === job.id) this.setJob(answer);
    } catch (e) {
      if (!this.gone) this.set({ actionError: errorText(e) });
    }
  }

  async retryItem(itemId: string) {
    const job = this.state.job;
    if (!job || !this.api.designJobRetryItem) return;
    try {
      const answer = (await this.api.designJobRetryItem(job.id, itemId)) as DesignJob | null;
      if (!this.gone && this.state.job?.id === job.id) this.setJob(answer, { clock: this.now() });
    } catch (e) {
      if (!this.gone) this.set({ actionError: errorText(e) });
    }
  }

  // The job keeps running natively; the pane only lets go of it.
  backToEdit() {
    this.setJob(null, { actionError: null });
  }

  dispose() {
    this.gone = true;
    this.stopPoll();
    this.stopClock();
  }

  private setJob(job: DesignJob | null, extra: Partial<DriverState> = {}) {
    this.set({ job: job && typeof job === "object" ? job : null, ...extra });
    this.sync();
  }

  private stopPoll() {
    if (this.poll) clearInterval(this.poll);
    this.poll = null;
    this.pollKey = "";
    this.generation++;
  }
  private stopClock() {
    if (this.clockTimer) clearInterval(this.clockTimer);
    this.clockTimer = null;
  }

  // The poll timer follows the job's id, status and number of open items; a change
  // rebuilds it, and answers of the old timer are dropped.
  private sync() {
    if (this.gone) return;
    const job = this.state.job;
    const live = designJobHasLiveWork(job);
    if (!live) {
      this.stopPoll();
      this.stopClock();
      return;
    }
    if (!this.clockTimer) this.clockTimer = setInterval(() => !this.gone && this.set({ clock: this.now() }), CLOCK_MS);
    if (!this.api.designJobGet) return;
    const open = job!.items?.filter((i) => i.status === "queued" || i.status === "running").length ?? 0;
    const key = `${job!.id}|${job!.status}|${open}`;
    if (this.poll && key === this.pollKey) return;
    this.stopPoll();
    this.pollKey = key;
    const generation = this.generation;
    const id = job!.id;
    this.poll = setInterval(() => {
      this.api.designJobGet!(id).then(
        (answer) => {
          if (this.gone || generation !== this.generation || !answer || typeof answer !== "object") return;
          this.setJob(answer as DesignJob);
        },
        () => {
          // a failed poll is silent; the next tick asks again
        },
      );
    }, POLL_MS);
  }
}

export function startButton(s: DriverState, blocked: string | null, liveTooltip: boolean) {
  const live = designJobLive(s.job);
  return {
    label: s.starting ? "正在建任务…" : live ? "生成中…" : "开始生成",
    disabled: Boolean(blocked) || s.starting || live,
    title: blocked || (s.starting ? "正在建任务…" : live && liveTooltip ? "任务进行中" : "开始生成"),
  };
}

// Useful in panes: one driver per mount, disposed when the pane leaves.
export function useDisposeOnUnmount(ctl: { dispose: () => void }) {
  useEffect(() => () => ctl.dispose(), [ctl]);
}

export interface ImportState {
  importing: boolean;
  dragOver: boolean;
  notice: string | null;
  error: string | null;
}

export const IMPORT_TEXTS = {
  noPath: "在浏览器里拿不到文件的绝对路径；请在应用窗口里拖入。",
  noDialog: "这个环境打不开文件选择框；请把图片直接拖进虚线框。",
  noImport: "这个环境没有接上素材导入。",
  imported: "已导入到 素材 › 物品，并选为商品图。",
  already: "这张图已经在 素材 › 物品 里，直接用它。",
  notFound: "导入成功，但素材库里没找到它；去 素材 › 物品 刷新一下。",
  nothing: "没有可导入的图片",
};

// The product picture: files dropped, chosen in the dialog, or picked in the library all
// end up as an asset of the "prop" category.
export class ProductImport extends Store<ImportState> {
  private gone = false;
  constructor(
    private api: WorkApi,
    private onPicked: (asset: Asset) => void,
    private opts: { requireCommands?: boolean; noDialogText?: string } = {},
  ) {
    super({ importing: false, dragOver: false, notice: null, error: null });
  }

  async importAndPick(paths: string[]) {
    if (!paths.length) return;
    if (this.opts.requireCommands && (!this.api.importFiles || !this.api.list))
      return this.set({ error: IMPORT_TEXTS.noImport });
    this.set({ importing: true, notice: null, error: null });
    try {
      const got = await importAndFind(this.api, paths, "prop");
      if (!got.found) {
        if (!this.gone) this.set({ error: `这张图没能导入：${got.reason || IMPORT_TEXTS.nothing}` });
        return;
      }
      if (this.gone) return;
      if (!got.asset) return this.set({ error: IMPORT_TEXTS.notFound });
      this.onPicked(got.asset);
      this.set({ notice: got.imported ? IMPORT_TEXTS.imported : IMPORT_TEXTS.already });
    } catch (e) {
      if (!this.gone) this.set({ error: errorText(e) });
    } finally {
      if (!this.gone) this.set({ importing: false });
    }
  }

  async pickLocal(dialog: (o: OpenDialogOptions) => Promise<unknown> = openDialog) {
    this.set({ error: null });
    let chosen: unknown;
    try {
      chosen = await dialog({ purpose: "product_image" });
    } catch {
      return this.set({ error: this.opts.noDialogText ?? IMPORT_TEXTS.noDialog });
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path === "string" && path) await this.importAndPick([path]);
  }

  // A page-level drop of files without paths: a browser, not the application window.
  pageDropWithoutPaths() {
    this.set({ dragOver: false, error: IMPORT_TEXTS.noPath });
  }

  clearMessages() {
    this.set({ notice: null, error: null });
  }

  dispose() {
    this.gone = true;
  }
}

const productDrops = (imp: ProductImport): FileDropTarget => ({
  over: (on) => imp.set({ dragOver: on }),
  isOver: () => imp.state.dragOver,
  drop: (paths) => {
    imp.set({ dragOver: false });
    void imp.importAndPick(paths);
  },
});

// The shell's drag-and-drop events of this web view, while the pane is mounted.
export function useShellDrops(imp: ProductImport) {
  useWindowFileDrops(imp, productDrops);
}

// Page-level drag handlers for the pane's root: files show the overlay; a drop that
// carries no paths explains itself.
export function pageDragHandlers(imp: ProductImport) {
  const hasFiles = (e: React.DragEvent) => Boolean(e.dataTransfer?.types?.includes("Files"));
  return {
    onDragOver: (e: React.DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (!imp.state.dragOver) imp.set({ dragOver: true });
    },
    onDragLeave: (e: React.DragEvent) => {
      if (e.currentTarget === e.target) imp.set({ dragOver: false });
    },
    onDrop: (e: React.DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      // In the application window the shell delivers the paths through its own event.
      if (!inShell()) imp.pageDropWithoutPaths();
    },
  };
}

// The product name follows the picture unless the user typed their own.
export function followProductName(
  currentName: string,
  previous: { name: string } | null,
  next: { name: string },
): string {
  const cur = currentName.trim();
  if (!cur || (previous && cur === designProductName(previous.name))) return designProductName(next.name);
  return currentName;
}

export const dropOverlayText = (importing: boolean) =>
  importing ? "正在导入到 素材 › 物品…" : "松手导入为商品图（存进 素材 › 物品）";

// A product restored from a saved form carries no size of its own (the form keeps only its
// reference); the library's row, found by id, does.
export async function librarySize(
  api: WorkApi,
  row: Pick<Asset, "id" | "category"> | null,
): Promise<{ width: number; height: number } | null> {
  if (!row?.id || !api.list) return null;
  try {
    const listing = await api.list(row.category || "prop", "", true);
    const found = (listing?.assets ?? []).find((a) => a.id === row.id);
    const width = Number(found?.width);
    const height = Number(found?.height);
    return width > 0 && height > 0 ? { width, height } : null;
  } catch {
    return null;
  }
}

export function useLibrarySize(
  api: WorkApi,
  row: Asset | null,
  apply: (id: string, size: { width: number; height: number }) => void,
) {
  const sized = Boolean(row?.width && row?.height);
  const id = row?.id;
  const category = row?.category ?? "";
  // The size goes to the handler of the render it arrives in.
  const applySize = useEffectEvent(apply);
  useEffect(() => {
    if (!id || sized) return;
    let on = true;
    void librarySize(api, { id, category }).then((size) => {
      if (on && size) applySize(id, size);
    });
    return () => {
      on = false;
    };
  }, [api, id, category, sized]);
}
