import { describe, expect, it, vi } from "vitest";
import { JobList } from "../src/work/jobs/delivery";
import {
  assignTickets,
  canSend,
  deliveryErrorMessage,
  etaRangeText,
  isBotReply,
  isJobNo,
  jobView,
  ticketAffinity,
  type Job,
} from "../src/work/jobs/rules";

const T0 = Date.parse("2026-05-01T10:00:00Z");
const iso = (ms: number) => new Date(ms).toISOString();
const job = (id: string, at: number, over: Partial<Job> = {}): Job => ({
  id,
  projectId: "pj-1",
  projectName: "春季上新",
  alias: "ostrel",
  channelId: "dm-1",
  messageId: "m1",
  state: "sent",
  handoverText: "",
  ticketId: null,
  error: null,
  createdAt: iso(at),
  updatedAt: iso(at),
  ...over,
});
const ticket = (id: string, at: number, over: any = {}) => ({
  id,
  short_no: 7,
  title: "",
  state: "queued",
  assignee: "writer",
  requester: "ostrel",
  created_at: iso(at),
  ...over,
});

describe("ticket matching", () => {
  it("the job number in the title wins over the newer job", () => {
    const jobs = [job("wk-00001", T0), job("wk-00002", T0 + 1000)];
    expect(assignTickets(jobs, [ticket("t1", T0 + 6000, { title: "做 wk-00001 的片子" })])).toEqual([
      { jobId: "wk-00001", ticketId: "t1" },
    ]);
    expect(assignTickets(jobs, [ticket("t1", T0 + 6000)])).toEqual([{ jobId: "wk-00002", ticketId: "t1" }]);
  });
  it.each([
    ["61 s before the job", -61_000, []],
    ["59 s before the job", -59_000, [{ jobId: "wk-00001", ticketId: "t1" }]],
  ])("a ticket created %s", (_, offset, want) =>
    expect(assignTickets([job("wk-00001", T0)], [ticket("t1", T0 + offset)])).toEqual(want),
  );
  it("affinity: assignee 20, requester 10, title bonuses", () => {
    const j = job("wk-00001", T0);
    expect(ticketAffinity({ assignee: "ostrel", requester: "ostrel", title: "" }, j)).toBe(20);
    expect(ticketAffinity({ assignee: "writer", requester: "ostrel", title: "春季上新 wk-00001" }, j)).toBe(1110);
    expect(ticketAffinity({ assignee: "writer", requester: "other", title: "wk-00001" }, j)).toBe(0);
  });
  it("jobs carrying a ticket keep it", () => {
    expect(
      assignTickets(
        [job("wk-00001", T0, { ticketId: "t1" }), job("wk-00002", T0)],
        [ticket("t1", T0), ticket("t2", T0 + 5)],
      ),
    ).toEqual([{ jobId: "wk-00002", ticketId: "t2" }]);
  });
});

describe("job view", () => {
  const now = T0 + 31_000;
  it.each([
    [
      "error beats a ready ticket",
      job("a", T0, { error: "连不上网关（x）" }),
      ticket("t", T0, { state: "ready" }),
      "发送失败",
      "red",
    ],
    ["31 s without reply", job("a", T0), undefined, "还没回话", "orange"],
    ["just sent", job("a", now - 1000), undefined, "已发送", "gray"],
    ["accepted", job("a", T0, { state: "accepted" }), undefined, "它回话了", "blue"],
    ["running ticket", job("a", T0, { state: "accepted" }), ticket("t", T0, { state: "running" }), "正在做", "blue"],
    ["ready ticket", job("a", T0), ticket("t", T0, { state: "ready" }), "好了", "green"],
    ["cancelled ticket", job("a", T0), ticket("t", T0, { state: "cancelled" }), "已取消", "gray"],
    ["failed ticket", job("a", T0), ticket("t", T0, { state: "failed", last_error: "崩了" }), "失败了", "red"],
  ])("%s", (_, j, t, label, tone) => {
    const v = jobView(j, t, { now });
    expect([v.label, v.tone]).toEqual([label, tone]);
  });
  it("a running ticket offers the force stop and its short number", () => {
    const v = jobView(
      job("a", T0),
      ticket("t", T0, {
        state: "running",
        last_event: { kind: "progress", detail: { message: "渲染中", eta_s: 600 } },
      }),
      { now },
    );
    expect(v.cancel).toBe("force");
    expect(v.shortNo).toBe("GD-00007");
    expect(v.line).toBe("渲染中 · 还需 9~13 分钟");
  });
  it("eta ranges", () =>
    expect([etaRangeText(600), etaRangeText(30), etaRangeText(0), etaRangeText(NaN)]).toEqual([
      "还需 9~13 分钟",
      "还需 1~2 分钟",
      "",
      "",
    ]));
  it("a reply counts from 10 s before the job", () => {
    expect(isBotReply({ senderId: "b1", timestamp: T0 - 9000 }, "b1", T0)).toBe(true);
    expect(isBotReply({ senderId: "b1", timestamp: T0 - 11_000 }, "b1", T0)).toBe(false);
    expect(isBotReply({ senderId: "b2", timestamp: T0 }, "b1", T0)).toBe(false);
    expect(isBotReply({ senderId: "b1", timestamp: T0 }, "", T0)).toBe(false);
  });
  it("send checks and job numbers", () => {
    expect(canSend("x", "a", [])).toEqual({ ok: false, why: "没有可用的机器人" });
    expect(canSend("x", null, [{}])).toEqual({ ok: false, why: "先选一个机器人" });
    expect(canSend("  ", "a", [{}])).toEqual({ ok: false, why: "先写一句需求" });
    expect(["wk-00012", "wk-1234", "wj-0a1b2c3d", "wj-0A1B2C3D", 12].map(isJobNo)).toEqual([
      true,
      false,
      true,
      false,
      false,
    ]);
  });
  it.each([
    [new TypeError("Failed to fetch"), "连不上网关（Failed to fetch）"],
    // WebKit's own words for a refused connection
    [new TypeError("Load failed"), "连不上网关（Load failed）"],
    ["HTTP 404", "频道不存在（HTTP 404）"],
    [{ message: "HTTP 403" }, "没权限（HTTP 403）"],
    ["  ", "网关没有返回原因"],
    ["奇怪", "奇怪"],
  ])("delivery error %j", (e, want) => expect(deliveryErrorMessage(e)).toBe(want));
});

