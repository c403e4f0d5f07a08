import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../src/shell/fake-shell";
import { createWorkApi, designOutputsChanged } from "../src/work/client";
import { RecentOutputsController } from "../src/work/design/recentController";
import { SetBrowseController } from "../src/work/design/setBrowse";

const deferred = <T>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
};
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the recent outputs list", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("re-reads every 2 s while a batch runs and stops once none does", async () => {
    const answers = [
      [{ jobId: "j1", status: "running", total: 4, okCount: 1, failCount: 0, createdAt: "2026-03-01T00:00:00Z" }],
      [{ jobId: "j1", status: "running", total: 4, okCount: 3, failCount: 0, createdAt: "2026-03-01T00:00:00Z" }],
      [{ jobId: "j1", status: "done", total: 4, okCount: 4, failCount: 0, createdAt: "2026-03-01T00:00:00Z" }],
    ];
    const designOutputsRecent = vi.fn(async () => answers[Math.min(designOutputsRecent.mock.calls.length - 1, 2)]);
    const c = new RecentOutputsController({ designOutputsRecent } as any, "ecommerce");
    await c.load();
    expect(designOutputsRecent).toHaveBeenCalledWith("ecommerce", 50);
    await vi.advanceTimersByTimeAsync(1999);
    expect(designOutputsRecent).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.state.cards[0].okCount).toBe(3);
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.state.cards[0].status).toBe("done");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(designOutputsRecent).toHaveBeenCalledTimes(3);
  });
  it("stops reloading when the column leaves, and says what failed", async () => {
    const designOutputsRecent = vi.fn(async () => [{ jobId: "j1", status: "queued" }]);
    const c = new RecentOutputsController({ designOutputsRecent } as any, "set");
    await c.load();
    c.dispose();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(designOutputsRecent).toHaveBeenCalledTimes(1);
    const failing = new RecentOutputsController(
      { designOutputsRecent: vi.fn(async () => Promise.reject(new Error("库坏了"))) } as any,
      "set",
    );
    await failing.load();
    expect(failing.state.error).toBe("读不到记录（库坏了）");
    const none = new RecentOutputsController({} as any, "set");
    await none.load();
    expect(none.state.error).toBe("这个环境没有接上成品命令");
  });
  it("opening card A then quickly card B shows only B's menu answers", async () => {
    const a = deferred<any>();
    const b = deferred<any>();
    const api = {
      designOutputDetail: vi.fn((id: string) => (id === "A" ? a.promise : b.promise)),
      designJobCloneState: vi.fn(async () => ({ ready: true })),
      styleList: vi.fn(async () => []),
    };
    const c = new RecentOutputsController(api as any, "ecommerce", []);
    const first = c.openMenu({ jobId: "A", status: "done" }, 10, 10);
    const second = c.openMenu({ jobId: "B", status: "done" }, 20, 20);
    b.resolve({ kind: "poster", items: [] });
    await second;
    a.resolve({ kind: "ecommerce", items: [] });
    await first;
    expect(c.state.menu!.jobId).toBe("B");
    expect(c.state.menu!.analysis!.reason).toBe("海报不支持「重新制作」：在结果页点「改字重出」");
  });
  it("a failing clone state or style list counts as unknown; a failing detail is the menu's error", async () => {
    const detail = {
      kind: "ecommerce",
      items: [{ id: "i", status: "ok", prompt: "p" }],
      templateIds: ["t"],
      productAssetId: "a",
      productAssetPath: "/a.png",
      vars: { styleId: "gone" },
    };
    const api = {
      designOutputDetail: vi.fn(async () => detail),
      designJobCloneState: vi.fn(async () => Promise.reject(new Error("x"))),
      styleList: vi.fn(async () => Promise.reject(new Error("y"))),
    };
    const c = new RecentOutputsController(api as any, "ecommerce", []);
    await c.openMenu({ jobId: "A", status: "done" }, 0, 0);
    expect([c.state.menu!.analysis!.disabled, c.state.menu!.analysis!.productMissing]).toEqual([false, false]);
    api.designOutputDetail.mockImplementationOnce(async () => Promise.reject(new Error("读坏了")));
    await c.openMenu({ jobId: "A", status: "done" }, 0, 0);
    expect(c.state.menu!.error).toBe("核对参数失败（读坏了），再点一次重试");
  });
  it("an opened card that leaves the list closes", async () => {
    let list: any[] = [{ jobId: "A", status: "done" }];
    const api = {
      designOutputsRecent: vi.fn(async () => list),
      designOutputDetail: vi.fn(async () => ({ items: [] })),
    };
    const c = new RecentOutputsController(api as any, "ecommerce");
    await c.load();
    await c.toggle(c.state.cards[0]);
    expect(c.state.openId).toBe("A");
    list = [];
    await c.load();
    expect(c.state.openId).toBeNull();
  });
});

