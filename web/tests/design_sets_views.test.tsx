// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { OutputLightbox, RecentOutputsPanel } from "../src/work/design/RecentOutputsPanel";
import { DesignSetBrowsePane } from "../src/work/design/SetBrowsePane";

vi.mock("../src/workbench/CanvasThumb", () => ({ CanvasThumb: () => null }));

afterEach(cleanup);
const settle = () => act(async () => {});

describe("browsing a set in the view", () => {
  it("removing the last visible image leaves nothing to export and disables both download buttons", async () => {
    const one = {
      itemId: "i1",
      seq: 1,
      title: "首屏",
      width: 10,
      height: 10,
      bytes: 10,
      absPath: "/s/a.png",
      assetId: "a1",
      fileName: "a.png",
    };
    const page = (removed: boolean) => ({
      setId: "s1",
      productName: "杯",
      templateName: "套",
      keptCount: removed ? 0 : 1,
      createdAt: "2026-03-01T10:00:00",
      items: [{ ...one, removed }],
    });
    const api = {
      designSetPage: vi.fn(async () => page(false)),
      designSetRemoveItem: vi.fn(async () => page(true)),
      designSetDownloadZip: vi.fn(),
      thumb: async () => null,
    };
    render(<DesignSetBrowsePane api={api} setId="s1" onBack={() => {}} />);
    await settle();
    expect(screen.getByTestId("set-browse-title").textContent).toBe("杯 · 套 · 1 张 · 2026-03-01 10:00");
    await act(async () => fireEvent.click(screen.getByText("不保留这张")));
    expect(api.designSetRemoveItem).toHaveBeenCalledWith("s1", "i1");
    expect(screen.getByTestId("set-nothing").textContent).toBe("本套没有可导出的图");
    for (const b of screen.getAllByText("下载整套")) {
      expect((b as HTMLButtonElement).disabled).toBe(true);
      expect(b.getAttribute("title")).toBe("本套没有可导出的图");
    }
  });
});

describe("the recent outputs column in the view", () => {
  const card = {
    jobId: "j1",
    productName: "杯",
    createdAt: new Date().toISOString(),
    status: "done",
    total: 2,
    okCount: 2,
    failCount: 0,
    keptCount: 0,
    hasSet: false,
    thumbPath: null,
  };
  const detail = {
    kind: "ecommerce",
    vars: { product_name: "杯" },
    items: [{ id: "i", status: "ok", prompt: "p", absPath: "/k/a.png", templateName: "主图", shotIndex: 0 }],
    templateIds: ["ec-hero"],
    productAssetId: "as1",
    productAssetPath: "/lib/杯.png",
    category: "prop",
    folderRel: null,
  };
  it("the menu's remake hands the prefill over; a batch not kept cannot open in the library", async () => {
    const onRemake = vi.fn();
    const api = {
      designOutputDetail: vi.fn(async () => detail),
      designJobCloneState: vi.fn(async () => ({ ready: true })),
      styleList: vi.fn(async () => []),
      thumb: async () => null,
    };
    render(
      <RecentOutputsPanel
        mode="design"
        node="design-ec"
        api={api}
        initialCards={[card]}
        onRemake={onRemake}
        onOpenMaterial={() => {}}
      />,
    );
    expect(screen.getByText("近期成品 · 电商图")).toBeTruthy();
    expect(screen.getByTestId("recent-keep").textContent).toBe("未保留 · 72h 后清理");
    await act(async () => fireEvent.contextMenu(screen.getByTestId("recent-card"), { clientX: 10, clientY: 10 }));
    const library = screen.getByTestId("menu-library") as HTMLButtonElement;
    expect([library.disabled, library.title]).toEqual([true, "还没有保留进素材库（在结果页勾选后点「保留」才落盘）"]);
    fireEvent.click(screen.getByTestId("menu-remake"));
    expect(onRemake).toHaveBeenCalledTimes(1);
    const [prefill, missing] = onRemake.mock.calls[0];
    expect([prefill.node, prefill.form.productName, prefill.form.templateIds, missing]).toEqual([
      "design-ec",
      "杯",
      ["ec-hero"],
      false,
    ]);
    expect(screen.queryByTestId("recent-menu")).toBeNull();
  });
  it("the library view shows its own text and asks for nothing", () => {
    const api = { designOutputsRecent: vi.fn() };
    render(<RecentOutputsPanel mode="library" node={null} api={api} onRemake={() => {}} />);
    expect(screen.getByText("这里不列成品：素材和角色是原料与配置，成品在设计里。")).toBeTruthy();
    expect(api.designOutputsRecent).not.toHaveBeenCalled();
  });
  it("the lightbox makes the work page inert until Escape, and leaves an already inert page inert", () => {
    const page = document.createElement("div");
    page.setAttribute("data-testid", "work-page");
    document.body.appendChild(page);
    const onClose = vi.fn();
    const { unmount } = render(<OutputLightbox src={null} alt="x" onClose={onClose} />);
    expect(page.hasAttribute("inert")).toBe(true);
    expect(screen.getByText("这张图还没加载出来")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    unmount();
    expect(page.hasAttribute("inert")).toBe(false);
    page.setAttribute("inert", "");
    render(<OutputLightbox src="data:," alt="x" onClose={() => {}} />).unmount();
    expect(page.hasAttribute("inert")).toBe(true);
    page.remove();
  });
});
