// The material pane's state: listing, import, folders, moves, renames and deletions,
// apart from the view so tests drive it with a fake client.
import { Store } from "../../lib/controllerStore";
import { errorText, forgetThumb, type Asset, type Listing, type WorkApi } from "../client";
import {
  asBoundByCharacter,
  assetNameError,
  cleanFolderName,
  folderNameError,
  importNotice,
  moveErrorText,
  moveNotice,
  compareNaturalKeys,
  naturalKey,
  renameErrorText,
  type DragPayload,
} from "./rules";

export interface MaterialState {
  folder: string;
  listing: Listing | null;
  loading: boolean;
  error: string;
  notice: string;
  bound: { message: string; characters: { name: string }[] } | null;
  importing: boolean;
  fileOver: boolean;
  renaming: { id: string; value: string; busy: boolean; error: string } | null;
  moving: boolean;
  moveError: string;
  thumbs: Record<string, string | null>;
}

type Toast = (text: string, type?: "error" | "success" | "info") => void;

// Listings this page holds, per client, by category and folder: a later visit sends the
// stamp of the one held and, when nothing changed, draws it again instead of receiving
// and parsing thousands of rows.
const HELD_LISTINGS = 16;
const heldListings = new WeakMap<WorkApi, Map<string, { stamp: string; listing: Listing }>>();
// Sorted once per listing, also across visits: a folder of thousands is not sorted again.
const sortedOf = new WeakMap<Listing, Asset[]>();

function heldFor(api: WorkApi) {
  let held = heldListings.get(api);
  if (!held) heldListings.set(api, (held = new Map()));
  return held;
}

export class MaterialController extends Store<MaterialState> {
  // Thumbnails are asked for the cards on screen only, at the size they are shown.
  private shown = new Map<string, Asset>();
  private asked = new Map<string, number>();
  private edge = 0;
  private edgeOf = new Map<string, number>();
  private thumbSeq = 0;
  private arrived: [string, string | null][] = [];
  private flushing = false;
  private seq = 0;
  constructor(
    private api: WorkApi,
    private category: string,
    private label: string,
    private toast: Toast,
    folder = "",
  ) {
    super({
      folder,
      listing: null,
      loading: false,
      error: "",
      notice: "",
      bound: null,
      importing: false,
      fileOver: false,
      renaming: null,
      moving: false,
      moveError: "",
      thumbs: {},
    });
  }

  sortedAssets(): Asset[] {
    const listing = this.state.listing;
    if (!listing) return [];
    let sorted = sortedOf.get(listing);
    if (!sorted) {
      const keyed = listing.assets.map((a) => ({ a, k: naturalKey(a.name) }));
      keyed.sort((x, y) => compareNaturalKeys(x.k, y.k));
      sorted = keyed.map((x) => x.a);
      sortedOf.set(listing, sorted);
    }
    return sorted;
  }

  async load(folder = this.state.folder) {
    const n = ++this.seq;
    this.set({ folder, loading: true });
    try {
      const held = heldFor(this.api);
      const key = `${this.category}\n${folder}`;
      const known = held.get(key);
      let answer = await this.api.list!(this.category, folder, false, known?.stamp);
      const kept = Boolean(answer?.unchanged && known && answer.stamp === known.stamp);
      if (answer?.unchanged && !kept) answer = await this.api.list!(this.category, folder, false);
      if (n !== this.seq) return;
      held.delete(key);
      let listing: Listing;
      if (kept) {
        listing = known!.listing;
        held.set(key, known!);
      } else {
        listing = {
          assets: answer?.assets ?? [],
          folders: answer?.folders ?? [],
          canCreateFolder: answer?.canCreateFolder,
        };
        if (typeof answer?.stamp === "string" && answer.stamp) held.set(key, { stamp: answer.stamp, listing });
      }
      if (held.size > HELD_LISTINGS) held.delete(held.keys().next().value!);
      this.set({ listing, error: "", loading: false });
    } catch (e) {
      if (n === this.seq) this.set({ error: errorText(e), loading: false });
    }
  }

  // The grid reports the cards it renders and the edge, in pixels, their pictures are
  // drawn at. Cards that left give their thumbnails up; new ones ask for theirs.
  show(assets: Asset[], edge: number) {
    if (edge !== this.edge) {
      this.edge = edge;
      this.asked.clear();
    }
    this.shown = new Map(assets.filter((a) => a.mediaKind === "image").map((a) => [a.id, a]));
    for (const id of [...this.asked.keys()]) if (!this.shown.has(id)) this.asked.delete(id);
    for (const id of [...this.edgeOf.keys()]) if (!this.shown.has(id)) this.edgeOf.delete(id);
    const gone = Object.keys(this.state.thumbs).filter((id) => !this.shown.has(id));
    if (gone.length) {
      const thumbs = { ...this.state.thumbs };
      for (const id of gone) delete thumbs[id];
      this.set({ thumbs });
    }
    if (!this.api.thumb) return;
    for (const a of this.shown.values()) {
      if (this.asked.has(a.id) || (a.id in this.state.thumbs && this.edgeOf.get(a.id) === edge)) continue;
      const ask = ++this.thumbSeq;
      this.asked.set(a.id, ask);
      void this.api.thumb(a.absPath, a.bytes, edge).then(
        (url) => this.arrive(a.id, ask, url),
        () => this.arrive(a.id, ask, null),
      );
    }
  }
  // Answers that come in together are drawn together.
  private arrive(id: string, ask: number, url: string | null) {
    if (this.asked.get(id) !== ask) return;
    this.asked.delete(id);
    this.edgeOf.set(id, this.edge);
    this.arrived.push([id, url]);
    if (this.flushing) return;
    this.flushing = true;
    queueMicrotask(() => {
      this.flushing = false;
      const batch = this.arrived.filter(([id]) => this.shown.has(id));
      this.arrived = [];
      if (!batch.length) return;
      const thumbs = { ...this.state.thumbs };
      for (const [id, url] of batch) thumbs[id] = url;
      this.set({ thumbs });
    });
  }
  private forgetAssetThumb(a: Asset) {
    this.asked.delete(a.id);
    this.edgeOf.delete(a.id);
    forgetThumb(a.absPath);
    const { [a.id]: _, ...rest } = this.state.thumbs;
    this.set({ thumbs: rest });
  }