const page = (items: any[]) => ({
  setId: "s1",
  productName: "杯",
  templateName: "套",
  keptCount: items.length,
  createdAt: "2026-03-01T10:00:00",
  items,
});
const item = (id: string, extra: any = {}) => ({
  itemId: id,
  seq: Number(id.slice(1)),
  title: id,
  width: 10,
  height: 10,
  bytes: 10,
  absPath: `/set/${id}.png`,
  assetId: `a-${id}`,
  ...extra,
});

describe("browsing a set", () => {
  it("loads once, asks each picture once, and skips lost and removed ones", async () => {
    const thumb = vi.fn(async () => "asset://x");
    const api = {
      designSetPage: vi.fn(async () =>
        page([item("i1"), item("i2", { missing: true }), item("i3", { removed: true })]),
      ),
      thumb,
    };
    const c = new SetBrowseController(api as any, "s1", async () => {});
    await c.load();
    await flush();
    expect(thumb.mock.calls.map((x: any[]) => x[0])).toEqual(["/set/i1.png"]);
    expect(c.state.thumbs).toEqual({ "/set/i1.png": "asset://x" });
  });
  it("an initial page for the same set is used unchanged; a failure or nothing shows an error", async () => {
    const api = { designSetPage: vi.fn(async () => null) };
    const given = new SetBrowseController(api as any, "s1", async () => {}, page([item("i1")]));
    await given.load();
    expect(api.designSetPage).not.toHaveBeenCalled();
    const empty = new SetBrowseController(api as any, "s1", async () => {}, { ...page([]), setId: "other" });
    await empty.load();
    expect(empty.state.loadError).toBe("这套图读不出来。");
    const none = new SetBrowseController({} as any, "s1", async () => {});
    await none.load();
    expect(none.state.loadError).toBe("这个环境没有接上套图浏览命令。");
  });
  it("removing replaces the page; a second removal while one runs is ignored; a failure keeps the page", async () => {
    const gate = deferred<any>();
    const api = {
      designSetPage: vi.fn(async () => page([item("i1"), item("i2")])),
      designSetRemoveItem: vi.fn(() => gate.promise),
    };
    const c = new SetBrowseController(api as any, "s1", async () => {});
    await c.load();
    const first = c.remove(item("i1"));
    await c.remove(item("i2"));
    expect(api.designSetRemoveItem).toHaveBeenCalledTimes(1);
    gate.resolve(page([item("i1", { removed: true }), item("i2")]));
    await first;
    expect(c.state.page!.items[0].removed).toBe(true);
    api.designSetRemoveItem.mockImplementationOnce(async () => Promise.reject(new Error("写不进去")));
    await c.remove(item("i2"));
    expect([c.state.actionError, c.state.page!.items[1].removed]).toEqual(["写不进去", undefined]);
  });
  it.each([
    ["reveal works", async () => {}, "已导出：/out/套.zip", "", ""],
    [
      "the reveal fails after the archive was written",
      async () => Promise.reject(new Error("没有文件管理器")),
      "已导出：/out/套.zip",
      "无法在文件管理器中显示：没有文件管理器",
      "",
    ],
  ])("download: %s", async (_n, reveal, line, revealError, archiveError) => {
    const api = {
      designSetPage: vi.fn(async () => page([item("i1")])),
      designSetDownloadZip: vi.fn(async () => "/out/套.zip"),
    };
    const c = new SetBrowseController(api as any, "s1", reveal as any);
    await c.load();
    await c.download();
    expect([c.state.exportLine, c.state.revealError, c.state.archiveError, c.state.downloading]).toEqual([
      line,
      revealError,
      archiveError,
      false,
    ]);
  });
  it("a failed export is the archive error and reveals nothing", async () => {
    const reveal = vi.fn(async () => {});
    const api = {
      designSetPage: vi.fn(async () => page([item("i1")])),
      designSetDownloadZip: vi.fn(async () => Promise.reject(new Error("磁盘满了"))),
    };
    const c = new SetBrowseController(api as any, "s1", reveal);
    await c.load();
    await c.download();
    expect([c.state.exportLine, c.state.archiveError]).toEqual(["", "磁盘满了"]);
    expect(reveal).not.toHaveBeenCalled();
  });
});

