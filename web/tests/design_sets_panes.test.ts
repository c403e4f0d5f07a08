import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DRAFT_KEY, forgetDraftsForTests, readDraft, writeDraft } from "../src/work/design/forms";
import { analyzeRemake } from "../src/work/design/remake";
import { SetFormController } from "../src/work/design/setPane";
import { TryonFormController } from "../src/work/design/tryonPane";

function memory() {
  const data = new Map<string, string>();
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}
const asset = (id: string, name: string, extra: any = {}) => ({
  id,
  category: "prop",
  folder: "",
  name,
  storedName: name,
  relPath: name,
  absPath: `/lib/${name}`,
  mediaKind: "image",
  bytes: 100,
  ...extra,
});
const setTpl = (id: string, extra: any = {}) => ({
  id,
  name: id,
  category: "set",
  scenes: ["厨房", "客厅", "阳台"],
  slots: [
    { title: "首屏", role: "opening", copy: "required", recommend: "overlay" },
    { title: "场景", role: "scene", copy: "none", recommend: "overlay" },
    { title: "参数", role: "spec", copy: "required", recommend: "painted" },
    { title: "收尾", role: "closing", copy: "required", recommend: "overlay" },
  ],
  ...extra,
});

let store: ReturnType<typeof memory>;
beforeEach(() => {
  store = memory();
  (globalThis as any).localStorage = store;
  forgetDraftsForTests();
});
afterEach(() => {
  forgetDraftsForTests();
  delete (globalThis as any).localStorage;
});

describe("the set pane's form", () => {
  it("plans, blocks and sends the request the engine expects", () => {
    const f = new SetFormController();
    f.templatesLoaded([setTpl("a"), setTpl("b")]);
    expect(f.blockReason()).toBe("先选一张商品图");
    f.applyProduct(asset("p1", "保温杯.png"));
    expect(f.state.productName).toBe("保温杯");
    f.toggleScene("厨房");
    f.toggleScene("阳台");
    f.setAllModes("both");
    const api = { designSetCreate: vi.fn(async () => ({})), designJobGet: vi.fn() };
    const plan = f.startPlan(api as any);
    expect(plan.blocked).toBeNull();
    void plan.create!();
    expect(api.designSetCreate).toHaveBeenCalledWith({
      productAssetId: "p1",
      templateId: "a",
      productName: "保温杯",
      scenes: ["厨房", "阳台"],
      copyModes: { opening: "both", scene: "both", spec: "overlay", closing: "both" },
      styleId: null,
    });
    expect(f.startPlan({ designSetCreate: vi.fn() } as any).create).toBeNull();
  });
  it("a stored template that is no longer usable becomes the first usable one, keeping the stored modes once", () => {
    writeDraft("design-set", {
      product: null,
      productName: "",
      templateId: "gone",
      scenes: ["厨房", "地下室"],
      copyModes: { opening: "painted" },
      styleId: null,
    });
    forgetDraftsForTests();
    const f = new SetFormController();
    f.templatesLoaded([setTpl("a")]);
    expect([f.state.templateId, f.state.scenes, f.state.overrides]).toEqual(["a", ["厨房"], { opening: "painted" }]);
    // a later change of template drops the overrides
    f.templatesLoaded([setTpl("a"), setTpl("b", { scenes: ["阳台"] })]);
    f.chooseTemplate("b");
    expect([f.state.templateId, f.state.scenes, f.state.overrides]).toEqual(["b", [], {}]);
    expect(readDraft("design-set").templateId).toBe("b");
  });
  it("saves after every change; the name stops following the picture once edited", () => {
    const f = new SetFormController();
    f.templatesLoaded([setTpl("a")]);
    f.applyProduct(asset("p1", "杯.png"));
    f.setProductName("我的杯子名字很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长很长");
    expect(f.state.productName).toHaveLength(40);
    f.applyProduct(asset("p2", "壶.png"));
    f.setMode("closing", "painted");
    const saved = JSON.parse(store.data.get(DRAFT_KEY)!)["design-set"];
    expect([saved.product.id, saved.productName.length, saved.copyModes.closing]).toEqual(["p2", 40, "painted"]);
  });
});

