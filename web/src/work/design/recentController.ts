// The recent outputs column's state apart from its view: the list and its reload while a
// batch runs, the opened card, and the card menu whose answers belong to one request.
import { errorText, onDesignOutputsChanged, type WorkApi } from "../client";
import { Store } from "./jobDriver";
import { analyzeRemake, REMAKE_CHECKING, type CloneState, type RemakeAnalysis } from "./remake";
import {
  clampShotIndex,
  isRunning,
  loadFailedText,
  RECENT_LIMIT,
  RELOAD_MS,
  remakeLoadFailed,
  sortCards,
  type OutputCard,
  type OutputDetail,
  type Scope,
} from "./recentRules";

export interface MenuState {
  jobId: string;
  x: number;
  y: number;
  reading: boolean;
  error: string;
  detail: OutputDetail | null;
  analysis: RemakeAnalysis | null;
}

export interface RecentState {
  cards: OutputCard[];
  loading: boolean;
  loaded: boolean;
  error: string;
  all: boolean;
  openId: string | null;
  detail: OutputDetail | null;
  detailError: string;
  shotIndex: number;
  menu: MenuState | null;
  thumbs: Record<string, string | null>;
}

export const NO_RECENT_COMMAND = "这个环境没有接上成品命令";
export const NO_REMAKE_COMMAND = "这个环境没有接上「重新制作」命令";

export class RecentOutputsController extends Store<RecentState> {
  private seq = 0;
  private detailSeq = 0;
  private menuSeq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private asked = new Set<string>();
  private alive = true;
  private unfollow: (() => void) | null = null;
  constructor(
    private api: WorkApi,
    private scope: Scope | null,
    initialCards?: OutputCard[],
  ) {
    super({
      cards: initialCards ? sortCards(initialCards) : [],
      loading: false,
      loaded: Boolean(initialCards),
      error: "",
      all: false,
      openId: null,
      detail: null,
      detailError: "",
      shotIndex: 0,
      menu: null,
      thumbs: {},
    });
  }
  set(patch: Partial<RecentState>) {
    if (!this.alive) return;
    super.set(patch);
  }
  get canLoad() {
    return Boolean(this.scope && this.api.designOutputsRecent);
  }

  // A view that mounts again (a development double mount) revives the controller.
  // Batches made or kept elsewhere on the page are read in quietly, so a new one shows
  // (and, while it runs, keeps being re-read) without a manual refresh.
  mount() {
    this.alive = true;
    this.unfollow?.();
    this.unfollow = onDesignOutputsChanged(() => {
      if (this.canLoad) void this.load(true);
    });
  }
  dispose() {
    this.alive = false;
    this.unfollow?.();
    this.unfollow = null;
    this.clearTimer();
  }
  private clearTimer() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  async load(silent = false) {
    this.clearTimer();
    if (!this.scope) return;
    if (!this.api.designOutputsRecent) {
      this.set({ error: NO_RECENT_COMMAND, loaded: true });
      return;
    }
    const n = ++this.seq;
    if (!silent) this.set({ loading: true });
    try {
      const answer = (await this.api.designOutputsRecent(this.scope, RECENT_LIMIT)) as
        OutputCard[] | { items?: unknown; cards?: unknown; outputs?: unknown } | null;
      if (n !== this.seq || !this.alive) return;
      const list: OutputCard[] = Array.isArray(answer)
        ? answer
        : Array.isArray(answer?.items)
          ? answer.items
          : Array.isArray(answer?.cards)
            ? answer.cards
            : [];
      const cards = sortCards(list.filter((c) => c && typeof c.jobId === "string"));
      const openGone = this.state.openId && !cards.some((c) => c.jobId === this.state.openId && !isRunning(c));
      this.set({
        cards,
        loading: false,
        loaded: true,
        error: "",
        ...(openGone ? { openId: null, detail: null, detailError: "" } : {}),
      });
      this.loadThumbs();
    } catch (e) {
      if (n !== this.seq || !this.alive) return;
      this.set({ loading: false, loaded: true, error: loadFailedText(errorText(e)) });
    }
    if (n === this.seq) this.schedule();
  }

