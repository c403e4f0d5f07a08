import { describe, expect, it, vi } from "vitest";
import { loadWorkNav, normalizeWorkNav } from "../src/work/rules/nav";
import {
  decodeRouteValue,
  defaultProjectName,
  pickModel,
  resolveRoute,
  routeMenuGroups,
  shortModelName,
  tierForWidth,
} from "../src/work/rules/video";
import { buildHandover, parseDurationSec, pickMethodology } from "../src/work/handover/handover";

describe("work navigation", () => {
  it.each([
    [{ version: 2, open: "design" }, "video", null],
    [{ open: "settings", category: "voice" }, "video", "voice"],
    [{ open: "materials", category: "roles", version: 1 }, "materials", "roles"],
    [{ open: "materials", category: "other" }, "materials", null],
    ["text", "video", null],
  ])("%j", (v, open, category) => {
    const n = normalizeWorkNav(v);
    expect([n.open, n.category]).toEqual([open, category]);
  });
  it("unreadable storage gives the default", () => expect(loadWorkNav("{")).toEqual(normalizeWorkNav(null)));
});

describe("project texts", () => {
  it("default names count up", () => {
    const d = new Date(2026, 2, 5);
    expect(defaultProjectName(d, [])).toBe("2026-03-05-视频");
    expect(defaultProjectName(d, ["2026-03-05-视频", "2026-03-05-视频-2"])).toBe("2026-03-05-视频-3");
  });
  it("tiers and short names", () => {
    expect([700, 699, 560, 559].map(tierForWidth)).toEqual(["a", "b", "b", "c"]);
    expect(shortModelName("MiniMax-Hailuo")).toBe("Hailuo");
    expect(shortModelName("minimax_abcdefghi")).toBe("abcdefg…");
    expect(shortModelName("minimax-")).toBe("minimax-");
  });
});

describe("video model pick", () => {
  const entries = [
    { provider: "minimax", model: "H3" },
    { provider: "kling", model: "k2" },
  ];
  const cache = { provider: "kling", model: "k2", pickedAt: 0, fingerprint: "minimax/H3|kling/k2", reason: "" };
  it.each([
    ["299 s old hits the cache", entries, 299_000, "cache"],
    ["300 s old probes", entries, 300_000, "probe"],
    ["a new model probes", [...entries, { provider: "x", model: "y" }], 10_000, "probe"],
  ])("%s", async (_, list, now, source) => {
    const probe = vi.fn(async () => true);
    const r = await pickModel(list, { probe, cache, now });
    expect(r.source).toBe(source);
    expect(probe).toHaveBeenCalledTimes(source === "cache" ? 0 : 1);
    if (source === "cache") expect(r.reason).toBe("缓存命中：299 秒前探测过 kling/k2，配置未变");
  });
  it("a throwing probe counts as unusable and is named", async () => {
    const probe = vi.fn(async (e: any) => {
      if (e.provider === "minimax") throw new Error("余额不足");
      return true;
    });
    const r = await pickModel(entries, { probe, now: 1 });
    expect(r.picked).toEqual({ provider: "kling", model: "k2" });
    expect(r.reason).toBe("按顺序探测：前 1 个不可用，kling/k2 可用");
    const none = await pickModel(entries, {
      probe: async (e: any) => (e.provider === "minimax" ? Promise.reject(new Error("坏")) : false),
      now: 1,
    });
    expect(none.reason).toBe("全部 2 个视频模型都不可用：minimax/H3（坏）；kling/k2 不可用");
    expect((await pickModel([{ provider: " ", model: "x" }], { probe, now: 1 })).reason).toBe("没有配置视频模型");
  });
});

