// The generation dialog's state and its runs, apart from the view so tests drive it
// with a fake client and fake timers.
import { Store } from "../../lib/controllerStore";
import type { WorkApi } from "../client";
import {
  blockedByNoImageModel,
  canSubmitPrompt,
  defaultAspect,
  genErrorText,
  imageModelForRequest,
  initialImageModelChoice,
  type ImageModel,
} from "./rules";

export type Phase = "prompt" | "generating" | "reviewing" | "committing" | "failed";

export interface GenImage {
  index: number;
  ok: boolean;
  tmpPath?: string;
  width?: number;
  height?: number;
  error?: string;
}
// What keeping generated pictures answers: the kept, the failed and the skipped.
export type CommitAnswer = { kept?: unknown; failed?: unknown; skipped?: unknown } | null;

export interface GenResult {
  jobId: string;
  model?: string;
  images: GenImage[];
}

export interface GenState {
  phase: Phase;
  prompt: string;
  count: number;
  aspect: string;
  elapsed: number;
  result: GenResult | null;
  selected: number[];
  error: { code: string; text: string } | null;
  banner: string;
  hint: string;
  previews: Record<string, string | null>;
  confirmDiscard: boolean;
  cancelling: boolean;
  options: ImageModel[] | null;
  choice: string;
  job: { jobId: string; settled: boolean } | null;
  closed: boolean;
}

export interface GenProps {
  api: WorkApi;
  category: string;
  folder: string;
  initialPrompt?: string;
  onClose: (prompt: string) => void;
  onCommitted: (answer: CommitAnswer) => void;
}

export class GenerateController extends Store<GenState> {
  private timer: ReturnType<typeof setInterval> | null = null;
  private cancelAsked = false;
  private gone = false;

  constructor(private props: GenProps) {
    super({
      phase: "prompt",
      prompt: props.initialPrompt ?? "",
      count: 4,
      aspect: defaultAspect(props.category),
      elapsed: 0,
      result: null,
      selected: [],
      error: null,
      banner: "",
      hint: "",
      previews: {},
      confirmDiscard: false,
      cancelling: false,
      options: null,
      choice: "auto",
      job: null,
      closed: false,
    });
  }

  async loadModels() {
    const api = this.props.api;
    if (!api.imageModels) return this.set({ options: [] });
    let options: ImageModel[] = [];
    try {
      const answer = await api.imageModels();
      options = Array.isArray(answer) ? answer : [];
    } catch {
      options = [];
    }
    let choice = "auto";
    try {
      const settings = (api.getSettings ? await api.getSettings() : null) as { imageModel?: unknown } | null;
      choice = initialImageModelChoice(options, settings?.imageModel);
    } catch {
      choice = "auto";
    }
    if (!this.gone) this.set({ options, choice });
  }

  choose(choice: string) {
    this.set({ choice });
    this.props.api.rememberImageModel?.(choice === "auto" ? null : choice)?.catch?.(() => {});
  }

  private stopTimer() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  private close() {
    if (this.state.closed) return;
    this.stopTimer();
    this.set({ closed: true });
    this.props.onClose(this.state.prompt);
  }

  private async discard(jobId: string) {
    try {
      await this.props.api.imageDiscard?.(jobId);
    } catch {
      // a discard failure leaves nothing for the user to do
    }
  }

  async generate() {
    const s = this.state;
    if (
      !canSubmitPrompt(s.prompt) ||
      s.phase === "generating" ||
      s.phase === "committing" ||
      blockedByNoImageModel(s.options)
    )
      return;
    const api = this.props.api;
    if (!api.imageGenerate) {
      return this.set({
        phase: "failed",
        error: { code: "local_io", text: "这个环境没有接上生成命令（work_image_generate）" },
      });
    }
    this.cancelAsked = false;
    this.set({
      phase: "generating",
      cancelling: false,
      hint: "",
      banner: "",
      error: null,
      result: null,
      selected: [],
      previews: {},
      elapsed: 0,
    });
    this.stopTimer();
    this.timer = setInterval(() => this.set({ elapsed: this.state.elapsed + 1 }), 1000);
    try {
      const result = (await api.imageGenerate({
        prompt: s.prompt.trim(),
        n: s.count,
        aspect: s.aspect,
        category: this.props.category,
        folder: this.props.folder,
        model: imageModelForRequest(s.options, s.choice),
      })) as GenResult;
      this.stopTimer();
      if (this.gone || this.state.closed) {
        await this.discard(result.jobId);
        return;
      }
      if (this.cancelAsked) {
        await this.discard(result.jobId);
        this.set({ job: { jobId: result.jobId, settled: true } });
        return this.close();
      }
      const images = Array.isArray(result.images) ? result.images : [];
      this.set({
        job: { jobId: result.jobId, settled: false },
        result: { ...result, images },
        selected: images.filter((i) => i.ok).map((i) => i.index),
        phase: "reviewing",
      });
      for (const img of images) {
        if (!img.ok || !img.tmpPath) continue;
        const path = img.tmpPath;
        void api.thumb?.(path)?.then((url) => this.set({ previews: { ...this.state.previews, [path]: url } }));
      }
    } catch (e) {
      this.stopTimer();
      if (this.cancelAsked) return this.close();
      if (this.gone) return;
      this.set({ phase: "failed", error: genErrorText(e, this.state.elapsed) });
    }
  }

  cancel() {
    if (this.state.phase !== "generating" || this.cancelAsked) return;
    this.cancelAsked = true;
    this.set({ cancelling: true, hint: "正在取消…接口返回后把已收到的图删掉" });
  }

  toggle(index: number) {
    const sel = this.state.selected;
    this.set({ selected: sel.includes(index) ? sel.filter((i) => i !== index) : [...sel, index] });
  }
  selectAll(on: boolean) {
    this.set({ selected: on ? (this.state.result?.images ?? []).filter((i) => i.ok).map((i) => i.index) : [] });
  }
  keepIndexes(): number[] {
    const ok = new Set((this.state.result?.images ?? []).filter((i) => i.ok).map((i) => i.index));
    return this.state.selected.filter((i) => ok.has(i)).sort((a, b) => a - b);
  }

  async keep() {
    const keep = this.keepIndexes();
    const job = this.state.job;
    if (!keep.length || !job || !this.props.api.imageCommit) return;
    this.set({ phase: "committing", banner: "" });
    try {
      const answer = (await this.props.api.imageCommit({
        jobId: job.jobId,
        keepIndexes: keep,
        category: this.props.category,
        folder: this.props.folder,
      })) as CommitAnswer;
      this.set({ job: { ...job, settled: true } });
      this.props.onCommitted(answer);
    } catch (e) {
      this.set({ phase: "reviewing", banner: genErrorText(e).text });
    }
  }

  async discardAll() {
    const job = this.state.job;
    if (job && !job.settled) {
      await this.discard(job.jobId);
      this.set({ job: { ...job, settled: true } });
    }
    this.set({ confirmDiscard: false });
    this.close();
  }

  requestClose() {
    const p = this.state.phase;
    if (this.state.confirmDiscard) return this.set({ confirmDiscard: false });
    if (p === "generating") return this.set({ hint: "生成中，点「取消」可中止" });
    if (p === "committing") return;
    if (p === "reviewing") return this.set({ confirmDiscard: true });
    this.close();
  }

  // The dialog went away: an unsettled job is discarded, a run still out is discarded on arrival.
  dispose() {
    this.gone = true;
    this.stopTimer();
    const job = this.state.job;
    if (job && !job.settled) {
      this.state = { ...this.state, job: { ...job, settled: true } };
      void this.discard(job.jobId);
    }
  }
}