  // A batch still queued or running makes the list read itself again.
  private schedule() {
    if (!this.alive || !this.state.cards.some(isRunning)) return;
    this.timer = setTimeout(() => void this.load(true), RELOAD_MS);
  }

  private loadThumbs() {
    if (!this.api.thumb) return;
    for (const c of this.state.cards) {
      const p = c.thumbPath;
      if (!p || this.asked.has(p)) continue;
      this.asked.add(p);
      void this.api.thumb(p).then(
        (url) => this.set({ thumbs: { ...this.state.thumbs, [p]: url ?? null } }),
        () => this.set({ thumbs: { ...this.state.thumbs, [p]: null } }),
      );
    }
  }

  seeAll(all: boolean) {
    this.set({ all });
  }

  async toggle(card: OutputCard) {
    if (isRunning(card) || this.state.openId === card.jobId) {
      this.detailSeq++;
      this.set({ openId: null, detail: null, detailError: "", shotIndex: 0 });
      return;
    }
    const n = ++this.detailSeq;
    this.set({ openId: card.jobId, detail: null, detailError: "", shotIndex: 0 });
    if (!this.api.designOutputDetail) return;
    try {
      const detail = await this.api.designOutputDetail(card.jobId);
      if (n === this.detailSeq) this.set({ detail: detail ?? null });
    } catch (e) {
      if (n === this.detailSeq) this.set({ detailError: `详情没读出来：${errorText(e)}` });
    }
  }

  showShot(i: number, count: number) {
    this.set({ shotIndex: clampShotIndex(i, count) });
  }

  // Each opening is a new request; the detail, clone state and style ids are read in turn
  // and an answer of an older opening is dropped.
  async openMenu(card: OutputCard, x: number, y: number) {
    const n = ++this.menuSeq;
    const base: MenuState = { jobId: card.jobId, x, y, reading: true, error: "", detail: null, analysis: null };
    if (!this.api.designOutputDetail) {
      this.set({ menu: { ...base, reading: false, error: NO_REMAKE_COMMAND } });
      return;
    }
    this.set({ menu: base });
    let detail: OutputDetail | null = null;
    try {
      detail = (await this.api.designOutputDetail(card.jobId)) ?? null;
    } catch (e) {
      if (n === this.menuSeq) this.set({ menu: { ...base, reading: false, error: remakeLoadFailed(errorText(e)) } });
      return;
    }
    if (n !== this.menuSeq) return;
    let clone: CloneState | null = null;
    try {
      clone = this.api.designJobCloneState ? ((await this.api.designJobCloneState(card.jobId)) ?? null) : null;
    } catch {
      clone = null;
    }
    if (n !== this.menuSeq) return;
    let styleIds: string[] | null = null;
    try {
      if (this.api.styleList) {
        const r = (await this.api.styleList("image")) as unknown[] | { styles?: unknown } | null;
        const list: ({ id?: unknown } | null)[] = Array.isArray(r) ? r : Array.isArray(r?.styles) ? r.styles : [];
        styleIds = list.map((s) => String(s?.id ?? ""));
      }
    } catch {
      styleIds = null;
    }
    if (n !== this.menuSeq) return;
    this.set({
      menu: { ...base, reading: false, detail, analysis: analyzeRemake({ detail, cloneState: clone, styleIds }) },
    });
  }

  closeMenu() {
    this.menuSeq++;
    this.set({ menu: null });
  }
}

export function remakeRowHint(menu: MenuState | null): string {
  if (!menu) return "";
  if (menu.reading) return REMAKE_CHECKING;
  if (menu.error) return menu.error;
  return menu.analysis?.reason ?? "";
}
