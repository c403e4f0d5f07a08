import { describe, expect, it } from "vitest";
import { getLevelInfo } from "../src/lib/level";

describe("getLevelInfo", () => {
  it.each([
    [0, 0, "新手", 0, 5, 0],
    [4, 0, "新手", 4, 5, 80],
    [5, 1, "新手", 0, 7, 0],
    [48, 4, "新手", 14, 15, (14 / 15) * 100],
    [49, 5, "小虾", 0, 40, 0],
    [-10, 0, "新手", 0, 5, 0],
  ])("%d experience → level %d %s, %d of %d", (exp, level, title, current, next, progress) => {
    const info = getLevelInfo(exp);
    expect(info).toMatchObject({ level, title, currentExp: current, nextExp: next });
    expect(info.progress).toBeCloseTo(progress);
  });

  it("holds the last title past level 50", () => {
    expect(getLevelInfo(1e12)).toEqual({ level: 50, title: "大宗师", currentExp: 0, nextExp: 0, progress: 100 });
    // Level 49 is the last payable one: just under the total stays in 传奇.
    let total = 0;
    for (let l = 0; l < 50; l++) total += getLevelInfo(total).nextExp;
    expect(getLevelInfo(total - 1)).toMatchObject({ level: 49, title: "传奇" });
    expect(getLevelInfo(total)).toMatchObject({ level: 50, title: "大宗师" });
  });
});
