import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../src/shell/fake-shell";
import { forgetWorkCachesForTests, makeReveal, thumb, workActionBarContentInset } from "../src/work/client";
import {
  assetNameError,
  breadcrumbs,
  cleanFolderName,
  decodeDragPayload,
  folderNameError,
  importNotice,
  moveErrorText,
  naturalCompare,
  renameErrorText,
  chooseSuggestedRoot,
  pickRoot,
} from "../src/work/material/rules";
import { clampIndex, formatBytes, keyAction, positionText, viewMode } from "../src/work/viewer/rules";

describe("thumbnails never read around the address check", () => {
  let shell: ReturnType<typeof installFakeShell>;
  beforeEach(() => forgetWorkCachesForTests());
  afterEach(() => shell?.remove());
  it.each([
    // [reason the check gives, size, what thumb answers, whether the file was read]
    ["outside_root", 3_000_000, null, false],
    ["outside_root", 1_000_000, null, false],
    ["unavailable", 3_000_000, null, false],
    ["unavailable", 1_000_000, "data:image/*;base64,QUJD", true],
  ])("%s, %d bytes", async (reason, bytes, want, read) => {
    shell = installFakeShell({
      work_asset_check: () => ({ ok: false, reason }),
      read_file_base64: () => "QUJD",
    });
    expect(await thumb("/lib/a.png", bytes as number)).toBe(want);
    expect(shell.calls.some((c) => c.cmd === "read_file_base64")).toBe(read);
  });
  it("a served file gets its asset address, asked once", async () => {
    shell = installFakeShell({ work_asset_check: ({ path }) => ({ ok: true, path }) });
    const a = await thumb("/lib/b.png", 10);
    expect(a).toMatch(/^asset:\/\/localhost\//);
    expect(await thumb("/lib/b.png", 10)).toBe(a);
    expect(shell.calls.filter((c) => c.cmd === "work_asset_check")).toHaveLength(1);
  });
});

describe("shared work helpers", () => {
  it.each([
    [0, 92],
    [30, 126],
    [-5, 92],
    [0.4, 92],
  ])("action bar inset with a footer of %d is %d", (f, want) => expect(workActionBarContentInset(f)).toBe(want));

  it.each([
    ["reveal works", async () => {}, async () => {}, { ok: true, via: "reveal" }],
    [
      "falls back to the folder",
      async () => Promise.reject("no file manager"),
      async () => {},
      { ok: true, via: "open-dir", error: "no file manager" },
    ],
    [
      "both fail alike",
      async () => Promise.reject("gone"),
      async () => Promise.reject(new Error("gone")),
      { ok: false, via: "open-dir", error: "gone" },
    ],
    [
      "both fail apart",
      async () => Promise.reject("a"),
      async () => Promise.reject("b"),
      { ok: false, via: "open-dir", error: "a；b" },
    ],
  ])("makeReveal: %s", async (_, reveal, openDir, want) => {
    expect(await makeReveal(openDir as any, reveal as any)("/x")).toEqual(want);
  });
});

describe("material names and paths", () => {
  it.each([
    ["a/b", "ab"],
    ["  ..名字.. ", "..名字"],
    ['x:*?"<>|y', "xy"],
    ["a".repeat(70), "a".repeat(60)],
  ])("cleanFolderName(%j) = %j", (name, want) => expect(cleanFolderName(name)).toBe(want));

  it.each([
    ["  ..名字.. ", [], "不能以点开头（点开头的留给程序用）"],
    ["///", [], "文件夹要有名字"],
    ["客户A", ["客户A"], "这里已经有一个同名文件夹"],
    ["客户B", ["客户A"], null],
  ])("folderNameError(%j)", (name, sib, want) => expect(folderNameError(name, sib as string[])).toBe(want));

  it("natural order puts img2 before img02b before img10", () => {
    expect(["img10", "img02b", "img2"].sort(naturalCompare)).toEqual(["img2", "img02b", "img10"]);
    expect(["b", "10", "a2", "a10", "a1"].sort(naturalCompare)).toEqual(["10", "a1", "a2", "a10", "b"]);
  });

  it.each([
    ["..", "名字不合法：不能只有标点，也不能是 . 或 .."],
    ["  ", "名字不能为空"],
    ["x".repeat(121), "名字太长：最多 120 个字"],
    ["..png", "名字不合法：不能只有标点，也不能是 . 或 .."],
    ["a..png", null],
    ["新名字.png", null],
  ])("assetNameError(%j)", (name, want) => expect(assetNameError(name)).toBe(want));

  it.each([
    [{ code: "name_conflict", message: "x" }, "目标文件夹里已有同名文件，请先改名", "名字重复：x"],
    [{ code: "not_found", message: "a.png" }, "找不到这个文件：a.png", "a.png"],
    [{ code: "file_missing", message: "a.png" }, "a.png", "文件已丢失：a.png"],
    [{ code: "other", message: "" }, "移动失败", ""],
    ["plain", "plain", "plain"],
  ])("refusal texts for %j", (e, move, rename) => {
    expect(moveErrorText(e)).toBe(move);
    expect(renameErrorText(e)).toBe(rename);
  });

  it("drag payloads must carry id, category and path", () => {
    expect(decodeDragPayload('{"id":"as-1","category":"character","fromRel":"a.png"}')).toEqual({
      id: "as-1",
      category: "character",
      fromRel: "a.png",
      name: "a.png",
    });
    for (const bad of ["", "not json", "[]", '{"id":"as-1","category":"c"}', '{"id":1,"category":"c","fromRel":"a"}'])
      expect(decodeDragPayload(bad)).toBeNull();
  });

  it("breadcrumbs: only earlier places carry a folder", () => {
    expect(breadcrumbs("人物", "")).toEqual([{ label: "素材" }, { label: "人物" }]);
    expect(breadcrumbs("人物", "客户A/x")).toEqual([
      { label: "素材" },
      { label: "人物", rel: "" },
      { label: "客户A", rel: "客户A" },
      { label: "x" },
    ]);
  });

  it.each([
    [
      { imported: 2, rejected: 1, items: [{ status: "ok" }, { status: "rejected", reason: "不支持 .exe" }] },
      "导入 2 个 · 拒绝 1 个：不支持 .exe",
    ],
    [{ duplicates: 2 }, "2 个已在素材库"],
    [{ rejected: 1, items: [] }, "拒绝 1 个：格式不支持"],
    [{}, "没有可导入的文件"],
  ])("import notice %#", (r, want) => expect(importNotice(r)).toBe(want));

  it("sizes", () =>
    expect([1000, 1536, 157286400, 3 * 1024 ** 3].map(formatBytes)).toEqual([
      "1000 B",
      "1.5 KB",
      "150.0 MB",
      "3.00 GB",
    ]));
});

describe("viewer helpers", () => {
  it.each([
    [0, -1, 5, 0],
    [4, 1, 5, 4],
    [2.7, 1, 5, 3],
    [3, 1, 0, 0],
    [NaN, 1, 5, 0],
  ])("clampIndex(%d, %d, %d) = %d", (i, s, n, want) => expect(clampIndex(i, s, n)).toBe(want));
  it("keys, positions and modes", () => {
    expect(["Escape", "ArrowLeft", "ArrowRight", "a"].map(keyAction)).toEqual(["close", "prev", "next", null]);
    expect([positionText(0, 3), positionText(9, 3), positionText(0, 0)]).toEqual(["1 / 3", "3 / 3", ""]);
    expect(["image", "audio", "video", "text", "pdf"].map(viewMode)).toEqual([
      "image",
      "audio",
      "video",
      "text",
      "none",
    ]);
  });
});

describe("the root card's ways to a root", () => {
  // Each step the card takes, in order; `answers` says what the user and the native side do.
  const walk = async (
    way: "suggested" | "choose",
    answers: { confirm?: boolean; made?: string | Error; picked?: string | null },
  ) => {
    const steps: string[] = [];
    const deps = {
      confirm: async (place: string) => (steps.push(`confirm ${place}`), answers.confirm ?? true),
      makeSuggested: async () => {
        steps.push("make");
        if (answers.made instanceof Error) throw answers.made;
        return answers.made ?? "/home/u/Videos/Ostrel工作区";
      },
      pick: async (near: string) => (
        steps.push(`pick at ${near}`),
        answers.picked === undefined ? near : answers.picked
      ),
      setRoot: async (root: string) => (steps.push(`set ${root}`), { materialRoot: root }),
    };
    const run =
      way === "suggested"
        ? chooseSuggestedRoot(deps, "~/Videos/Ostrel工作区")
        : pickRoot(deps, "~/Videos/Ostrel工作区");
    const outcome = await run.then(
      (r) => r.kind,
      (e: Error) => `failed: ${e.message}`,
    );
    return [outcome, steps];
  };
  it.each([
    [
      "confirmed: the native side makes the folder, the dialog opens in what it made, the pick is the root",
      "suggested",
      { made: "/real/Videos/Ostrel工作区" },
      [
        "set",
        ["confirm ~/Videos/Ostrel工作区", "make", "pick at /real/Videos/Ostrel工作区", "set /real/Videos/Ostrel工作区"],
      ],
    ],
    ["declined: nothing made, no dialog", "suggested", { confirm: false }, ["left", ["confirm ~/Videos/Ostrel工作区"]]],
    [
      "the dialog cancelled: no root set",
      "suggested",
      { picked: null },
      ["left", ["confirm ~/Videos/Ostrel工作区", "make", "pick at /home/u/Videos/Ostrel工作区"]],
    ],
    [
      "the folder refused: its reason, no dialog",
      "suggested",
      { made: new Error("不能放在隐藏目录或私密目录里") },
      ["failed: 不能放在隐藏目录或私密目录里", ["confirm ~/Videos/Ostrel工作区", "make"]],
    ],
    [
      "选择…: the dialog near the suggestion, nothing made",
      "choose",
      { picked: "/data/lib" },
      ["set", ["pick at ~/Videos/Ostrel工作区", "set /data/lib"]],
    ],
  ] as const)("%s", async (_n, way, answers, want) => expect(await walk(way, answers)).toEqual(want));
});
