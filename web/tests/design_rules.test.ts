import { afterEach, describe, expect, it } from "vitest";
import {
  clearDraft,
  DRAFT_KEY,
  forgetDraftsForTests,
  loadDraftState,
  normalizeAssetRef,
  normalizeFreeDraft,
  normalizePosterDraft,
  readDraft,
  writeDraft,
} from "../src/work/design/forms";
import {
  designCanRetryItem,
  designCommitLine,
  designCommitStatusOf,
  designElapsedSeconds,
  designEstimate,
  designFestivalVisible,
  designJobErrorText,
  designJobHasLiveWork,
  designJobLevelErrorText,
  designProductName,
  designResultGroups,
  designResultSelected,
  designShownNow,
  designSelectBlockReason,
  designSummary,
  designVars,
  pendingRow,
  secondsFromMessage,
  secondsText,
  type DesignItem,
  type DesignJob,
} from "../src/work/design/rules";

const tpl = (id: string, shots: number, vars: string[] = []) => ({
  id,
  name: `模板${id}`,
  shots: Array.from({ length: shots }, () => ({ size: "1024x1024" })),
  vars,
});
const item = (over: Partial<DesignItem>): DesignItem => ({
  id: "i",
  templateId: "t",
  shotIndex: 0,
  size: "1024x1024",
  status: "ok",
  attempts: 1,
  ...over,
});
const job = (over: Partial<DesignJob> = {}): DesignJob => ({
  id: "j1",
  status: "done",
  items: [],
  okCount: 0,
  failCount: 0,
  total: 0,
  createdAt: "2026-03-01T10:00:00Z",
  ...over,
});

describe("estimates and the summary line", () => {
  it.each([
    [0, 0, 0, "0 张 · 估算 0 秒"],
    [4, 20, 40, "共 4 张 · 估算 20~40 秒"],
    [2.7, 10, 20, "共 2 张 · 估算 10~20 秒"],
    [-3, 0, 0, "0 张 · 估算 0 秒"],
    [24, 80, 240, "共 24 张 · 估算 80~240 秒"],
  ])("designEstimate(%s)", (n, min, max, label) => {
    expect(designEstimate(n)).toMatchObject({ minSec: min, maxSec: max, label });
  });
  it("designSummary", () => {
    expect(designSummary(0, 0)).toBe("已选 0 个模块 · 共 0 张 · 估算耗时 0 秒");
    expect(designSummary(2, 7)).toBe("已选 2 个模块 · 共 7 张 · 估算耗时 30~70 秒");
  });
});

describe("what blocks adding a template", () => {
  const eight = Array.from({ length: 8 }, (_, i) => tpl(`m${i}`, 1));
  const cases: [string, string[], any, any[], string | null][] = [
    [
      "a ninth module, even without shots",
      eight.map((t) => t.id),
      tpl("x", 0),
      [...eight, tpl("x", 0)],
      "最多选 8 个模块",
    ],
    ["an already selected one is never blocked", eight.map((t) => t.id), eight[0], eight, null],
    ["20 shots plus 5", ["a"], tpl("b", 5), [tpl("a", 20), tpl("b", 5)], "最多 24 张，再加这个会到 25 张"],
    ["exactly 24 is allowed", ["a"], tpl("b", 4), [tpl("a", 20), tpl("b", 4)], null],
    ["an unknown selected id counts nothing", ["gone"], tpl("b", 24), [tpl("b", 24)], null],
  ];
  it.each(cases)("%s", (_n, ids, t, all, reason) => expect(designSelectBlockReason(ids, t, all)).toBe(reason));
  it("the festival applies only while a chosen template asks for it", () => {
    const all = [tpl("a", 1, ["festival"]), tpl("b", 1)];
    expect(designFestivalVisible(all, ["b"])).toBe(false);
    expect(designFestivalVisible(all, ["b", "a"])).toBe(true);
  });
});

