// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DesignResultView } from "../src/work/design/ResultView";
import { TemplatePickerDialog, TemplateRow } from "../src/work/design/templates/TemplatePicker";
import { forgetPreviewFailuresForTests } from "../src/work/design/templates/rules";
import { DesignEcommercePane } from "../src/work/design/EcommercePane";
import { DesignFreePane } from "../src/work/design/FreePane";
import { forgetDraftsForTests } from "../src/work/design/forms";

afterEach(() => {
  cleanup();
  forgetPreviewFailuresForTests();
});

const item = (id: string, status: string, over: Record<string, any> = {}) => ({
  id,
  templateId: "hero",
  shotIndex: 0,
  size: "800x800",
  status,
  attempts: 1,
  pendingPath: `/tmp/${id}.png`,
  ...over,
});
const job = (items: any[], over: Record<string, any> = {}) => ({
  id: "j1",
  status: "done",
  items,
  okCount: items.filter((i) => i.status === "ok").length,
  failCount: items.filter((i) => i.status === "fail").length,
  total: items.length,
  createdAt: "2026-03-01T10:00:00Z",
  ...over,
});
const noop = () => {};

describe("the result view", () => {
  it("keeps the ticked images in job order; unticking all disables keep; a tick clears the commit line", async () => {
    const commit = vi.fn(async () => ({
      imported: 1,
      skipped: 0,
      failed: 0,
      notKept: 1,
      setId: "set-1",
      folderRel: "保温杯-1",
      items: [
        { itemId: "b", status: "imported", fileName: "b.png" },
        { itemId: "a", status: "not_kept" },
      ],
    }));
    const j = job([item("a", "ok", { shotIndex: 1 }), item("b", "ok")]);
    render(
      <DesignResultView
        job={j}
        templates={[{ id: "hero", name: "主图" }]}
        api={{ designJobCommit: commit, thumb: async () => null }}
        elapsedSec={12}
        onCancel={noop}
        onRetry={noop}
        onBack={noop}
        onOpenMaterial={noop}
      />,
    );
    expect(screen.getByText("2/2 完成 · 失败 0")).toBeTruthy();
    const boxes = screen.getAllByRole("checkbox");
    const keep = () => screen.getByRole("button", { name: "保留进素材库" }) as HTMLButtonElement;
    fireEvent.click(boxes[0]);
    fireEvent.click(boxes[1]);
    expect(screen.getByText("已选 0 张保留")).toBeTruthy();
    expect(keep().disabled).toBe(true);
    // the cards go by shot: "b" (shot 0) first
    fireEvent.click(boxes[0]);
    await act(async () => fireEvent.click(keep()));
    expect(commit).toHaveBeenCalledWith("j1", ["b"]);
    expect(screen.getByTestId("design-commit-line").textContent).toContain("已入库 1 张 · 未保留 1 张");
    expect(screen.getByText("不保留")).toBeTruthy();
    fireEvent.click(boxes[1]);
    expect(screen.queryByTestId("design-commit-line")).toBeNull();
  });

  it("a failed image reads its reason; task-level codes cannot be retried", () => {
    const onRetry = vi.fn();
    const j = job([
      item("a", "fail", { errorCode: "insufficient" }),
      item("b", "fail", { errorCode: "sensitive", shotIndex: 1 }),
    ]);
    render(
      <DesignResultView
        job={j}
        templates={[]}
        api={{}}
        elapsedSec={0}
        onCancel={noop}
        onRetry={onRetry}
        onBack={noop}
        onOpenMaterial={noop}
      />,
    );
    const rows = screen.getAllByTestId("design-failed-row");
    expect(rows[0].textContent).toContain("图片额度不足，请充值后再试");
    expect((rows[0].querySelector("button") as HTMLButtonElement).disabled).toBe(true);
    expect(rows[1].textContent).toContain("hero · 第 2 张 · 800x800");
    fireEvent.click(rows[1].querySelector("button")!);
    expect(onRetry).toHaveBeenCalledWith("b");
    expect(screen.getByText("还没有成功的图")).toBeTruthy();
  });

  it("a job-level error is read through its code", () => {
    render(
      <DesignResultView
        job={job([], { status: "cancelled" })}
        jobError="no_key: 没配"
        templates={[]}
        api={{}}
        elapsedSec={0}
        onCancel={noop}
        onRetry={noop}
        onBack={noop}
        onOpenMaterial={noop}
      />,
    );
    expect(screen.getByText("还没有配视频模型的 Key，去 设置 → 模型配置 → 视频模型 填写")).toBeTruthy();
    expect(screen.getByText("已取消")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "取消" })).toBeNull();
  });
});

