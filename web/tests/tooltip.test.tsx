// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { placeTooltip, TOOLTIP_DELAY_MS, watchTooltips, type Box } from "../src/widgets/tooltip";
import { pushLayer } from "../src/widgets/layers";
import { TooltipLayer } from "../src/widgets/TooltipLayer";

const overlaps = (a: Box, b: Box) =>
  a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

describe("placeTooltip", () => {
  const view = { width: 1200, height: 800 };
  const tip = { width: 60, height: 24 };
  const cases: { name: string; target: Box; tip?: { width: number; height: number }; side: string }[] = [
    { name: "a button in the title bar", target: { left: 1100, top: 2, width: 28, height: 28 }, side: "below" },
    { name: "a button at the window's foot", target: { left: 500, top: 770, width: 80, height: 28 }, side: "above" },
    { name: "at the top-left corner", target: { left: 0, top: 0, width: 20, height: 20 }, side: "below" },
    { name: "at the right edge", target: { left: 1190, top: 300, width: 10, height: 10 }, side: "below" },
    {
      name: "a full-height column on the left",
      target: { left: 0, top: 0, width: 240, height: 800 },
      side: "right",
    },
    {
      name: "a full-height column on the right",
      target: { left: 960, top: 0, width: 240, height: 800 },
      tip: { width: 300, height: 24 },
      side: "left",
    },
    { name: "a dialog title near the top", target: { left: 400, top: 120, width: 400, height: 30 }, side: "below" },
  ];
  it.each(cases)("$name: $side, clear of the target and inside the window", ({ target, tip: t = tip, side }) => {
    const at = placeTooltip(target, t, view);
    expect(at.side).toBe(side);
    const box = { left: at.left, top: at.top, ...t };
    expect(overlaps(box, target)).toBe(false);
    expect(box.left).toBeGreaterThanOrEqual(0);
    expect(box.top).toBeGreaterThanOrEqual(0);
    expect(box.left + box.width).toBeLessThanOrEqual(view.width);
    expect(box.top + box.height).toBeLessThanOrEqual(view.height);
  });

  it("stays inside the window when the target fills it", () => {
    const at = placeTooltip({ left: 0, top: 0, width: 1200, height: 800 }, tip, view);
    expect(at.top + tip.height).toBeLessThanOrEqual(view.height);
    expect(at.left).toBeGreaterThanOrEqual(0);
  });
});

describe("watchTooltips", () => {
  let shows: string[];
  let hides: number;
  let stop: () => void;
  const hint = () => (shows.length > hides ? shows[shows.length - 1] : null);
  const over = (el: Element, relatedTarget: EventTarget | null = null) =>
    el.dispatchEvent(new MouseEvent("pointerover", { bubbles: true, relatedTarget }));
  const out = (el: Element, relatedTarget: EventTarget | null) =>
    el.dispatchEvent(new MouseEvent("pointerout", { bubbles: true, relatedTarget }));
  // The observer's records arrive in a microtask.
  const settle = () => act(async () => Promise.resolve());
  const rest = () => vi.advanceTimersByTime(TOOLTIP_DELAY_MS + 1);

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    document.body.innerHTML = `
      <div id="bar">
        <button id="bell" title="通知"><span id="icon">🔔</span><span id="badge">1</span></button>
        <button id="gen" title="开始生成">开始生成</button>
        <div title=""><span id="untitled">no hint</span></div>
        <span id="plain">plain</span>
      </div>`;
    shows = [];
    hides = 0;
    stop = watchTooltips(document, { show: (_, text) => shows.push(text), hide: () => hides++ });
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });
  const $ = (id: string) => document.getElementById(id)!;

  it("shows the nearest title once the pointer has rested, and none for an empty title", () => {
    over($("icon"));
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 50);
    expect(hint()).toBeNull();
    // Moving within the same element keeps the wait going.
    over($("badge"));
    vi.advanceTimersByTime(60);
    expect(hint()).toBe("通知");
    over($("untitled"));
    expect(hint()).toBeNull();
    rest();
    expect(hint()).toBeNull();
  });

  // Leaving the element ends its hint, and coming back starts a new wait; anything done to
  // the element or the page ends it until the pointer has left.
  const hideCases: { name: string; act: () => void; left: boolean }[] = [
    { name: "the pointer moves to another element", act: () => over($("plain")), left: true },
    { name: "the pointer leaves the window", act: () => out($("bell"), null), left: true },
    {
      name: "a press",
      act: () => $("bell").dispatchEvent(new MouseEvent("pointerdown", { bubbles: true })),
      left: false,
    },
    { name: "a click", act: () => $("bell").click(), left: false },
    {
      name: "a key",
      act: () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true })),
      left: false,
    },
    { name: "the title changes", act: () => $("bell").setAttribute("title", "通知（1）"), left: false },
    { name: "the text changes", act: () => ($("badge").textContent = "2"), left: false },
    { name: "a dialog opens", act: () => pushLayer(layerStub())(), left: false },
  ];
  it.each(hideCases)("hides on: $name", async ({ act: action, left }) => {
    over($("icon"));
    rest();
    expect(hint()).toBe("通知");
    action();
    await settle();
    expect(hint()).toBeNull();
    // The pointer is over the element again (or still): only a return brings the hint back.
    over($("icon"));
    rest();
    expect(hint()).toBe(left ? "通知" : null);
  });

  it("hides when the element leaves the page, and a new element in its place gets its own hint", async () => {
    over($("icon"));
    rest();
    $("bell").replaceWith(Object.assign(document.createElement("button"), { id: "bell2", title: "通知" }));
    await settle();
    expect(hint()).toBeNull();
    over($("bell2"));
    rest();
    expect(hint()).toBe("通知");
  });

  it("an element quietened by a click shows its hint again after the pointer left and came back", () => {
    over($("icon"));
    rest();
    $("bell").click();
    over($("plain"));
    over($("icon"));
    rest();
    expect(hint()).toBe("通知");
  });

  it("a button whose text changes while the pointer waits never shows the old text", async () => {
    over($("gen"));
    $("gen").textContent = "保留进素材库";
    $("gen").title = "保留进素材库";
    await settle();
    rest();
    expect(shows).not.toContain("开始生成");
  });
});

function layerStub() {
  return {
    kind: "dialog" as const,
    node: () => null,
    backdrop: () => null,
    parts: new Set<HTMLElement>(),
    opener: null,
    escape: () => undefined,
    parent: null,
  };
}

describe("TooltipLayer", () => {
  beforeEach(() => {
    document.body.innerHTML = "";
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  });
  afterEach(() => vi.useRealTimers());

  it("draws the hint outside the accessibility tree and leaves the title on its element", () => {
    render(
      <>
        <button title="通知">🔔</button>
        <TooltipLayer />
      </>,
    );
    const bell = screen.getByTitle("通知");
    act(() => {
      bell.dispatchEvent(new MouseEvent("pointerover", { bubbles: true }));
      vi.advanceTimersByTime(TOOLTIP_DELAY_MS + 1);
    });
    const tip = screen.getByTestId("page-tooltip");
    expect(tip.textContent).toBe("通知");
    expect(tip.getAttribute("aria-hidden")).toBe("true");
    expect(bell.getAttribute("title")).toBe("通知");
    act(() => bell.click());
    expect(screen.queryByTestId("page-tooltip")).toBeNull();
  });
});