describe("template variables", () => {
  it.each([
    ["blank name, no points, blank style", { productName: "  ", points: [], scene: null, festival: null }, "   ", {}],
    [
      "everything, in order, name cut to 40",
      {
        productName: ` ${"杯".repeat(45)} `,
        points: [
          { text: " 保温 ", guessed: true },
          { text: "", guessed: false },
          { text: "轻", guessed: false },
          { text: "防漏", guessed: false },
          { text: "四", guessed: false },
        ],
        scene: "都市街头",
        festival: "春节",
      },
      " s1 ",
      {
        product_name: "杯".repeat(40),
        selling_point_1: "保温",
        selling_point_2: "轻",
        selling_point_3: "防漏",
        scene: "都市街头",
        festival: "春节",
        styleId: "s1",
      },
    ],
  ])("%s", (_n, form, style, want) => {
    const vars = designVars(form as any, style);
    expect(vars).toEqual(want);
    expect(Object.keys(vars)).toEqual(Object.keys(want));
  });
  it.each([
    ["a.b.png", "a.b"],
    [".env", ".env"],
    ["  杯子.jpg ", "杯子"],
    ["noext", "noext"],
    ["", ""],
  ])("product name of %j", (file, name) => expect(designProductName(file)).toBe(name));
});

describe("failure texts", () => {
  it.each([
    ["timeout", "等待 45 秒后放弃", "这张超时（已用 45 秒），可以重试这一张"],
    ["timeout", "耗时120秒", "这张超时（已用 120 秒），可以重试这一张"],
    ["timeout", "no number", "这张超时，可以重试这一张"],
    ["insufficient", "", "图片额度不足，请充值后再试"],
    ["1027", "whatever", "这张没过审（平台判定），换一张参考图或改提示词"],
    ["sensitive", "这张没过审（平台判定）：x", "这张没过审（平台判定），换一张参考图或改提示词"],
    ["", "", "这张没成，可以重试这一张"],
    ["foo", "", "这张没成（foo），可以重试这一张"],
    ["foo", "  上游说不行 ", "上游说不行"],
    [null, null, "这张没成，可以重试这一张"],
  ])("designJobErrorText(%j, %j)", (code, msg, text) => expect(designJobErrorText(code as any, msg as any)).toBe(text));
  it("reads the seconds only after their words", () => {
    expect(secondsFromMessage("已用 7 秒")).toBe(7);
    expect(secondsFromMessage("用了 7 秒")).toBeNull();
  });
  it("a job-level error is split at its first colon", () => {
    expect(designJobLevelErrorText("no_key: 没有 key")).toBe(
      "还没有配视频模型的 Key，去 设置 → 模型配置 → 视频模型 填写",
    );
    expect(designJobLevelErrorText("boom: a: b")).toBe("boom: a: b");
    expect(designJobLevelErrorText("app_restarted")).toBe("应用重启过，这一批没跑完，可重试失败的");
  });
});

describe("retry, life and elapsed time", () => {
  it.each([
    [{ status: "fail", attempts: 2, errorCode: "network" }, true],
    [{ status: "fail", attempts: 3, errorCode: "network" }, false],
    [{ status: "fail", attempts: 1, errorCode: "no_key" }, false],
    [{ status: "fail", attempts: 1, errorCode: "key_invalid" }, false],
    [{ status: "fail", attempts: 1, errorCode: "insufficient" }, false],
    [{ status: "fail", attempts: 1, errorCode: null }, true],
    [{ status: "ok", attempts: 1 }, false],
  ])("designCanRetryItem(%j)", (over, can) => expect(designCanRetryItem(item(over as any))).toBe(can));
  it("a finished job's elapsed time comes from its end, a live one's from the clock", () => {
    const done = job({ startedAt: "2026-03-01T10:00:00Z", endedAt: "2026-03-01T10:00:42Z" });
    const clock = Date.parse("2026-03-01T11:00:00Z");
    expect(designElapsedSeconds(done, designShownNow(done, clock))).toBe(42);
    const live = job({ status: "running", startedAt: "2026-03-01T10:59:50Z", endedAt: null });
    expect(designElapsedSeconds(live, designShownNow(live, clock))).toBe(10);
  });
  it("live work: a finished job with a running item still has it", () => {
    expect(designJobHasLiveWork(null)).toBe(false);
    expect(designJobHasLiveWork(job({ items: [item({ status: "ok" })] }))).toBe(false);
    expect(designJobHasLiveWork(job({ items: [item({ status: "running" })] }))).toBe(true);
    expect(designJobHasLiveWork(job({ status: "queued" }))).toBe(true);
  });
  it.each([
    [{ startedAt: "2026-03-01T10:00:05Z" }, Date.parse("2026-03-01T10:00:15.900Z"), 10],
    [{ startedAt: null }, Date.parse("2026-03-01T10:00:03Z"), 3],
    [{ startedAt: "", createdAt: "garbage" }, 1e15, 0],
    [{ startedAt: "2026-03-01T10:00:05Z" }, Date.parse("2026-03-01T10:00:00Z"), 0],
  ])("designElapsedSeconds(%j)", (over, now, sec) => expect(designElapsedSeconds(job(over as any), now)).toBe(sec));
});