describe("the template picker", () => {
  const tpl = (id: string, category = "ec", over: Record<string, any> = {}) => ({
    id,
    name: `名${id}`,
    category,
    shots: [{ size: "800x800" }],
    ...over,
  });

  it("with the limit 1 a second card leaves the choice and says why; one category opens on it", () => {
    const onConfirm = vi.fn();
    render(
      <TemplatePickerDialog
        open
        templates={[tpl("a"), tpl("b")]}
        selectedIds={["a"]}
        limit={1}
        onCancel={noop}
        onConfirm={onConfirm}
      />,
    );
    expect(screen.queryByText(/全部/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "名b" }));
    expect(screen.getByText("最多选 1 个")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    expect(onConfirm).toHaveBeenCalledWith(["a"]);
  });

  it("a picture that failed shows the fallback and is never asked for again", () => {
    const t = tpl("ec-hero", "ec", { preview_url: "http://127.0.0.1:9/ec-hero.jpg" });
    const { unmount } = render(
      <TemplatePickerDialog open templates={[t]} selectedIds={[]} limit={8} onCancel={noop} onConfirm={noop} />,
    );
    const img = document.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("http://127.0.0.1:9/ec-hero.jpg");
    fireEvent.error(img);
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByText("示例位")).toBeTruthy();
    unmount();
    render(<TemplatePickerDialog open templates={[t]} selectedIds={[]} limit={8} onCancel={noop} onConfirm={noop} />);
    expect(document.querySelector("img")).toBeNull();
  });

  it("the poster course template without an example asks for nothing", () => {
    render(
      <TemplateRow
        templates={[tpl("poster-course-9x16", "poster", { preview_url: " " })]}
        selectedIds={[]}
        onPick={noop}
        onOpenPicker={noop}
      />,
    );
    expect(document.querySelector("img")).toBeNull();
  });

  it("broken templates are disabled with their reason", () => {
    render(
      <TemplateRow
        templates={[tpl("x")]}
        selectedIds={[]}
        errorRule={() => "⚠ shots：不能为空"}
        onPick={noop}
        onOpenPicker={noop}
      />,
    );
    const card = screen.getByRole("button", { name: "名x" }) as HTMLButtonElement;
    expect(card.disabled).toBe(true);
    expect(card.textContent).toContain("⚠ shots：不能为空");
  });
});

describe("the panes mounted on a fake client", () => {
  it("电商图: a picked product and module start a job whose result view replaces the form; back shows the form again", async () => {
    forgetDraftsForTests();
    const created = job([item("a", "ok"), item("b", "fail", { errorCode: "network" })]);
    const api = {
      designTemplates: vi.fn(async () => [
        {
          id: "hero",
          name: "主图",
          category: "ec",
          shots: [{ size: "800x800" }, { size: "800x800" }],
          vars: ["product_name"],
        },
      ]),
      designValidate: vi.fn(async () => [
        { id: "broken", ok: false, errors: [{ field: "shots", message: "不能为空" }] },
      ]),
      styleList: vi.fn(async () => []),
      designJobCreate: vi.fn(async () => created),
      designJobGet: vi.fn(async () => created),
      thumb: vi.fn(async () => null),
    };
    const product = {
      id: "as-1",
      name: "保温杯.png",
      absPath: "/lib/素材/物品/保温杯.png",
      bytes: 2048,
      category: "prop",
      folder: "",
      storedName: "保温杯.png",
      relPath: "",
      mediaKind: "image",
      width: 512,
      height: 512,
    };
    render(<DesignEcommercePane api={api as any} initialProduct={product as any} onOpenMaterial={noop} />);
    expect((screen.getByRole("textbox", { name: "商品名" }) as HTMLInputElement).value).toBe("保温杯");
    const card = await screen.findByRole("button", { name: "主图" });
    fireEvent.click(screen.getByRole("button", { name: "更多模板" }));
    const broken = screen.getByRole("button", { name: "broken" }) as HTMLButtonElement;
    expect(broken.disabled).toBe(true);
    expect(broken.textContent).toContain("⚠ shots：不能为空");
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    fireEvent.click(card);
    expect(screen.getByText("已选 1 个模块 · 共 2 张 · 估算耗时 10~20 秒")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "开始生成" })));
    expect(api.designJobCreate).toHaveBeenCalledWith({
      productAssetId: "as-1",
      productName: "保温杯",
      templateIds: ["hero"],
      vars: { product_name: "保温杯" },
    });
    expect(screen.getByTestId("design-result")).toBeTruthy();
    expect(screen.getByText("网络断了，恢复后点重试")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "返回编辑" }));
    expect(screen.getByTestId("design-ec")).toBeTruthy();
  });

  it("自由生图: a braces prompt blocks the start; a good one sends the request with a null folder", async () => {
    forgetDraftsForTests();
    const api = {
      imageModels: vi.fn(async () => [{ model: "image-01", label: "图一" }]),
      designFreeCreate: vi.fn(async () => job([item("a", "ok", { templateId: "free" })])),
    };
    render(<DesignFreePane api={api as any} onOpenMaterial={noop} />);
    await screen.findByRole("option", { name: "图一" });
    const box = screen.getByRole("textbox", { name: "提示词" });
    fireEvent.change(box, { target: { value: "{{x}}" } });
    const start = screen.getByRole("button", { name: "开始生成" }) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    expect(start.title).toBe("提示词里不能出现 {{ 或 }}（那是模板变量）");
    fireEvent.change(box, { target: { value: "清晨的江边" } });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "开始生成" })));
    expect(api.designFreeCreate).toHaveBeenCalledWith({
      prompt: "清晨的江边",
      count: 4,
      aspect: "1:1",
      model: "image-01",
      category: "prop",
      folder: null,
      referenceAssetId: null,
    });
    expect(screen.getByText("自由生图")).toBeTruthy();
  });
});
