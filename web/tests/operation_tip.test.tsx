// @vitest-environment jsdom
// The operation bar's tips: one shown by the pointer or the keyboard goes when the pointer is
// elsewhere, and focus handed back to a button (a dialog closing) brings up no tip.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { useHoverTip } from "../src/chat/OperationBar";

afterEach(cleanup);

function Bar() {
  const { tipHandlers, tipNode } = useHoverTip();
  return (
    <div>
      <button data-testid="gear" {...tipHandlers("设置")}>
        ⚙
      </button>
      <span data-testid="plain">空白</span>
      {tipNode}
    </div>
  );
}

const tip = () => document.querySelector("[role=tooltip]")?.textContent ?? null;

describe("an operation bar tip", () => {
  it.each<{ name: string; steps: ((gear: HTMLElement, plain: HTMLElement) => unknown)[]; want: string | null }>([
    {
      name: "the pointer over its button",
      steps: [(gear: HTMLElement) => fireEvent.mouseEnter(gear)],
      want: "设置",
    },
    {
      name: "the pointer moving on over its button",
      steps: [(gear: HTMLElement) => fireEvent.mouseEnter(gear), (gear: HTMLElement) => fireEvent.pointerMove(gear)],
      want: "设置",
    },
    {
      name: "the pointer moving elsewhere without a mouse-leave",
      steps: [
        (gear: HTMLElement) => fireEvent.mouseEnter(gear),
        (_: HTMLElement, plain: HTMLElement) => fireEvent.pointerMove(plain),
      ],
      want: null,
    },
    {
      name: "the focus handed back by code after a click",
      steps: [
        (gear: HTMLElement) => (fireEvent.pointerDown(gear), fireEvent.mouseDown(gear)),
        (gear: HTMLElement) => gear.focus(),
      ],
      want: null,
    },
    {
      name: "the keyboard's focus, then the pointer moving elsewhere",
      steps: [
        () => fireEvent.keyDown(document.body, { key: "Tab" }),
        (gear: HTMLElement) => gear.focus(),
        (_: HTMLElement, plain: HTMLElement) => fireEvent.pointerMove(plain),
      ],
      want: null,
    },
    {
      name: "the keyboard's focus",
      steps: [() => fireEvent.keyDown(document.body, { key: "Tab" }), (gear: HTMLElement) => gear.focus()],
      want: "设置",
    },
  ])("$name", ({ steps, want }) => {
    const { getByTestId } = render(<Bar />);
    for (const step of steps)
      act(() => {
        step(getByTestId("gear"), getByTestId("plain"));
      });
    expect(tip()).toBe(want);
  });
});