describe("grouping and the commit lines", () => {
  const j = job({
    items: [
      item({ id: "b1", templateId: "B", shotIndex: 1 }),
      item({ id: "a0", templateId: "A", shotIndex: 0, status: "fail" }),
      item({ id: "b0", templateId: "B", shotIndex: 0 }),
      item({ id: "a1", templateId: "A", shotIndex: 1 }),
    ],
  });
  it("groups by first appearance, items by shot, names from the list or the id", () => {
    const groups = designResultGroups(j, [tpl("A", 2) as any]);
    expect(groups.map((g) => [g.templateId, g.name, g.ok, g.total, g.items.map((i) => i.id)])).toEqual([
      ["B", "B", 2, 2, ["b0", "b1"]],
      ["A", "模板A", 1, 2, ["a0", "a1"]],
    ]);
  });
  it("new ok items arrive ticked; the unticked set is all that is left out", () => {
    expect(designResultSelected(j, new Set(["b1"])).map((i) => i.id)).toEqual(["b0", "a1"]);
  });
  it.each([
    [{ imported: 3, skipped: 0, failed: 0, notKept: 1 }, "已入库 3 张 · 未保留 1 张"],
    [{ imported: 0, skipped: 2, failed: 1, notKept: 0 }, "已入库 0 张 · 跳过重复 2 张 · 失败 1 张"],
    [{ imported: 5, skipped: 0, failed: 0, notKept: 0 }, "已入库 5 张"],
  ])("designCommitLine(%j)", (r, line) => expect(designCommitLine(r)).toBe(line));
  it("commit status: the entry, else null for ok and the own status otherwise", () => {
    const commit = { imported: 1, skipped: 0, failed: 0, notKept: 0, items: [{ itemId: "b0", status: "imported" }] };
    expect(designCommitStatusOf(item({ id: "b0" }), commit)).toBe("imported");
    expect(designCommitStatusOf(item({ id: "b1" }), commit)).toBeNull();
    expect(designCommitStatusOf(item({ id: "a0", status: "fail" }), null)).toBe("fail");
  });
  it("the viewer row of a pending image and the seconds text", () => {
    expect(pendingRow(item({ id: "x", shotIndex: 2, size: "800x800", pendingPath: "/p/x.png" }), "主图")).toMatchObject(
      {
        id: "pending-x",
        name: "主图 · 第 3 张 · 800x800",
        absPath: "/p/x.png",
        mediaKind: "image",
        source: "generated",
        bytes: 0,
      },
    );
    expect(secondsText(1500)).toBe("1.5 秒");
    expect(secondsText(null)).toBeNull();
  });
});

