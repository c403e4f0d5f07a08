// 主题: which theme a stored choice draws, read before the store exists, and kept in step
// with the desktop's preference while 系统 is chosen.
import { describe, expect, it } from "vitest";
import { storedThemeChoice, themeFor, themeKeeper } from "../src/root/theme";
import { PERSIST_KEY } from "../src/store/persist";

function fakeMedia(matches: boolean) {
  const listeners = new Set<() => void>();
  return {
    matches,
    addEventListener: (_: string, f: () => void) => listeners.add(f),
    removeEventListener: (_: string, f: () => void) => listeners.delete(f),
    flip(next: boolean) {
      this.matches = next;
      listeners.forEach((f) => f());
    },
    listeners,
  };
}

describe("theme choice", () => {
  it.each([
    ["深色", false, "dark"],
    ["深色", true, "dark"],
    ["浅色", true, "light"],
    ["浅色", false, "light"],
    ["系统", true, "dark"],
    ["系统", false, "light"],
    [undefined, false, "dark"],
    ["something else", false, "dark"],
  ])("%s with a dark desktop %s draws %s", (choice, systemDark, want) => {
    expect(themeFor(choice, systemDark)).toBe(want);
  });

  it.each([
    [JSON.stringify({ state: { appearance: { theme: "浅色" } }, version: 1 }), "浅色"],
    [JSON.stringify({ state: { appearance: {} } }), undefined],
    [JSON.stringify({ state: {} }), undefined],
    ["{not json", undefined],
    [null, undefined],
  ])("the stored record %s holds %s", (raw, want) => {
    const storage = { getItem: (k: string) => (k === PERSIST_KEY ? raw : null) };
    expect(storedThemeChoice(storage)).toBe(want);
  });

  it("系统 follows the desktop while it is chosen, and a fixed choice does not", () => {
    const root = { dataset: {} as Record<string, string> } as unknown as HTMLElement;
    const media = fakeMedia(false);
    const keeper = themeKeeper({ root, media }, "系统");
    expect(root.dataset.theme).toBe("light");
    media.flip(true);
    expect(root.dataset.theme).toBe("dark");
    keeper.set("浅色");
    expect(root.dataset.theme).toBe("light");
    media.flip(false);
    media.flip(true);
    expect(root.dataset.theme).toBe("light");
    keeper.set("系统");
    expect(root.dataset.theme).toBe("dark");
    keeper.stop();
    expect(media.listeners.size).toBe(0);
  });

  it("an engine without the media query draws the choice, 系统 as dark", () => {
    const root = { dataset: {} as Record<string, string> } as unknown as HTMLElement;
    themeKeeper({ root, media: null }, "系统");
    expect(root.dataset.theme).toBe("dark");
  });
});
