// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { forgetDraftsForTests } from "../src/work/design/forms";
import { fallbackMeasure } from "../src/work/design/poster/posterEngine";
import { DesignPosterPane } from "../src/work/design/poster/PosterPane";
import { recordingCanvas } from "./poster_recording_canvas";

// jsdom draws nothing: the preview canvas has no context, as on a page without one.
HTMLCanvasElement.prototype.getContext = (() => null) as any;

afterEach(() => {
  cleanup();
  forgetDraftsForTests();
});

const COURSE = {
  id: "poster-course-9x16",
  name: "课程招生",
  category: "poster",
  canvas: { width: 1080, height: 1920 },
  line: "compose",
  fields: [
    { key: "title", type: "text", label: "标题", maxChars: 20 },
    { key: "qr", type: "qr", label: "二维码", maxChars: 0, builtin: true },
    { key: "hero", type: "image", label: "主视觉", maxChars: 0, builtin: true },
  ],
  layout: { blocks: [{ type: "text", field: "title", x: 80, y: 380, w: 920, size: 128 }] },
};

function api() {
  return {
    designTemplates: vi.fn(async () => [COURSE]),
    designValidate: vi.fn(async () => []),
    posterBackground: vi.fn(async () => ({ kind: "solid", cached: true, degraded: false })),
    posterCommit: vi.fn(async () => ({
      commit: {
        jobId: "job-1",
        folderRel: "课程招生-1",
        folderAbs: "/r/素材/海报/课程招生-1",
        items: [{ fileName: "海报-v1.png", bytes: 321, width: 1080, height: 1920 }],
      },
    })),
    posterExport: vi.fn(async () => ({ fileName: "v1@2x.png", width: 2160, height: 3840, bytes: 9 })),
    thumb: vi.fn(async () => null),
  };
}
const deps = {
  measure: (t: string, s: number) => fallbackMeasure(t, s),
  createCanvas: () => recordingCanvas() as any,
  fontCheck: () => true,
  loadImage: async () => ({}) as any,
};

describe("the poster pane", () => {
  it("chooses 课程招生, cuts the title as typed, and composes v1 into the result with its 2x export", async () => {
    const a = api();
    await act(async () => void render(<DesignPosterPane api={a as any} deps={deps} />));
    expect(screen.getByRole("button", { pressed: true, name: /课程招生/ })).toBeTruthy();
    const title = screen.getByPlaceholderText("标题") as HTMLInputElement;
    fireEvent.change(title, { target: { value: "课".repeat(25) } });
    expect(title.value).toBe("课".repeat(20));
    expect(screen.getByText("超出 5 字，已截断")).toBeTruthy();
    expect(screen.getByText("20/20 字 · 超出 5 字，已截断")).toBeTruthy();
    expect(screen.getByTestId("poster-line-reason").textContent).toBe(
      "有标题 20 字（超过 10），需要精确排版，建议合成",
    );
    expect(screen.queryByText("本机缺中文字体，海报中的中文可能显示为方块")).toBeNull();
    expect(screen.getByRole("button", { name: "直出" }).hasAttribute("disabled")).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "开始生成" })));
    await waitFor(() => expect(screen.queryByTestId("poster-version-meta")).toBeTruthy());
    expect(screen.queryByTestId("poster-error")).toBeNull();
    expect(a.posterCommit).toHaveBeenCalledWith(
      expect.objectContaining({ exportScale: 1, line: "compose", vars: { title: "课".repeat(20) } }),
    );
    expect(screen.getByTestId("poster-version-meta").textContent).toMatch(
      /^321 字节 · 1080×1920 · 渲染 \d+ ms · 背景命中缓存$/,
    );
    expect(screen.getByText("已存入 素材/海报/课程招生-1/")).toBeTruthy();
    expect(screen.getByText("这一版的 PNG 读不出来（文件可能被移动）")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "导出 PNG" }));
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: "导出 PNG 2x" })));
    await waitFor(() => expect(screen.queryByTestId("poster-export-notice")).toBeTruthy());
    expect(a.posterExport).toHaveBeenCalledWith(expect.objectContaining({ jobId: "job-1", version: 1, scale: 2 }));
    expect(screen.getByTestId("poster-export-notice").textContent).toBe("已保存 v1@2x.png · 2160×3840 · 9 字节");
    fireEvent.click(screen.getByRole("button", { name: "改字重出" }));
    expect(screen.getByRole("button", { name: "重出 v2" })).toBeTruthy();
    expect(screen.getByTestId("poster-notice").textContent).toBe("改完文案点「重出」：背景复用上一版，只重排文字");
  });

  it("shows the missing-font notice and the empty-library hint", async () => {
    const a = { ...api(), designTemplates: vi.fn(async () => []) };
    await act(async () => void render(<DesignPosterPane api={a as any} deps={{ ...deps, fontCheck: () => false }} />));
    expect(screen.getByText("模板库还没有海报模板。先设置素材目录，内置的「课程招生」会在启动时写进去。")).toBeTruthy();
    expect(screen.getByText("选一个海报模板，这里就按版式实时排字")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "开始生成" })));
    expect(screen.getByTestId("poster-notice").textContent).toBe("先选一个海报模板");
  });
});