describe("saved pane forms", () => {
  const memory = () => {
    const data = new Map<string, string>();
    return {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => void data.set(k, v),
      data,
    };
  };
  afterEach(() => {
    forgetDraftsForTests();
    delete (globalThis as any).localStorage;
  });

  it("a record of version 2 is ignored as a whole", () => {
    const s = loadDraftState(JSON.stringify({ version: 2, "design-ec": { productName: "杯" } }));
    expect(s["design-ec"].productName).toBe("");
  });
  it.each([null, "", "not json", "[1,2]", "42"])("%j gives the empty state", (raw) => {
    expect(loadDraftState(raw as any)["design-free"]).toEqual({
      prompt: "",
      count: 4,
      aspect: "1:1",
      model: "",
      category: "prop",
      folder: "",
      reference: null,
      styleId: null,
    });
  });
  it("repairs wrong types and long texts field by field", () => {
    const ids = ["a", "b", "a", " ", 3, "c", "d", "e", "f", "g", "h", "i", "j", "k"];
    const s = loadDraftState(
      JSON.stringify({
        version: 1,
        "design-ec": {
          productName: "名".repeat(50),
          points: [{ text: "x".repeat(60), guessed: "yes" }, "bad", { text: 5, guessed: true }, {}, {}],
          scene: "火星",
          festival: "春节",
          templateIds: ids,
          copyModes: { hero: "both", detail: "neon" },
          styleId: "   ",
          product: { id: "as-1", absPath: "/a.png", bytes: -1 },
        },
        "design-tryon": { source: "nope", characterId: 7, person: { id: "", absPath: "/p" } },
        "design-free": { count: 12, aspect: "2:1", category: "music", prompt: 5, folder: "客户A" },
      }),
    );
    const ec = s["design-ec"];
    expect(ec.productName).toHaveLength(40);
    expect(ec.points).toEqual([
      { text: "x".repeat(40), guessed: false },
      { text: "", guessed: true },
      { text: "", guessed: false },
    ]);
    expect([ec.scene, ec.festival, ec.styleId]).toEqual([null, "春节", null]);
    expect(ec.templateIds).toEqual(["a", "b", "c", "d", "e", "f", "g", "h"]);
    expect(ec.copyModes).toEqual({ hero: "both" });
    expect(ec.product).toEqual({ id: "as-1", name: "", absPath: "/a.png", bytes: 0 });
    expect(s["design-tryon"]).toMatchObject({ source: "character", characterId: null, person: null });
    expect(s["design-free"]).toMatchObject({ count: 8, aspect: "1:1", category: "prop", prompt: "", folder: "客户A" });
  });
  it("poster vars keep texts only, keys trimmed", () => {
    expect(normalizePosterDraft({ vars: { " title ": "课", "": "x", n: 3 }, line: "x" })).toMatchObject({
      vars: { title: "课" },
      line: null,
    });
    expect(normalizeAssetRef({ id: "a", absPath: "  " })).toBeNull();
    expect(normalizeFreeDraft({ count: 0 }).count).toBe(1);
  });
  it("reads storage once per page life; writes go through and are repaired", () => {
    const store = memory();
    (globalThis as any).localStorage = store;
    store.setItem(DRAFT_KEY, JSON.stringify({ version: 1, "design-free": { prompt: "江边" } }));
    expect(readDraft("design-free").prompt).toBe("江边");
    store.setItem(DRAFT_KEY, JSON.stringify({ version: 1, "design-free": { prompt: "changed behind our back" } }));
    expect(readDraft("design-free").prompt).toBe("江边");
    writeDraft("design-ec", { ...readDraft("design-ec"), templateIds: Array.from({ length: 12 }, (_, i) => `t${i}`) });
    expect(readDraft("design-ec").templateIds).toHaveLength(8);
    const saved = JSON.parse(store.data.get(DRAFT_KEY)!);
    expect(saved.version).toBe(1);
    expect(saved["design-free"].prompt).toBe("江边");
    clearDraft("design-free");
    expect(readDraft("design-free").prompt).toBe("");
  });
  it("storage that throws never stops a pane", () => {
    (globalThis as any).localStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
    };
    expect(readDraft("design-ec").productName).toBe("");
    expect(() => writeDraft("design-ec", { ...readDraft("design-ec"), productName: "杯" })).not.toThrow();
    expect(readDraft("design-ec").productName).toBe("杯");
  });
});