describe("sending one job", () => {
  const input = { jobId: "wk-00012", alias: "ostrel", text: "交接", projectId: "pj-1", projectName: "春季上新" };
  function setup(api: any, delivery: any) {
    const toast = vi.fn();
    const list = new JobList({ api, deliver: vi.fn(async () => delivery), toast, now: () => T0 });
    return { list, toast };
  }
  it("a delivered job is recorded; a failing record keeps it locally with a toast", async () => {
    const api = { addJob: vi.fn(async () => Promise.reject("库坏了")), updateJob: vi.fn() };
    const { list, toast } = setup(api, { ok: true, channelId: "dm-9", messageId: "m-9" });
    expect(await list.sendOne(input)).toBe(true);
    expect(list.jobs).toHaveLength(1);
    expect(list.jobs[0]).toMatchObject({
      id: "wk-00012",
      channelId: "dm-9",
      messageId: "m-9",
      state: "sent",
      error: null,
    });
    expect(toast).toHaveBeenCalledWith("派活已发出，但没记进库：库坏了", "error");
    expect(toast).toHaveBeenCalledWith("已交给 ostrel", "success");
  });
  it("a failed delivery is recorded as failed under the same number, and a retry replaces it", async () => {
    const stored: any[] = [];
    const api = {
      addJob: vi.fn(async (r: any) => (stored.push(r), { ...r, state: "sent" })),
      updateJob: vi.fn(async (id: string, patch: any) => ({ ...job(id, T0), ...patch })),
    };
    const { list } = setup(api, { ok: false, error: "连不上网关（x）" });
    expect(await list.sendOne(input)).toBe(false);
    expect(api.updateJob).toHaveBeenCalledWith("wk-00012", { state: "failed", error: "连不上网关（x）" });
    expect(list.jobs[0]).toMatchObject({ id: "wk-00012", state: "failed", error: "连不上网关（x）" });
    // when the library is down too, the failed card still shows
    const down = setup(
      { addJob: vi.fn(async () => Promise.reject("x")), updateJob: vi.fn() },
      { ok: false, channelId: "dm-1", error: "" },
    );
    await down.list.sendOne(input);
    expect(down.list.jobs[0]).toMatchObject({ state: "failed", error: "发送失败", channelId: "dm-1" });
  });
  it("a reply in the channel accepts the job once", async () => {
    const api = { updateJob: vi.fn(async (id: string) => ({ ...job(id, T0), state: "accepted" })) };
    const { list } = setup(api, null);
    list.set([job("wk-00012", T0)]);
    list.acceptFrom({ "dm-1": [{ senderId: "b1", timestamp: T0 + 5 }] }, () => "b1");
    list.acceptFrom({ "dm-1": [{ senderId: "b1", timestamp: T0 + 5 }] }, () => "b1");
    expect(list.jobs[0].state).toBe("accepted");
    expect(api.updateJob).toHaveBeenCalledTimes(1);
  });
});