describe("the recent outputs list follows batches made elsewhere on the page", () => {
  let shell: ReturnType<typeof installFakeShell> | undefined;
  afterEach(() => shell?.remove());
  const ok = () => ({ id: "j9", status: "queued" });
  it.each([
    // [client operation, its arguments, the native command it calls]
    ["posterCommit", [{ templateId: "poster-course-9x16", pngBase64: "AA==" }], "work_poster_commit"],
    ["designJobCreate", [{ productAssetId: "a1" }], "design_job_create"],
    ["designSetCreate", [{ productAssetId: "a1" }], "design_set_create"],
    ["designFreeCreate", [{ prompt: "猫" }], "design_free_create"],
    ["designTryonCreate", [{ productAssetId: "a1" }], "design_tryon_create"],
    ["designJobCommit", ["j9", ["i1"]], "design_job_commit"],
    ["designJobRetryItem", ["j9", "i1"], "design_job_retry_item"],
    ["designJobCancel", ["j9"], "design_job_cancel"],
    ["designSetRemoveItem", ["s1", "i1"], "design_set_remove_item"],
  ] as const)("%s reads the list again once it succeeded", async (op, args, cmd) => {
    const lists: string[] = [];
    shell = installFakeShell({
      [cmd]: ok,
      design_outputs_recent: (a: any) => {
        lists.push(a.scope);
        return lists.length === 1
          ? []
          : [{ jobId: "j9", status: "done", total: 1, okCount: 1, failCount: 0, createdAt: "2026-03-01T00:00:00Z" }];
      },
    });
    const api = createWorkApi();
    const c = new RecentOutputsController(api, "poster");
    c.mount();
    await c.load();
    expect(c.state.cards).toEqual([]);
    await (api as any)[op](...args);
    await vi.waitFor(() => expect(c.state.cards.map((x) => x.jobId)).toEqual(["j9"]));
    expect(lists).toEqual(["poster", "poster"]);
    // A column that left follows nothing any more.
    c.dispose();
    await (api as any)[op](...args);
    await flush();
    expect(lists.length).toBe(2);
  });
  it("a list that could not be read for want of a material root is read again once one is set", async () => {
    let root = "";
    shell = installFakeShell({
      work_settings_set: ({ materialRoot }: any) => ((root = materialRoot), { materialRoot }),
      design_outputs_recent: () =>
        root
          ? [{ jobId: "p1", status: "done", total: 1, okCount: 1, failCount: 0, createdAt: "2026-03-01T00:00:00Z" }]
          : Promise.reject("还没有设置素材目录"),
    });
    const api = createWorkApi();
    const c = new RecentOutputsController(api, "poster");
    c.mount();
    try {
      await c.load();
      expect(c.state.error).toBe("读不到记录（还没有设置素材目录）");
      await api.setRoot("/home/u/Videos/Ostrel工作区");
      await vi.waitFor(() => expect(c.state.error).toBe(""));
      expect(c.state.cards.map((x) => x.jobId)).toEqual(["p1"]);
    } finally {
      c.dispose();
    }
  });
  it("a failed command, or a column of no kind, reads nothing", async () => {
    let reads = 0;
    shell = installFakeShell({
      design_job_create: () => Promise.reject("引擎忙"),
      design_outputs_recent: () => (reads++, []),
    });
    const api = createWorkApi();
    const c = new RecentOutputsController(api, "ecommerce");
    const idle = new RecentOutputsController(api, null);
    c.mount();
    idle.mount();
    await c.load();
    await expect(api.designJobCreate({})).rejects.toBe("引擎忙");
    designOutputsChanged();
    await flush();
    // Only the mount's read and the announced change's: the failure announced nothing.
    expect(reads).toBe(2);
    c.dispose();
    idle.dispose();
  });
});
