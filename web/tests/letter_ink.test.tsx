// @vitest-environment jsdom
// A letter avatar keeps its palette colour and writes its letter in whichever of the page's
// two inks reads better on it, in both themes: white on a pale palette colour (white on
// #99AAB5 is 2.4:1) is no letter at all. Each fill is named in the theme with the ink it takes.
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AVATAR_FILLS, AvatarInitial } from "../src/chat/MessageList";
import { contrast, parseColour, themes } from "./theme_values";

afterEach(cleanup);

const t = themes();
const fills = [
  ...Array.from({ length: AVATAR_FILLS }, (_, i) => `avatar-${i + 1}`),
  ...[1, 2, 3, 4].map((i) => `avatar-cell-${i}`),
];

describe("a letter's ink on its palette colour", () => {
  it.each((["dark", "light"] as const).flatMap((theme) => fills.map((fill) => [theme, fill] as const)))(
    "%s theme, %s",
    (theme, fill) => {
      const vars = t[theme];
      const on = (name: string) => contrast(parseColour(vars[name])!, parseColour(vars[fill])!);
      const ink = vars[`${fill}-ink`];
      const chosen = ["ink-dark", "ink-light"].find((name) => vars[name] === ink);
      expect(chosen, `${fill}-ink is one of the two inks`).toBeDefined();
      const other = chosen === "ink-dark" ? "ink-light" : "ink-dark";
      expect(on(chosen!)).toBeGreaterThanOrEqual(on(other));
      expect(on(chosen!)).toBeGreaterThanOrEqual(4.5);
    },
  );

  it("the avatar draws its letter on the fill its first character picks", () => {
    const { container } = render(<AvatarInitial name="Zed" />);
    const el = container.querySelector(".avatar-initial") as HTMLElement;
    expect(el.textContent).toBe("Z");
    expect(el.classList.contains(`avatar-fill-${("Z".charCodeAt(0) % AVATAR_FILLS) + 1}`)).toBe(true);
  });
});
