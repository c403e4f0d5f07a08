// @vitest-environment jsdom
// The theme the page draws, and whether its choice follows the desktop, is kept for the native
// side, which gives the next start's windows that background before the page has drawn: one
// record a change, the first at once, and the two backgrounds the same as the page's own.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { recordDrawnTheme, themeKeeper } from "../src/root/theme";

const flush = () => new Promise((r) => setTimeout(r, 0));

const noMedia = () => ({ matches: false, addEventListener() {}, removeEventListener() {} });

describe("the drawn theme kept for the native side", () => {
  it("records the theme at once and then once per change", async () => {
    const root = document.createElement("div");
    root.dataset.theme = "light";
    const seen: unknown[] = [];
    const stop = recordDrawnTheme(root, (t) => seen.push(t));
    const light = { theme: "light", system: false };
    const dark = { theme: "dark", system: false };
    expect(seen).toEqual([light]);
    root.dataset.theme = "light";
    await flush();
    expect(seen).toEqual([light]);
    root.dataset.theme = "dark";
    await flush();
    root.dataset.theme = "light";
    await flush();
    expect(seen).toEqual([light, dark, light]);
    stop();
    root.dataset.theme = "dark";
    await flush();
    expect(seen).toEqual([light, dark, light]);
  });

  it("reads a root with no theme as the default dark", () => {
    const seen: unknown[] = [];
    recordDrawnTheme(document.createElement("div"), (t) => seen.push(t))();
    expect(seen).toEqual([{ theme: "dark", system: false }]);
  });

  // A light desktop draws 系统 light, as 浅色 does: the record still tells them apart, so the
  // next start under a dark desktop opens dark.
  it("records a change between 浅色 and 系统 that draws the same theme", async () => {
    const root = document.createElement("div");
    const keeper = themeKeeper({ root, media: noMedia() }, "浅色");
    const seen: unknown[] = [];
    const stop = recordDrawnTheme(root, (t) => seen.push(t));
    keeper.set("系统");
    await flush();
    keeper.set("深色");
    await flush();
    keeper.set("系统");
    await flush();
    keeper.set("浅色");
    await flush();
    expect(seen).toEqual([
      { theme: "light", system: false },
      { theme: "light", system: true },
      { theme: "dark", system: false },
      { theme: "light", system: true },
      { theme: "light", system: false },
    ]);
    stop();
    keeper.stop();
  });

  it("the native backgrounds are the page's own in each theme", () => {
    const css = readFileSync(join(__dirname, "..", "src", "theme.css"), "utf8");
    const header = readFileSync(join(__dirname, "..", "..", "src", "app", "app_shell.h"), "utf8");
    const sunken = (theme: string) => {
      const block = css.slice(css.indexOf(`:root[data-theme="${theme}"]`));
      return /--surface-sunken:\s*(#[0-9a-f]{6})/i.exec(block)?.[1].toLowerCase();
    };
    const native = (name: string) => new RegExp(`${name} = "(#[0-9A-Fa-f]{6})"`).exec(header)?.[1].toLowerCase();
    expect(native("kPageBackground")).toBe(sunken("dark"));
    expect(native("kLightPageBackground")).toBe(sunken("light"));
  });
});
