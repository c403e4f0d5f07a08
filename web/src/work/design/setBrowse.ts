// Browsing a kept set: loading its page, dropping single images from it and exporting it
// as an archive, apart from the view so tests drive it with a fake client.
import { errorText, type WorkApi } from "../client";
import { Store } from "./jobDriver";
import { exportableSetItems, type SetItem, type SetPage } from "./setRules";

export interface SetBrowseState {
  page: SetPage | null;
  loading: boolean;
  loadError: string;
  thumbs: Record<string, string | null>;
  viewer: number | null;
  removing: string | null;
  downloading: boolean;
  exportLine: string;
  revealError: string;
  archiveError: string;
  actionError: string;
}

export class SetBrowseController extends Store<SetBrowseState> {
  private asked = new Set<string>();
  private seq = 0;
  private alive = true;
  constructor(
    private api: WorkApi,
    private setId: string,
    private reveal: (path: string) => Promise<unknown>,
    initialPage?: SetPage | null,
  ) {
    const page = initialPage && initialPage.setId === setId ? initialPage : null;
    super({
      page,
      loading: false,
      loadError: "",
      thumbs: {},
      viewer: null,
      removing: null,
      downloading: false,
      exportLine: "",
      revealError: "",
      archiveError: "",
      actionError: "",
    });
  }
  set(patch: Partial<SetBrowseState>) {
    if (!this.alive) return;
    super.set(patch);
  }
  mount() {
    this.alive = true;
  }
  dispose() {
    this.alive = false;
  }

  async load() {
    if (this.state.page) {
      this.loadThumbs();
      return;
    }
    if (!this.api.designSetPage) {
      this.set({ loadError: "这个环境没有接上套图浏览命令。" });
      return;
    }
    const n = ++this.seq;
    this.asked.clear();
    this.set({
      loading: true,
      thumbs: {},
      viewer: null,
      exportLine: "",
      revealError: "",
      archiveError: "",
      actionError: "",
      loadError: "",
    });
    try {
      const page = (await this.api.designSetPage(this.setId)) as SetPage | null;
      if (n !== this.seq) return;
      if (!page || !Array.isArray(page.items)) this.set({ loading: false, loadError: "这套图读不出来。" });
      else {
        this.set({ loading: false, page });
        this.loadThumbs();
      }
    } catch (e) {
      if (n === this.seq) this.set({ loading: false, loadError: errorText(e) || "这套图读不出来。" });
    }
  }

  // Each picture is asked for once per path.
  private loadThumbs() {
    if (!this.api.thumb) return;
    for (const i of exportableSetItems(this.state.page?.items ?? [])) {
      if (!i.absPath || this.asked.has(i.absPath)) continue;
      this.asked.add(i.absPath);
      const p = i.absPath;
      this.api.thumb(p, i.bytes ?? undefined).then(
        (url) => this.set({ thumbs: { ...this.state.thumbs, [p]: url ?? null } }),
        () => this.set({ thumbs: { ...this.state.thumbs, [p]: null } }),
      );
    }
  }

  openViewer(i: number | null) {
    this.set({ viewer: i });
  }

  async remove(item: SetItem) {
    if (this.state.removing) return;
    if (!this.api.designSetRemoveItem) {
      this.set({ actionError: "这个环境没有接上「不保留」命令。" });
      return;
    }
    this.set({ removing: item.itemId, exportLine: "", revealError: "", archiveError: "", actionError: "" });
    try {
      const page = (await this.api.designSetRemoveItem(this.setId, item.itemId)) as SetPage | null;
      if (page && Array.isArray(page.items)) this.set({ page, viewer: null });
      else this.set({ viewer: null });
    } catch (e) {
      this.set({ actionError: errorText(e) });
    } finally {
      this.set({ removing: null });
    }
  }

  // The archive is the result; a reveal that fails afterwards only adds its own line.
  async download() {
    if (this.state.downloading) return;
    if (!this.api.designSetDownloadZip) {
      this.set({ archiveError: "这个环境没有接上导出命令。" });
      return;
    }
    this.set({ downloading: true, exportLine: "", revealError: "", archiveError: "" });
    let path = "";
    try {
      const answer = (await this.api.designSetDownloadZip(this.setId)) as string | { path?: unknown } | null;
      path = typeof answer === "string" ? answer : String(answer?.path ?? "");
      this.set({ exportLine: `已导出：${path}` });
    } catch (e) {
      this.set({ downloading: false, archiveError: errorText(e) });
      return;
    }
    try {
      await this.reveal(path);
    } catch (e) {
      this.set({ revealError: `无法在文件管理器中显示：${errorText(e)}` });
    }
    this.set({ downloading: false });
  }

  async revealItem(item: SetItem) {
    try {
      await this.reveal(item.absPath);
    } catch (e) {
      this.set({ actionError: `无法在文件管理器中显示：${errorText(e)}` });
    }
  }
}
