// @vitest-environment jsdom
// A letter avatar keeps its palette colour and writes its letter in whichever of the page's
// two inks reads better on it, in both themes: white on a pale palette colour (white on
// #99AAB5 is 2.4:1) is no letter at all.
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AvatarInitial, PALETTE } from "../src/chat/MessageList";
import { CELL_COLOURS } from "../src/chat/DmRow";
import { inkOn } from "../src/lib/ink";
import { contrast, parseColour, themes } from "./theme_values";

afterEach(cleanup);

const t = themes();
const inkName = (ink: string) => /var\(--([\w-]+)\)/.exec(ink)![1];
const fills = [...new Set([...PALETTE, ...CELL_COLOURS])];

describe("a letter's ink on its palette colour", () => {
  it.each((["dark", "light"] as const).flatMap((theme) => fills.map((fill) => [theme, fill] as const)))(
    "%s theme, %s",
    (theme, fill) => {
      const vars = t[theme];
      const on = (name: string) => contrast(parseColour(vars[name])!, parseColour(fill)!);
      const chosen = inkName(inkOn(fill));
      const other = chosen === "ink-dark" ? "ink-light" : "ink-dark";
      expect(on(chosen)).toBeGreaterThanOrEqual(on(other));
      expect(on(chosen)).toBeGreaterThanOrEqual(4.5);
    },
  );

  it("the avatar draws its letter in that ink and keeps its colour", () => {
    const { container } = render(<AvatarInitial name="Zed" />);
    const el = container.querySelector(".avatar-initial") as HTMLElement;
    const fill = PALETTE["Z".charCodeAt(0) % 8];
    expect(el.textContent).toBe("Z");
    expect(el.style.color).toBe(inkOn(fill));
    expect(parseColour(el.style.background.replace(/^rgb\((.*)\)$/, "rgba($1, 1)"))).toEqual(parseColour(fill));
  });
});
