// @vitest-environment jsdom
// The theme the page draws is kept for the native side, which gives the next start's windows
// that background before the page has drawn: one record a change, the first at once, and the
// two backgrounds the same as the page's own.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { recordDrawnTheme } from "../src/root/theme";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the drawn theme kept for the native side", () => {
  it("records the theme at once and then once per change", async () => {
    const root = document.createElement("div");
    root.dataset.theme = "light";
    const seen: string[] = [];
    const stop = recordDrawnTheme(root, (t) => seen.push(t));
    expect(seen).toEqual(["light"]);
    root.dataset.theme = "light";
    await flush();
    expect(seen).toEqual(["light"]);
    root.dataset.theme = "dark";
    await flush();
    root.dataset.theme = "light";
    await flush();
    expect(seen).toEqual(["light", "dark", "light"]);
    stop();
    root.dataset.theme = "dark";
    await flush();
    expect(seen).toEqual(["light", "dark", "light"]);
  });

  it("reads a root with no theme as the default dark", () => {
    const seen: string[] = [];
    recordDrawnTheme(document.createElement("div"), (t) => seen.push(t))();
    expect(seen).toEqual(["dark"]);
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
