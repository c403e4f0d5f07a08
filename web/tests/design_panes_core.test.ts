import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EcommerceForm } from "../src/work/design/ecommerce";
import { forgetDraftsForTests, readDraft, writeDraft } from "../src/work/design/forms";
import { FreeForm, freeCharCount, freeClampCount, freePromptError, freeSummary } from "../src/work/design/free";

const asset = (id: string, name: string) => ({
  id,
  name,
  absPath: `/lib/素材/物品/${name}`,
  bytes: 9,
  category: "prop",
  folder: "",
  storedName: name,
  relPath: "",
  mediaKind: "image",
});
const tpl = (id: string, shots: number, vars: string[] = []) => ({
  id,
  name: `模板${id}`,
  shots: Array.from({ length: shots }, () => ({ size: "800x800" })),
  vars,
});

function memoryStorage() {
  const data = new Map<string, string>();
  (globalThis as any).localStorage = {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
  return data;
}

beforeEach(() => {
  forgetDraftsForTests();
  memoryStorage();
});
afterEach(() => {
  delete (globalThis as any).localStorage;
});

describe("the e-commerce form", () => {
  it("sends styleId inside vars and no product_name for a blank name, while productName comes from the file", () => {
    const f = new EcommerceForm({} as any);
    f.applyProduct(asset("as-1", "保温杯.png") as any);
    f.setProductName("   ");
    f.setStyle("style-7");
    f.setSelection(["a"], [tpl("a", 2) as any]);
    expect(f.request()).toEqual({
      productAssetId: "as-1",
      productName: "保温杯",
      templateIds: ["a"],
      vars: { styleId: "style-7" },
    });
  });

  it("a second picture renames the product only when the name was not edited", () => {
    const f = new EcommerceForm({} as any);
    f.applyProduct(asset("as-1", "旧杯.png") as any);
    expect(f.state.productName).toBe("旧杯");
    f.applyProduct(asset("as-2", "新杯.jpg") as any);
    expect(f.state.productName).toBe("新杯");
    f.setProductName("我的杯");
    f.applyProduct(asset("as-3", "第三.jpg") as any);
    expect(f.state.productName).toBe("我的杯");
  });

  it("a suggestion of two points replaces all three; the add button stops at three", async () => {
    const api = { describeImage: vi.fn(async () => ({ sellingPoints: [" 长效保温 ", "", "轻巧便携"] })) };
    const f = new EcommerceForm(api as any);
    f.applyProduct(asset("as-1", "杯.png") as any);
    f.addPoint();
    f.addPoint();
    f.addPoint();
    f.addPoint();
    expect(f.state.points).toHaveLength(3);
    await f.describe();
    expect(api.describeImage).toHaveBeenCalledWith("as-1");
    expect(f.state.points).toEqual([
      { text: "长效保温", guessed: true },
      { text: "轻巧便携", guessed: true },
    ]);
    f.updatePoint(0, "自己改的");
    expect(f.state.points[0]).toEqual({ text: "自己改的", guessed: false });
  });

  it.each([
    ["no describe command", {}, "这个环境没有接上看图命令。"],
    [
      "no usable points",
      { describeImage: async () => ({ sellingPoints: [" "] }) },
      "机器人看完了，但没有给出可用的卖点；你可以自己填。",
    ],
    ["a failure", { describeImage: async () => Promise.reject(new Error("看图超时")) }, "看图超时"],
  ])("describe: %s", async (_n, api, error) => {
    const f = new EcommerceForm(api as any);
    f.applyProduct(asset("as-1", "杯.png") as any);
    await f.describe();
    expect(f.state).toMatchObject({ suggestError: error, suggesting: false });
  });

  it("deselecting the only festival template clears the festival", () => {
    const all = [tpl("fest", 1, ["festival"]), tpl("plain", 1)] as any[];
    const f = new EcommerceForm({} as any);
    f.toggleTemplate(all[0], all);
    f.toggleTemplate(all[1], all);
    f.chooseFestival("春节");
    expect(f.state.festival).toBe("春节");
    f.toggleTemplate(all[0], all);
    expect(f.state.festival).toBeNull();
  });

  it("a blocked module is not added", () => {
    const all = [tpl("big", 20), tpl("more", 5)] as any[];
    const f = new EcommerceForm({} as any);
    f.toggleTemplate(all[0], all);
    f.toggleTemplate(all[1], all);
    expect(f.state.templateIds).toEqual(["big"]);
    expect(f.totalImages(all)).toBe(20);
  });

  it("the preview compiles selected known templates in order and skips gone ones", async () => {
    const api = {
      compileDesignTemplate: vi.fn(async (id: string) => ({ shots: [{ size: "800x800", prompt: `p-${id}` }] })),
    };
    const f = new EcommerceForm(api as any);
    f.setProductName("杯");
    f.setSelection(["b", "gone", "a"], []);
    await f.openExport([tpl("a", 1), tpl("b", 1)] as any);
    expect(api.compileDesignTemplate.mock.calls.map((c) => c[0])).toEqual(["b", "a"]);
    expect(api.compileDesignTemplate.mock.calls[0][1]).toEqual({ product_name: "杯" });
    expect(f.state.preview).toMatchObject({ open: true, compiling: false, error: null });
    expect(f.state.preview.list.map((x) => x.template.id)).toEqual(["b", "a"]);
  });

  it("the form survives a remount through the saved entry; clearing forgets it", () => {
    const f = new EcommerceForm({} as any);
    f.applyProduct(asset("as-1", "杯.png") as any);
    f.chooseScene("都市街头");
    f.chooseScene("自然风光");
    const again = new EcommerceForm({} as any);
    expect(again.state).toMatchObject({ productName: "杯", scene: "自然风光" });
    expect(again.state.product?.id).toBe("as-1");
    again.clearAll();
    expect(readDraft("design-ec").product).toBeNull();
    expect(new EcommerceForm({} as any).filled()).toBe(false);
  });

  it("a remake's prefill written through writeDraft is what a new pane starts from", () => {
    writeDraft("design-ec", {
      ...readDraft("design-ec"),
      productName: "重做的杯",
      templateIds: ["x", "y"],
      points: [{ text: "保温", guessed: true }],
    });
    const f = new EcommerceForm({} as any);
    expect(f.state).toMatchObject({
      productName: "重做的杯",
      templateIds: ["x", "y"],
      points: [{ text: "保温", guessed: true }],
    });
  });
});

describe("the free pane's rules", () => {
  it.each([
    ["江", "写点什么再生成（至少 2 个字）"],
    ["  ", "写点什么再生成（至少 2 个字）"],
    ["{{x}}", "提示词里不能出现 {{ 或 }}（那是模板变量）"],
    ["a}}", "提示词里不能出现 {{ 或 }}（那是模板变量）"],
    ["江边", null],
    ["😀😀", null],
    ["字".repeat(2001), "提示词最多 2000 字，现在 2001 字"],
  ])("freePromptError(%j)", (p, e) => expect(freePromptError(p)).toBe(e));
  it.each([
    [12, 8],
    [0, 1],
    [3.9, 3],
    [Number.NaN, 1],
    ["4" as any, 1],
  ])("freeClampCount(%s)", (n, c) => expect(freeClampCount(n)).toBe(c));
  it("summary and the character count count code points", () => {
    expect(freeSummary(8)).toBe("已选 8 张 · 估算耗时 30~80 秒");
    expect(freeCharCount("😀a")).toBe("2/2000");
  });
});

describe("the free form", () => {
  const models = [
    { model: "image-01", label: "图一", hint: "快" },
    { model: "image-02", label: "图二", hint: "好" },
  ];

  it("blank folder goes as null, a trailing blank is trimmed, the prompt as typed", () => {
    const f = new FreeForm({} as any, { models });
    f.setPrompt(" 清晨的江边 ");
    expect(f.request()).toMatchObject({
      prompt: " 清晨的江边 ",
      folder: null,
      referenceAssetId: null,
      model: "image-01",
      count: 4,
      aspect: "1:1",
      category: "prop",
    });
    f.setFolder("客户A/2026 春季 ");
    expect(f.request().folder).toBe("客户A/2026 春季");
  });

  it.each([
    ["the remembered model is kept when offered", "image-02", async () => models, "image-02", null],
    ["a remembered model no longer offered gives the first", "gone", async () => models, "image-01", null],
    ["no options", "image-02", async () => [], "", "没有可用的图片模型：去 设置 → 模型配置 填一把图片 Key。"],
    ["a failure", "image-02", async () => Promise.reject(new Error("列表坏了")), "image-02", "列表坏了"],
  ])("models: %s", async (_n, remembered, imageModels, model, error) => {
    writeDraft("design-free", { ...readDraft("design-free"), model: remembered });
    const f = new FreeForm({ imageModels } as any);
    await f.loadModels();
    expect(f.state).toMatchObject({ model, modelError: error });
    expect(f.blockReason()).toBe(model ? "写点什么再生成（至少 2 个字）" : "没有可用的图片模型");
  });

  it("a saved count of 12 and aspect 2:1 come back repaired", () => {
    (globalThis as any).localStorage.setItem(
      "ostrel.work.draft.v1",
      JSON.stringify({ version: 1, "design-free": { count: 12, aspect: "2:1" } }),
    );
    forgetDraftsForTests();
    const f = new FreeForm({} as any);
    expect([f.state.count, f.state.aspect]).toEqual([8, "1:1"]);
  });

  it("a local reference is imported into the chosen category and survives a change of category", async () => {
    const api = {
      importFiles: vi.fn(async () => ({ imported: 1, items: [{ status: "imported", id: "as-5" }] })),
      list: vi.fn(async () => ({ assets: [asset("as-5", "ref.png")] })),
    };
    const f = new FreeForm(api as any, { models });
    f.setCategory("scene");
    await f.pickLocalReference(async () => ["/home/u/ref.png"]);
    expect(api.importFiles).toHaveBeenCalledWith(["/home/u/ref.png"], "scene", "");
    expect(api.list).toHaveBeenCalledWith("scene", "", false);
    f.setCategory("character");
    expect(f.request()).toMatchObject({ referenceAssetId: "as-5", category: "character" });
    expect(f.state.referenceRunning).toBe(false);
  });

  it("a rejected reference says why; clearing keeps the model", async () => {
    const api = {
      importFiles: async () => ({ imported: 0, items: [{ status: "rejected", reason: "不是图片" }] }),
      list: async () => ({ assets: [] }),
    };
    const f = new FreeForm(api as any, { models });
    await f.pickLocalReference(async () => "/x.txt");
    expect(f.state.referenceError).toBe("这张参考图没能导入：不是图片");
    f.setModel("image-02");
    f.setCount(8);
    expect(f.canClear()).toBe(true);
    f.clearAll();
    expect(f.canClear()).toBe(false);
    expect(readDraft("design-free").model).toBe("image-02");
  });
});