  async importPaths(paths: string[]) {
    this.set({ fileOver: false });
    if (!paths.length) return this.set({ notice: "在浏览器里拿不到文件的绝对路径；请在应用窗口里拖入。" });
    this.set({ importing: true });
    try {
      const r = await this.api.importFiles!(paths, this.category, this.state.folder);
      this.set({ notice: importNotice(r ?? {}), importing: false });
      await this.load();
    } catch (e) {
      this.set({ error: errorText(e), importing: false });
    }
  }

  async submitFolder(kind: "new-folder" | "folder", value: string, rel?: string) {
    const folders = this.state.listing?.folders ?? [];
    const siblings = folders.filter((f) => kind === "new-folder" || f.rel !== rel).map((f) => f.name);
    const err = folderNameError(value, siblings);
    if (err) return this.set({ error: err });
    const name = cleanFolderName(value);
    try {
      if (kind === "new-folder") await this.api.createFolder!(this.category, this.state.folder, name);
      else await this.api.renameFolder!(this.category, rel!, name);
      await this.load();
    } catch (e) {
      this.set({ error: errorText(e) });
    }
  }

  async remove(target: { kind: "asset" | "folder"; id?: string; name: string; rel?: string }) {
    try {
      if (target.kind === "asset") await this.api.deleteAsset!(target.id!);
      else await this.api.deleteFolder!(this.category, target.rel!);
      await this.load();
      this.set({
        notice:
          target.kind === "asset" ? `已删除「${target.name}」（可在回收站找回）` : `已删除文件夹「${target.name}」`,
        bound: null,
      });
    } catch (e) {
      const bound = asBoundByCharacter(e);
      if (bound && bound.code === "bound_by_character")
        this.set({ bound: { message: bound.message, characters: bound.characters } });
      else this.set({ error: errorText(e) });
    }
  }

  startRename(a: Asset, base: string) {
    this.set({ renaming: { id: a.id, value: base, busy: false, error: "" } });
  }
  async submitRename(a: Asset, value: string): Promise<boolean> {
    const err = assetNameError(value);
    if (err) {
      this.set({ renaming: { id: a.id, value, busy: false, error: err } });
      return false;
    }
    if (!this.api.renameAsset) {
      this.set({ renaming: { id: a.id, value, busy: false, error: "这个环境没有接上重命名命令" } });
      return false;
    }
    this.set({ renaming: { id: a.id, value, busy: true, error: "" } });
    try {
      await this.api.renameAsset(a.id, value.trim());
      this.set({ renaming: null });
      this.forgetAssetThumb(a);
      await this.load();
      this.toast("已改名", "success");
      return true;
    } catch (e) {
      this.set({ renaming: { id: a.id, value, busy: false, error: renameErrorText(e) } });
      return false;
    }
  }

  // `byDialog` shows failures in the move dialog, else as toasts.
  async move(p: DragPayload, to: string, byDialog: boolean): Promise<boolean> {
    if (p.category !== this.category) {
      this.toast("不能跨类别移动：请在它所在的类别里整理", "error");
      return false;
    }
    if (!this.api.moveAsset) {
      if (byDialog) this.set({ moveError: "这个环境没有接上移动命令" });
      else this.toast("这个环境没有接上移动命令", "error");
      return false;
    }
    this.set({ moving: true, moveError: "" });
    try {
      const r = (await this.api.moveAsset(this.category, p.fromRel, to)) as { status?: string } | null;
      const asset = this.state.listing?.assets.find((a) => a.id === p.id);
      const listing = this.state.listing
        ? { ...this.state.listing, assets: this.state.listing.assets.filter((a) => a.id !== p.id) }
        : null;
      this.set({
        moving: false,
        listing,
        notice: r?.status === "unchanged" ? `「${p.name}」已经在那儿了` : moveNotice(this.label, to),
      });
      if (asset) this.forgetAssetThumb(asset);
      return true;
    } catch (e) {
      const text = moveErrorText(e);
      if (byDialog) this.set({ moving: false, moveError: text });
      else {
        this.set({ moving: false });
        this.toast(text, "error");
      }
      return false;
    }
  }

  afterCommit(r: { kept?: unknown; failed?: unknown; skipped?: unknown } | null | undefined) {
    const kept = Array.isArray(r?.kept) ? r.kept.length : Number(r?.kept ?? 0);
    const failed: ({ error?: unknown } | null)[] = Array.isArray(r?.failed) ? r.failed : [];
    const skipped = Number(r?.skipped ?? 0);
    if (failed.length) this.toast(`已保存 ${kept} 张；${failed.length} 张失败：${failed[0]?.error ?? ""}`, "error");
    else if (!kept && skipped) this.toast("这些图库里已经有了", "info");
    else this.toast(`已保存 ${kept} 张`, "success");
    void this.load();
  }
}