describe("routes", () => {
  it.each([
    [{ description: "图表和真人" }, "mixed"],
    [{ description: "随便拍拍", refs: [{ kind: "asset", mediaKind: "video" }] }, "video"],
    [{ description: "讲一个流程" }, "code"],
    [{ description: "一段财报", explicit: "video" }, "video"],
  ])("%j → %s", (input, route) => expect(resolveRoute(input as any).route).toBe(route));
  it("reasons name the hits", () => {
    expect(resolveRoute({ description: "随便拍拍", refs: [{ kind: "asset", mediaKind: "video" }] }).reason).toBe(
      "需求里是「实拍（参考素材里有视频）」这一路，视频模型直接出片最快。",
    );
    expect(resolveRoute({ description: "讲一个流程", explicit: "code" }).reason).toMatch(
      /^你在项目里选了「代码动画」，自动判断也是这一条（需求里有「流程」/,
    );
  });
  it.each([
    ["model:minimax/H3", { kind: "model", provider: "minimax", model: "H3" }],
    ["model:/H3", { kind: "auto" }],
    ["model:minimax/", { kind: "auto" }],
    [" code ", { kind: "route", route: "code" }],
    ["nope", { kind: "auto" }],
  ])("decodeRouteValue(%j)", (v, want) => expect(decodeRouteValue(v)).toEqual(want));
  it("the menu marks the default model", () => {
    const g = routeMenuGroups([
      { provider: "a", model: "m1", isDefault: false },
      { provider: "b", model: "m2", isDefault: true },
    ]);
    expect(g.map((x) => x.kind)).toEqual(["auto", "video", "none"]);
    expect(g[1].items.map((i) => i.label)).toEqual(["m1", "m2（默认）"]);
    expect(routeMenuGroups([]).map((x) => x.kind)).toEqual(["auto", "none"]);
  });
});

const project = { id: "pj-1", name: "春季上新", format: "portrait", absPath: "/lib/项目/春季上新" };
const index = {
  root: "/m/library/",
  files: [
    "01-短剧影视/14811816982284-角色设计.md",
    "02-电商营销/14811816961036-TikTok网红带货视频.md",
    "06-风格参考/35种艺术风格参考.md",
  ],
};
const image = (i: number) => ({
  kind: "asset",
  role: "场景",
  name: `图${i}`,
  absPath: `/lib/素材/场景/${"很长的目录名".repeat(20)}/img${i}.png`,
  mediaKind: "image",
  width: 1024,
  height: 768,
});
const character = {
  kind: "character",
  role: "主体",
  name: "小林",
  absPath: "/lib/角色/小林",
  portrait: { absPath: "/lib/素材/人物/a.png", width: 600, height: 800 },
  voice: { absPath: "/lib/素材/声音/a.wav", durationMs: 3000, voiceId: "v-1" },
  consistencyNote: "",
};
const base = {
  project,
  description: "15 秒产品上新，口播",
  refs: [] as any[],
  alias: "ostrel",
  jobId: "wk-00012",
  route: { route: "video", reason: "需求里是「产品」这一路" },
  methodologyIndex: index,
};

