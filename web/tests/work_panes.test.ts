import { describe, expect, it, vi } from "vitest";
import {
  createScanSequence,
  elideName,
  formatBytes,
  nextEnabledIndex,
  outputMenuItems,
  sortOutputs,
  sourceLine,
} from "../src/work/outputs/rules";
import {
  autoscrollDelta,
  dropIndexForY,
  moreText,
  remainingBelow,
  saveNewCharacter,
  waveformBars,
} from "../src/work/refs/rules";
import { cardRowFit, pickStyle, styleDisplayName, styleRowItems } from "../src/work/styles/rules";

describe("outputs", () => {
  it.each([
    [12 * 1024 * 1024, false],
    [12 * 1024 * 1024 + 1, true],
  ])("inline play of %d bytes disabled: %s", (bytes, disabled) =>
    expect(outputMenuItems({ id: "o", relPath: "", absPath: "", bytes }).find((i) => i.key === "play")!.disabled).toBe(
      disabled,
    ),
  );
  it("names are elided by display units", () => {
    const wide = "一二三四五六七八九十甲乙丙丁戊";
    expect(elideName(wide + ".mp4")).toBe("一二三四五…乙丙丁戊.mp4");
    expect(elideName("short.mp4")).toBe("short.mp4");
    expect(elideName("a".repeat(30) + ".mp4")).toBe("a".repeat(10) + "…" + "a".repeat(8) + ".mp4");
  });
  it("sizes", () =>
    expect([1536, 10485760, 157286400, -1, 2 * 1024 ** 3].map(formatBytes)).toEqual([
      "1.5 KB",
      "10.0 MB",
      "150 MB",
      "—",
      "2.0 GB",
    ]));
  it("a menu with one enabled item stays on it", () => {
    const items = [{ disabled: true }, { disabled: false }, { disabled: true }];
    expect(nextEnabledIndex(items, 1, 1)).toBe(1);
    expect(nextEnabledIndex(items, 1, -1)).toBe(1);
    expect(nextEnabledIndex([{ disabled: true }], 0, 1)).toBe(-1);
    expect(nextEnabledIndex([{ disabled: false }, { disabled: true }, { disabled: false }], 2, 1)).toBe(0);
  });
  it("a stale scan answer is dropped", () => {
    const seq = createScanSequence();
    const first = seq.next();
    const second = seq.next();
    expect([seq.isCurrent(first), seq.isCurrent(second)]).toEqual([false, true]);
  });
  it("order and source lines", () => {
    const list = sortOutputs([
      { id: "o1", relPath: "", absPath: "", createdAt: "2026-01-01T00:00:00Z" },
      { id: "o3", relPath: "", absPath: "", createdAt: "bad" },
      { id: "o2", relPath: "", absPath: "", createdAt: "2026-02-01T00:00:00Z" },
    ]);
    expect(list.map((o) => o.id)).toEqual(["o3", "o2", "o1"]);
    expect(
      sourceLine(
        { id: "", relPath: "", absPath: "", sourceJobId: "wk-1" },
        { aliasName: "Ostrel", shortNo: "GD-00003" },
      ),
    ).toBe("Ostrel · GD-00003");
    expect(sourceLine({ id: "", relPath: "", absPath: "" }, {})).toBe("手动放入");
  });
});

describe("reference list", () => {
  const rows = [
    { top: 0, bottom: 76 },
    { top: 84, bottom: 160 },
    { top: 168, bottom: 244 },
  ];
  it.each([
    [10, 0],
    [50, 1],
    [220, 2],
    [9999, 2],
  ])("a pointer at %d drops at %d", (y, want) => expect(dropIndexForY(y, rows)).toBe(want));
  it("edges scroll, the middle does not; rows below are counted", () => {
    expect([autoscrollDelta(105, 100, 500), autoscrollDelta(300, 100, 500), autoscrollDelta(480, 100, 500)]).toEqual([
      -8, 0, 8,
    ]);
    const twelve = Array.from({ length: 12 }, (_, i) => ({ top: i * 84, bottom: i * 84 + 76 }));
    expect(remainingBelow(twelve, 5 * 84 - 8)).toBe(7);
    expect([moreText(7), moreText(0)]).toEqual(["还有 7 条 ↓", ""]);
    expect(dropIndexForY(5, [])).toBe(0);
  });
  it("waveform bars are stable and in range", () => {
    const a = waveformBars("ref-1");
    expect(a).toEqual(waveformBars("ref-1"));
    expect(a).toHaveLength(24);
    expect(a.every((h) => h >= 4 && h <= 22)).toBe(true);
    expect(waveformBars("ref-2")).not.toEqual(a);
    expect(waveformBars("")).toHaveLength(24);
  });
  it("a new character's note is sent after creating; a failure is a warning", async () => {
    const created = { character: { id: "ch-1", consistencyNote: "默认" }, warnings: [] };
    const api = {
      createCharacter: vi.fn(async () => created),
      updateCharacter: vi.fn(async () => Promise.reject("磁盘满")),
    };
    const form = {
      name: " 小林 ",
      description: "",
      portraitAssetId: "as-1",
      voiceAssetId: null,
      consistencyNote: "别换脸",
    };
    const r = await saveNewCharacter(api, form);
    expect(api.updateCharacter).toHaveBeenCalledWith(
      "ch-1",
      expect.objectContaining({ consistencyNote: "别换脸", name: "小林" }),
    );
    expect(r.character.id).toBe("ch-1");
    expect(r.warnings).toEqual(["一致性要求没存上：磁盘满"]);
    const same = { ...api, updateCharacter: vi.fn() };
    await saveNewCharacter(same, { ...form, consistencyNote: "默认" });
    expect(same.updateCharacter).not.toHaveBeenCalled();
  });
});

describe("style library", () => {
  const styles = [
    { id: "s1", name: "水彩", num: "01" },
    { id: "s2", name: "赛博朋克霓虹夜景风格", num: "02" },
  ];
  it("picks, items and names", () => {
    expect([pickStyle(null, "s1"), pickStyle("s1", "s1"), pickStyle("s1", "__auto__"), pickStyle("s1", " ")]).toEqual([
      "s1",
      null,
      null,
      null,
    ]);
    expect(styleRowItems(styles, "s2").map((i) => (i.auto ? "auto" : i.style.id))).toEqual(["auto", "s2", "s1"]);
    expect(styleRowItems(styles, "gone").map((i) => (i.auto ? "auto" : i.style.id))).toEqual(["auto", "s1", "s2"]);
    expect(styleDisplayName(" 赛博朋克霓虹夜景风格 ", 8)).toBe("赛博朋克霓虹夜景…");
    expect(cardRowFit(600, 10, 150)).toEqual({ visible: 3, showMore: true });
    expect(cardRowFit(0, 0, 150)).toEqual({ visible: 0, showMore: false });
    expect(cardRowFit(NaN, 2, -1)).toEqual({ visible: 0, showMore: true });
  });
});
