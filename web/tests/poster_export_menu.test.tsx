// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DesignPosterResult } from "../src/work/design/poster/PosterResult";
import type { PosterVersion } from "../src/work/design/poster/posterRules";

afterEach(cleanup);

const version = {
  version: 1,
  jobId: "job-1",
  folderRel: "海报/课程招生-1",
  folderAbs: "/m/海报/课程招生-1",
  setJsonRel: null,
  fileName: "v1.png",
  absPath: "/m/海报/课程招生-1/v1.png",
  bytes: 321,
  width: 1080,
  height: 1920,
  renderMs: 12,
  bgCached: true,
} as PosterVersion;

function open() {
  const onExport = vi.fn();
  render(
    <DesignPosterResult
      versions={[version]}
      current={1}
      thumbUrl={null}
      thumbLoading={false}
      exporting={null}
      exportNotice=""
      exportError=""
      bgNotice=""
      onSelect={() => {}}
      onRerender={() => {}}
      onExport={onExport}
      onReveal={() => {}}
      onOpenMaterial={() => {}}
      exportDisabledReason={null}
      revealDisabledReason={null}
    />,
  );
  fireEvent.click(screen.getByRole("button", { name: "导出 PNG" }));
  expect(screen.getByRole("menu", { name: "导出 PNG" })).toBeTruthy();
  return onExport;
}

describe("the poster's export menu", () => {
  it.each([
    ["Escape", () => fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" })],
    ["a press outside", () => fireEvent.mouseDown(document.body)],
    [
      "its toggle",
      () => {
        const toggle = screen.getByRole("button", { name: "导出 PNG" });
        fireEvent.mouseDown(toggle);
        fireEvent.click(toggle);
      },
    ],
  ])("closes by %s without exporting", (_, close) => {
    const onExport = open();
    close();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(onExport).not.toHaveBeenCalled();
  });

  it("exports at the scale chosen and closes", () => {
    const onExport = open();
    fireEvent.click(screen.getByRole("menuitem", { name: "导出 PNG 2x" }));
    expect(onExport).toHaveBeenCalledWith(2);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