describe("hand-over text", () => {
  it("no references: one line, nothing cut, the golden opening", () => {
    const r = buildHandover(base);
    expect(r.truncated).toBe(false);
    expect(r.methodology.rule).toBe("tiktok");
    const lines = r.text.split("\n");
    expect(lines.slice(0, 7)).toEqual([
      "【工作台派活 · 视频 · 春季上新】",
      "",
      "这是你在「工作台 › 视频」里点的一次派活，不是你自己打的字。",
      "项目：春季上新 · 竖版（pj-1）",
      "指派给：ostrel —— 这件事交给你牵头；建工单时 assignee 按你的判断填：自己做就写自己，需要转派就给合适的工人。接不了就回一句「接不了」。",
      "派活号：wk-00012（回执里带上它，我好在工作台对账）",
      "",
    ]);
    expect(r.text).toContain("素材/参考（绝对路径，直接用，不要自己去猜目录）：\n（这次没有参考素材，按需求自己判断）");
    expect(r.text).toContain(
      " · /m/library/02-电商营销/14811816961036-TikTok网红带货视频.md\n · /m/library/06-风格参考/35种艺术风格参考.md",
    );
    expect(r.text).toContain("模型：自动（按 ~/.ostrelai/video.json 的优先级）");
    expect(lines.at(-1)).toBe("用户没说、你可以自己定：比例先按 9:16、分辨率 1080×1920；定完在回执里说一句。");
  });
  it("ten images are cut from the end to fit, naming the reference file", () => {
    const r = buildHandover({ ...base, refs: Array.from({ length: 10 }, (_, i) => image(i + 1)) });
    expect(r.truncated).toBe(true);
    expect(r.listedRefs).toBeLessThan(8);
    expect(r.chars).toBeLessThanOrEqual(1600);
    expect(r.text).toContain(`    …还有 ${10 - r.listedRefs} 条，见 /lib/项目/春季上新/refs.json`);
  });
  it("a character as the tenth keeps all ten, over the limit", () => {
    const r = buildHandover({ ...base, refs: [...Array.from({ length: 9 }, (_, i) => image(i + 1)), character] });
    expect(r.listedRefs).toBe(10);
    expect(r.chars).toBeGreaterThan(1600);
    expect(r.methodology.rule).toBe("character");
    expect(r.text).toContain(
      " 10. [主体] 小林 — /lib/角色/小林 · 600×800\n    人像：/lib/素材/人物/a.png · 600×800\n    音色：/lib/素材/声音/a.wav · 3.0s · voice_id=v-1\n    一致性要求：（未填写）",
    );
  });
  it.each([
    ["15 秒产品上新", "portrait", [], "tiktok"],
    ["15 秒产品上新", "landscape", [], "fallback"],
    ["2 分钟科普", "portrait", [], "commentary"],
    ["2 分钟科普", "portrait", [character], "character"],
    ["品牌宣传片", "landscape", [], "brand"],
  ])("%s (%s) → %s", (d, f, refs, rule) =>
    expect(pickMethodology({ description: d, format: f, refs }).rule).toBe(rule),
  );
  it("durations and the style line", () => {
    expect([
      parseDurationSec("2 分钟科普"),
      parseDurationSec("做个 30s 的"),
      parseDurationSec("30seconds"),
      parseDurationSec("无"),
    ]).toEqual([120, 30, 30, null]);
    const cyber = buildHandover({ ...base, description: "赛博风 15 秒产品上新" });
    expect(cyber.text).not.toContain("35种艺术风格参考");
    expect(cyber.text).not.toContain("画风你没指定");
  });
  it("code route has no model lines; a missing library the two-line form; a locked model", () => {
    const code = buildHandover({
      ...base,
      route: { route: "code", reason: "" },
      methodologyIndex: { root: "/m", files: ["other.md"] },
    });
    expect(code.text).not.toContain("模型：");
    expect(code.text).not.toContain("原因：");
    expect(code.text).toContain(
      "参考方法论：本机没找到这次要用的方法论文件（skills/official/ostrel-tv/references/library），\n这次不带方法论。不要自己编路径；需要时先问我要库的位置。",
    );
    const locked = buildHandover({ ...base, model: { provider: "minimax", model: "H3" } });
    expect(locked.model).toEqual({ mode: "locked", provider: "minimax", model: "H3" });
    expect(locked.text).toContain("模型：minimax/H3（已锁定，全片必须用这一个）");
  });
});

import { prepareHandover } from "../src/work/handover/prepare";

describe("send preparation", () => {
  const many = Array.from({ length: 10 }, (_, i) => image(i + 1));
  const api = (over: Record<string, any> = {}) => ({
    nextJobId: vi.fn(async () => "wk-00042"),
    exportProjectRefs: vi.fn(async () => "/lib/项目/春季上新/refs-export.json"),
    updateProject: vi.fn(async () => ({})),
    ...over,
  });
  it("a locked model, the exported reference file when references were cut, the chosen style", async () => {
    const a = api();
    const r = await prepareHandover({
      api: a,
      project: { ...project, modelProvider: "minimax", modelName: "H3" },
      description: "一段视频",
      refs: many,
      alias: "ostrel",
      methodologyIndex: index,
      style: { name: "水彩", prompt_fragment: "淡彩晕染" },
    });
    expect(r.jobId).toBe("wk-00042");
    expect(r.text).toContain("模型：minimax/H3（已锁定，全片必须用这一个）");
    expect(r.text).toContain("见 /lib/项目/春季上新/refs-export.json");
    expect(r.text).toContain("风格：水彩。请按以下美术方向：淡彩晕染");
    expect(a.updateProject).toHaveBeenCalledWith("pj-1", { assignee: "ostrel" });
  });
  it.each([
    [{ nextJobId: vi.fn(async () => "job-7") }, "派活号形状不对：job-7"],
    [{ nextJobId: undefined }, "这个环境没有接上派活号命令"],
    [{ nextJobId: vi.fn(async () => Promise.reject(new Error("库坏了"))) }, "库坏了"],
  ])("%#: nothing is sent when the job number fails", async (over, message) => {
    const a = api(over);
    await expect(
      prepareHandover({ api: a, project, description: "x", refs: [], alias: "ostrel", methodologyIndex: null }),
    ).rejects.toThrow(message);
    expect(a.updateProject).not.toHaveBeenCalled();
  });
});
