import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DesignJobDriver,
  followProductName,
  librarySize,
  ProductImport,
  startButton,
} from "../src/work/design/jobDriver";
import { EcommerceForm } from "../src/work/design/ecommerce";
import type { DesignJob } from "../src/work/design/rules";

const item = (id: string, status: string, over: Record<string, any> = {}) => ({
  id,
  templateId: "t",
  shotIndex: 0,
  size: "1024x1024",
  status,
  attempts: 1,
  ...over,
});
const job = (status: string, items: any[], over: Record<string, any> = {}): DesignJob => ({
  id: "j1",
  status,
  items,
  okCount: 0,
  failCount: 0,
  total: items.length,
  createdAt: "2026-03-01T10:00:00Z",
  startedAt: "2026-03-01T10:00:00Z",
  endedAt: null,
  error: null,
  ...over,
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("driving a design job", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("polls every 800 ms until done, and the elapsed time then comes from endedAt", async () => {
    const answers = [
      job("running", [item("a", "ok"), item("b", "running")]),
      job("done", [item("a", "ok"), item("b", "ok")], { endedAt: "2026-03-01T10:00:42Z" }),
    ];
    const api = {
      designJobGet: vi.fn(async () => answers.shift()!),
      designJobCreate: vi.fn(async () => job("queued", [item("a", "queued"), item("b", "queued")])),
    };
    const d = new DesignJobDriver(api as any);
    await d.start({ blocked: null, create: () => api.designJobCreate(), missingText: "x" });
    expect(d.state.job?.status).toBe("queued");
    await vi.advanceTimersByTimeAsync(799);
    expect(api.designJobGet).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(d.state.job?.status).toBe("running");
    await vi.advanceTimersByTimeAsync(800);
    expect(d.state.job?.status).toBe("done");
    const clockAtEnd = d.state.clock;
    await vi.advanceTimersByTimeAsync(5000);
    expect(api.designJobGet).toHaveBeenCalledTimes(2);
    expect(d.state.clock).toBe(clockAtEnd);
    d.dispose();
  });

  it("a retry of a finished job reopens polling", async () => {
    const done = job("done", [item("a", "fail", { errorCode: "network" })]);
    const api = {
      designJobGet: vi.fn(async () => job("done", [item("a", "ok")])),
      designJobRetryItem: vi.fn(async () => job("running", [item("a", "queued")])),
    };
    const d = new DesignJobDriver(api as any, done);
    await vi.advanceTimersByTimeAsync(2000);
    expect(api.designJobGet).not.toHaveBeenCalled();
    await d.retryItem("a");
    expect(api.designJobRetryItem).toHaveBeenCalledWith("j1", "a");
    await vi.advanceTimersByTimeAsync(800);
    expect(d.state.job?.items[0].status).toBe("ok");
    await vi.advanceTimersByTimeAsync(3000);
    expect(api.designJobGet).toHaveBeenCalledTimes(1);
    d.dispose();
  });

  it("drops an answer that arrives after its timer was rebuilt, or after the pane left", async () => {
    const slow = deferred<DesignJob>();
    let calls = 0;
    const api = {
      designJobGet: vi.fn(() =>
        ++calls === 1 ? slow.promise : Promise.resolve(job("running", [item("a", "ok"), item("b", "running")])),
      ),
      designJobCancel: vi.fn(async () => job("running", [item("a", "running"), item("b", "cancelled")])),
    };
    const d = new DesignJobDriver(api as any, job("running", [item("a", "running"), item("b", "queued")]));
    await vi.advanceTimersByTimeAsync(800);
    expect(calls).toBe(1);
    await d.cancelJob(); // fewer open items: the timer is rebuilt
    slow.resolve(job("running", [item("a", "queued"), item("b", "queued")]));
    await vi.advanceTimersByTimeAsync(0);
    expect(d.state.job?.items[1].status).toBe("cancelled");
    d.dispose();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toBe(1);
  });

  it("failed polls are silent; create failures and missing commands are the action error", async () => {
    const api = { designJobGet: vi.fn(async () => Promise.reject(new Error("down"))) };
    const d = new DesignJobDriver(api as any);
    await d.start({ blocked: null, create: null, missingText: "这个环境没有接上批量引擎。" });
    expect(d.state.actionError).toBe("这个环境没有接上批量引擎。");
    await d.start({ blocked: null, create: async () => Promise.reject({ message: "引擎忙" }), missingText: "" });
    expect(d.state).toMatchObject({ actionError: "引擎忙", starting: false, job: null });
    const create = vi.fn(async () => job("running", [item("a", "running")]));
    await d.start({ blocked: "先选一张商品图", create, missingText: "" });
    expect(create).not.toHaveBeenCalled();
    await d.start({ blocked: null, create, missingText: "" });
    await vi.advanceTimersByTimeAsync(1600);
    expect(d.state.actionError).toBeNull();
    expect(d.state.job?.status).toBe("running");
    d.backToEdit();
    expect(d.state.job).toBeNull();
    await vi.advanceTimersByTimeAsync(1600);
    expect(api.designJobGet).toHaveBeenCalledTimes(2);
    d.dispose();
  });

  it("the start button", () => {
    const idle = { job: null, starting: false, actionError: null, clock: 0 };
    expect(startButton(idle, "先选一张商品图", true)).toEqual({
      label: "开始生成",
      disabled: true,
      title: "先选一张商品图",
    });
    expect(startButton({ ...idle, starting: true }, null, true)).toEqual({
      label: "正在建任务…",
      disabled: true,
      title: "正在建任务…",
    });
    expect(startButton({ ...idle, job: job("running", []) }, null, true)).toEqual({
      label: "生成中…",
      disabled: true,
      title: "任务进行中",
    });
    expect(startButton({ ...idle, job: job("running", []) }, null, false).title).toBe("开始生成");
  });
});

describe("importing the product picture", () => {
  const asset = (id: string, name: string) => ({
    id,
    name,
    absPath: `/lib/素材/物品/${name}`,
    bytes: 5,
    category: "prop",
    folder: "",
    storedName: name,
    relPath: "",
    mediaKind: "image",
  });

  it.each([
    [
      "three dropped, the first not rejected wins",
      {
        imported: 2,
        items: [
          { status: "rejected", reason: "太大" },
          { status: "imported", id: "as-2" },
          { status: "imported", id: "as-3" },
        ],
      },
      "as-2",
      "已导入到 素材 › 物品，并选为商品图。",
      null,
    ],
    [
      "a duplicate is used as it is",
      { imported: 0, items: [{ status: "duplicate", id: "as-3" }] },
      "as-3",
      "这张图已经在 素材 › 物品 里，直接用它。",
      null,
    ],
    [
      "the only item rejected keeps the old product",
      { imported: 0, items: [{ status: "rejected", reason: "不支持的格式：.exe" }] },
      null,
      null,
      "这张图没能导入：不支持的格式：.exe",
    ],
    ["nothing answered", { imported: 0, items: [] }, null, null, "这张图没能导入：没有可导入的图片"],
    [
      "imported but not listed",
      { imported: 1, items: [{ status: "imported", id: "as-9" }] },
      null,
      null,
      "导入成功，但素材库里没找到它；去 素材 › 物品 刷新一下。",
    ],
  ])("%s", async (_n, answer, picked, notice, error) => {
    const onPicked = vi.fn();
    const api = {
      importFiles: vi.fn(async () => answer),
      list: vi.fn(async () => ({ assets: [asset("as-2", "b.png"), asset("as-3", "c.png")], folders: [] })),
    };
    const imp = new ProductImport(api as any, onPicked);
    await imp.importAndPick(["/a.exe", "/b.png", "/c.png"]);
    expect(api.importFiles).toHaveBeenCalledWith(["/a.exe", "/b.png", "/c.png"], "prop", "");
    expect(onPicked.mock.calls.map((c) => c[0].id)).toEqual(picked ? [picked] : []);
    expect(imp.state).toMatchObject({ importing: false, notice, error });
  });

  it("the file dialog: one picture, or the text when it cannot open", async () => {
    const api = {
      importFiles: vi.fn(async () => ({ imported: 1, items: [{ status: "imported", id: "as-2" }] })),
      list: vi.fn(async () => ({ assets: [asset("as-2", "b.png")] })),
    };
    const imp = new ProductImport(api as any, () => {});
    const dialog = vi.fn(async () => "/home/u/b.png");
    await imp.pickLocal(dialog);
    // The page names the purpose only: the window gives the title and the picture filter.
    expect(dialog.mock.calls[0][0]).toEqual({ purpose: "product_image" });
    expect(api.importFiles).toHaveBeenCalledWith(["/home/u/b.png"], "prop", "");
    await imp.pickLocal(async () => Promise.reject(new Error("no dialog")));
    expect(imp.state.error).toBe("这个环境打不开文件选择框；请把图片直接拖进虚线框。");
  });

  it.each([
    ["", null, "新杯.png", "新杯"],
    ["旧杯", { name: "旧杯.png" }, "新杯.png", "新杯"],
    ["我起的名", { name: "旧杯.png" }, "新杯.png", "我起的名"],
  ])("the name %j follows the picture unless typed", (cur, prev, next, want) =>
    expect(followProductName(cur, prev, { name: next })).toBe(want),
  );
});

describe("a product restored from the saved form gets its size from the library", () => {
  const row = (over: Record<string, unknown> = {}) =>
    ({
      id: "a1",
      category: "prop",
      folder: "",
      name: "杯子",
      storedName: "",
      relPath: "",
      absPath: "/m/杯子.png",
      bytes: 9,
      mediaKind: "image",
      width: null,
      height: null,
      ...over,
    }) as any;
  it.each([
    // [what the library answers, the size the form gets]
    [
      "the library row has it",
      async () => ({
        assets: [
          { id: "a0", width: 10, height: 10 },
          { id: "a1", width: 800, height: 800 },
        ],
      }),
      { width: 800, height: 800 },
    ],
    ["the library row has none", async () => ({ assets: [{ id: "a1", width: null, height: null }] }), null],
    ["the asset left the library", async () => ({ assets: [] }), null],
    ["the listing fails", async () => Promise.reject(new Error("没有素材目录")), null],
  ])("%s", async (_, list, want) => {
    const api = { list: vi.fn(list) };
    expect(await librarySize(api as any, row())).toEqual(want);
    expect(api.list).toHaveBeenCalledWith("prop", "", true);
  });
  it("only the product still shown takes the size", () => {
    const form = new EcommerceForm({} as any, { product: row() });
    form.productSized("other", { width: 1, height: 1 });
    expect(form.state.product?.width).toBeNull();
    form.productSized("a1", { width: 800, height: 800 });
    expect([form.state.product?.width, form.state.product?.height]).toEqual([800, 800]);
  });
});
