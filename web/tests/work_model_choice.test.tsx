// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { GenerateController, GenState } from "../src/work/generate/controller";
import { ModelChoice } from "../src/work/generate/ModelChoice";

afterEach(cleanup);

const state = {
  options: [
    { model: "image-01", label: "图一", hint: "快" },
    { model: "image-02", label: "图二", hint: "细" },
  ],
  choice: "auto",
} as unknown as GenState;

function open() {
  const choose = vi.fn();
  render(<ModelChoice ctl={{ choose } as unknown as GenerateController} s={state} />);
  fireEvent.click(screen.getByRole("button", { name: /自动（按优先级）/ }));
  expect(screen.getByRole("menu", { name: "图片模型" })).toBeTruthy();
  return choose;
}

describe("the image model menu", () => {
  it.each([
    ["Escape", () => fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" })],
    ["a press outside", () => fireEvent.mouseDown(document.body)],
    [
      "its toggle",
      () => {
        const toggle = screen.getByRole("button", { name: /自动（按优先级）/ });
        fireEvent.mouseDown(toggle);
        fireEvent.click(toggle);
      },
    ],
  ])("closes by %s without choosing", (_, close) => {
    const choose = open();
    close();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(choose).not.toHaveBeenCalled();
  });

  it("chooses an item, reached with the arrow keys, and closes", () => {
    const choose = open();
    const menu = screen.getByRole("menu");
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toContain("图一");
    fireEvent.click(document.activeElement!);
    expect(choose).toHaveBeenCalledWith("image-01");
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