describe("the try-on pane's form", () => {
  const characters = [
    { id: "c1", name: "阿青", status: "complete", missing: [], portrait: null },
    {
      id: "c2",
      name: "小白",
      status: "complete",
      missing: [],
      portrait: { id: "pa", absPath: "/lib/p.png", bytes: 1 },
    },
  ];
  const templates = [
    { id: "t20", name: "t20", category: "tryon", shots: new Array(20).fill({ size: "1024x1024" }) },
    { id: "t6", name: "t6", category: "tryon", shots: new Array(6).fill({ size: "1024x1024" }) },
  ];
  it("a character without a portrait is never chosen; only the active source is sent", async () => {
    const api = { designTryonCreate: vi.fn(async () => ({})) };
    const f = new TryonFormController(api as any, { initialCharacters: characters });
    f.templatesLoaded(templates as any, templates as any);
    expect(f.state.selectedIds).toEqual(["t20"]);
    f.pickCharacter(characters[0] as any);
    expect([f.state.characterId, f.state.roleNotice]).toEqual([null, "「阿青」：这个角色还没有人物图"]);
    f.pickCharacter(characters[1] as any);
    f.setProduct(asset("p1", "裙.png"));
    f.setPerson(asset("pp", "人.png", { category: "character" }));
    f.setStyle("st-1");
    void f.startPlan().create!();
    expect(api.designTryonCreate).toHaveBeenLastCalledWith({
      productAssetId: "p1",
      templateIds: ["t20"],
      vars: { styleId: "st-1" },
      characterId: "c2",
    });
    f.setSource("asset");
    f.setStyle(null);
    void f.startPlan().create!();
    expect(api.designTryonCreate).toHaveBeenLastCalledWith({
      productAssetId: "p1",
      templateIds: ["t20"],
      vars: {},
      personAssetId: "pp",
    });
    expect(f.state.characterId).toBe("c2");
  });
  it("caps the selection at 24 images with a notice and restores from the saved form", () => {
    const f = new TryonFormController({} as any, { initialCharacters: [] });
    f.templatesLoaded(templates as any, templates as any);
    f.toggleTemplate(templates[1] as any);
    expect([f.state.selectedIds, f.state.capNotice]).toEqual([["t20"], "单次最多 24 张，再加这条会到 26 张"]);
    expect(f.blockReason()).toBe("先选：角色、商品图");
    expect(f.startPlan().create).toBeNull();
    f.setSource("asset");
    forgetDraftsForTests();
    const again = new TryonFormController({} as any, { initialCharacters: [] });
    again.templatesLoaded(templates as any, templates as any);
    expect([again.state.source, again.state.selectedIds]).toEqual(["asset", ["t20"]]);
  });
  it("a stored character that lost its portrait blocks the start", () => {
    writeDraft("design-tryon", {
      source: "character",
      characterId: "c1",
      person: null,
      product: { id: "p", name: "p", absPath: "/p.png", bytes: 0 },
      templateIds: ["t6"],
      styleId: null,
    });
    const f = new TryonFormController({} as any, { initialCharacters: characters as any });
    expect(f.blockReason()).toBe("这个角色还没有人物图");
  });
});

describe("a remake's prefill through the saved forms", () => {
  it("a set batch's prefill is what the re-created pane starts from", () => {
    const detail = {
      kind: "set",
      vars: { scenes: ["客厅"], copyModes: { "0": "painted" }, roles: { "0": "opening" }, styleId: "st" },
      items: [{ id: "i", status: "ok", prompt: "p" }],
      templateIds: ["a"],
      productAssetId: "p1",
      productAssetPath: "/lib/杯.png",
      productName: "杯子",
    };
    const r = analyzeRemake({ detail, cloneState: { ready: true }, styleIds: ["st"] });
    writeDraft(r.prefill!.node as any, r.prefill!.form as any);
    const f = new SetFormController();
    f.templatesLoaded([setTpl("a")]);
    expect([f.state.product?.id, f.state.productName, f.state.scenes, f.state.overrides, f.state.styleId]).toEqual([
      "p1",
      "杯子",
      ["客厅"],
      { opening: "painted" },
      "st",
    ]);
  });
});
