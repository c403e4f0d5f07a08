// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { act, render } from "@testing-library/react";
import { useElementWidth } from "../src/lib/useElementWidth";

function Probe({ initial, attach, seen }: { initial?: number; attach: boolean; seen: number[] }) {
  const { ref, width } = useElementWidth<HTMLDivElement>(null, initial === undefined ? undefined : { initial });
  seen.push(width);
  return attach ? <div ref={ref} /> : <span />;
}

describe("an element's followed width", () => {
  it.each([
    { initial: undefined, expected: 0 },
    { initial: 800, expected: 800 },
  ])("lays out at $expected until there is an element to measure", ({ initial, expected }) => {
    const seen: number[] = [];
    render(<Probe initial={initial} attach={false} seen={seen} />);
    expect(seen.at(-1)).toBe(expected);
  });

  it("follows the window's resizes where the engine has no ResizeObserver", () => {
    expect(typeof ResizeObserver).toBe("undefined");
    let clientWidth = 640;
    const original = Object.getOwnPropertyDescriptor(Element.prototype, "clientWidth")!;
    Object.defineProperty(Element.prototype, "clientWidth", { configurable: true, get: () => clientWidth });
    try {
      const seen: number[] = [];
      const { unmount } = render(<Probe initial={800} attach seen={seen} />);
      expect(seen.at(-1)).toBe(640);
      clientWidth = 420;
      act(() => void window.dispatchEvent(new Event("resize")));
      expect(seen.at(-1)).toBe(420);
      unmount();
      clientWidth = 300;
      window.dispatchEvent(new Event("resize"));
      expect(seen.at(-1)).toBe(420);
    } finally {
      Object.defineProperty(Element.prototype, "clientWidth", original);
    }
  });
});
