import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { GenerateController } from "../src/work/generate/controller";
import {
  canSubmitPrompt,
  genErrorText,
  imageModelForRequest,
  initialImageModelChoice,
} from "../src/work/generate/rules";

describe("generation error texts", () => {
  it.each([
    [{ code: "key_invalid" }, 0, "图片密钥无效，请到 设置 → 模型配置 → 视频模型 检查"],
    [{ code: "insufficient" }, 0, "MiniMax 余额不足，请充值后重试"],
    [{ code: "bad_request", message: "这段描述没法生成（接口拒绝了参数）：太长" }, 0, "请求参数有误：太长"],
    [{ code: "bad_request", message: "这段描述没法生成（接口拒绝了参数）:太短" }, 0, "请求参数有误：太短"],
    [{ code: "bad_request", message: "接口返回错误码 1026：敏感词" }, 0, "请求参数有误：敏感词"],
    [{ code: "bad_request", message: "接口返回 HTTP 400: bad size" }, 0, "请求参数有误：bad size"],
    [{ code: "bad_request", message: "" }, 0, "请求参数有误：接口没有给出原因"],
    [{ code: "timeout", message: "已用 90 秒" }, 37, "生成超时（已用 37 秒），请重试"],
    [{ code: "timeout", message: "等了，已用 90 秒" }, 0, "生成超时（已用 90 秒），请重试"],
    [{ code: "timeout" }, 0, "生成超时（已用 0 秒），请重试"],
    [{ code: "network", message: "生成中断（网络）：reset   by\npeer" }, 0, "网络错误：reset by peer"],
    [{ code: "network", message: "读图片失败（网络）：" }, 0, "网络错误：连接被断开"],
    [{ code: "network", message: "x".repeat(130) }, 0, "网络错误：" + "x".repeat(120) + "…"],
    [{ code: "weird", message: "怪" }, 0, "怪"],
    ["just text", 0, "just text"],
    [{}, 0, "生成失败"],
  ])("%j after %d s", (e, s, want) => expect(genErrorText(e, s).text).toBe(want));

  it("model choice falls back to automatic and the first option", () => {
    const opts = [
      { provider: "p", model: "m1", label: "M1" },
      { provider: "p", model: "m2", label: "M2" },
    ];
    expect(initialImageModelChoice(opts, " m2 ")).toBe("m2");
    expect(initialImageModelChoice(opts, "gone")).toBe("auto");
    expect(initialImageModelChoice(opts, null)).toBe("auto");
    expect(imageModelForRequest(opts, "m2")).toBe("m2");
    expect(imageModelForRequest(opts, "gone")).toBe("m1");
    expect(imageModelForRequest([], "auto")).toBeNull();
    expect([canSubmitPrompt(" a "), canSubmitPrompt("ab")]).toEqual([false, true]);
  });
});

function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

describe("the generation dialog's runs", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const result = {
    jobId: "ig-1",
    images: [
      { index: 0, ok: true, tmpPath: "/t/0.png" },
      { index: 1, ok: false, error: "审核" },
      { index: 2, ok: true, tmpPath: "/t/2.png" },
    ],
  };
  function setup(over: Record<string, any> = {}) {
    const gen = deferred<any>();
    const api = {
      imageModels: vi.fn(async () => [{ provider: "p", model: "m", label: "M" }]),
      getSettings: vi.fn(async () => ({})),
      imageGenerate: vi.fn(() => gen.promise),
      imageDiscard: vi.fn(async () => {}),
      imageCommit: vi.fn(async () => ({ kept: [1], failed: [], skipped: 0 })),
      thumb: vi.fn(async (p: string) => "asset://" + p),
      ...over,
    };
    const onClose = vi.fn();
    const onCommitted = vi.fn();
    const c = new GenerateController({
      api,
      category: "character",
      folder: "",
      initialPrompt: "一位老师",
      onClose,
      onCommitted,
    });
    return { c, api, gen, onClose, onCommitted };
  }

  it("counts the seconds, reviews the good ones and keeps the ticked", async () => {
    const { c, api, gen, onCommitted } = setup();
    await c.loadModels();
    expect(c.state.aspect).toBe("3:4");
    const run = c.generate();
    expect(c.state.phase).toBe("generating");
    vi.advanceTimersByTime(3000);
    expect(c.state.elapsed).toBe(3);
    gen.resolve(result);
    await run;
    expect(c.state.phase).toBe("reviewing");
    expect(c.state.selected).toEqual([0, 2]);
    c.toggle(0);
    c.toggle(1); // a failed candidate never goes in
    await c.keep();
    expect(api.imageCommit).toHaveBeenCalledWith({
      jobId: "ig-1",
      keepIndexes: [2],
      category: "character",
      folder: "",
    });
    expect(onCommitted).toHaveBeenCalled();
    c.dispose();
    expect(api.imageDiscard).not.toHaveBeenCalled();
  });

  it("a cancel while generating closes when the answer comes and discards it", async () => {
    const { c, api, gen, onClose } = setup();
    await c.loadModels();
    const run = c.generate();
    c.cancel();
    expect(c.state.cancelling).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
    gen.resolve(result);
    await run;
    expect(api.imageDiscard).toHaveBeenCalledWith("ig-1");
    expect(onClose).toHaveBeenCalledWith("一位老师");
  });

  it("closing with an unsettled job discards it; a run still out is discarded on arrival", async () => {
    const first = setup();
    await first.c.loadModels();
    const run = first.c.generate();
    first.gen.resolve(result);
    await run;
    first.c.dispose();
    expect(first.api.imageDiscard).toHaveBeenCalledWith("ig-1");

    const second = setup();
    await second.c.loadModels();
    const out = second.c.generate();
    second.c.dispose();
    second.gen.resolve({ ...result, jobId: "ig-2" });
    await out;
    expect(second.api.imageDiscard).toHaveBeenCalledWith("ig-2");
  });

  it("a failed save returns to review with the reason", async () => {
    const { c, gen } = setup({ imageCommit: vi.fn(async () => Promise.reject({ code: "network", message: "" })) });
    await c.loadModels();
    const run = c.generate();
    gen.resolve(result);
    await run;
    await c.keep();
    expect(c.state.phase).toBe("reviewing");
    expect(c.state.banner).toBe("网络错误：连接被断开");
  });

  it("a timeout reads the seconds the dialog waited", async () => {
    const { c, gen } = setup();
    await c.loadModels();
    const run = c.generate();
    vi.advanceTimersByTime(37_000);
    gen.reject({ code: "timeout", message: "已用 60 秒" });
    await run;
    expect(c.state.phase).toBe("failed");
    expect(c.state.error?.text).toBe("生成超时（已用 37 秒），请重试");
  });

  it("no models, no run", async () => {
    const { c, api } = setup({ imageModels: vi.fn(async () => "not a list") });
    await c.loadModels();
    await c.generate();
    expect(api.imageGenerate).not.toHaveBeenCalled();
  });
});
