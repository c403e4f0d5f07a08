import { describe, expect, it, vi } from "vitest";
import {
  applySupervisorSelection,
  checkSupervisorsAgainstLocalBots,
  createSupervisorStringStore,
  loadWorkerLabels,
  parseSupervisorTable,
  registerSupervisor,
  resolveBotBadge,
  resolveRole,
  restoreSupervisorActive,
  supervisorRailFromOrderedRecords,
  supervisorRailFromTable,
  supervisorStageHeight,
} from "../src/bots/supervisors";
import {
  actionsFor,
  actorText,
  cardLines,
  checkMarks,
  createTicketFeed,
  checkText,
  emptyState,
  eventText,
  filterTickets,
  formatDuration,
  formatShortNo,
  mergeTickets,
  stateView,
  waitingNotes,
  type Ticket,
} from "../src/workbench/tickets";
import { intervalLabel, mainNumber, notifyTargetText, ruleText } from "../src/workbench/monitors";
import { matchWebmail, normalizeWebmailHost, secretKindFor } from "../src/email/webmail";

const table = (slots: unknown[]) => ({ version: 1, slots });
const main = { slot: 1, alias: "ostrel", bot_id: "900000001", name: "Ostrel", label: "大总管" };

describe("supervisor table", () => {
  it.each([
    [undefined, "missing"],
    [[], "invalid"],
    [{}, "missing"],
    [{ version: 2, slots: [main] }, "invalid"],
    [table([]), "empty"],
    [table([{ ...main, alias: "planner" }]), "invalid"],
    [table([main, { slot: 1, alias: "x" }]), "invalid"],
    [table([main, { slot: 6, alias: "x" }]), "invalid"],
    [table([main, { slot: 2, alias: "  " }]), "invalid"],
    [table([main, ...[2, 3, 4, 5, 5].map((slot) => ({ slot, alias: `a${slot}` }))]), "invalid"],
  ])("%j is refused as %s", (raw, reason) => {
    expect(parseSupervisorTable(raw)).toMatchObject({ ok: false, reason, slots: [] });
  });

  it("falls back to the main supervisor alone, with this device's bot id and never a built-in one", () => {
    const rail = supervisorRailFromTable(table([{ ...main, alias: "planner" }]), {}, "900000777");
    expect(rail).toMatchObject({ source: "default", fallbackReason: "invalid", occupiedCount: 1 });
    expect(rail.slots[0]).toMatchObject({
      alias: "ostrel",
      botId: "900000777",
      stageKind: "portrait",
      label: "大总管",
    });
    expect(rail.slots.slice(1).every((s) => s.empty && s.barText === "＋")).toBe(true);
  });

  it("slots 1 and 3 leave position 2 empty unless the local check ran; another device's bot is hidden", () => {
    const raw = table([
      main,
      { slot: 3, alias: "planner", bot_id: "900000003", label: "" },
      { slot: 4, alias: "far", bot_id: "900000004" },
    ]);
    expect(supervisorRailFromTable(raw).slots.map((s) => s.alias)).toEqual(["ostrel", "", "planner", "far", ""]);
    const check = checkSupervisorsAgainstLocalBots({
      supervisors: parseSupervisorTable(raw).slots,
      localBots: ["900000001", "900000003"],
      ready: true,
    });
    expect(check.hidden.map((s) => s.alias)).toEqual(["far"]);
    const rail = supervisorRailFromOrderedRecords(check.display);
    expect(rail.slots.map((s) => s.alias)).toEqual(["ostrel", "planner", "", "", ""]);
    expect(rail.slots[1]).toMatchObject({ tableSlot: 3, label: "三总管", barText: "", stageKind: "placeholder" });
    expect(
      checkSupervisorsAgainstLocalBots({ supervisors: check.display, localBots: [], ready: true }).skipReason,
    ).toBe("empty-bots");
    expect(
      checkSupervisorsAgainstLocalBots({ supervisors: check.display, localBots: ["x"], ready: false }).skipReason,
    ).toBe("not-ready");
  });

  it.each([
    [{ alias: "OSTREL" }, null, "", "crown"],
    [{ botId: "100001033" }, null, "", "none"],
    [{ botId: "900000001" }, null, "900000001", "crown"],
    [{ botId: "900000003" }, table([main, { slot: 3, alias: "planner", bot_id: "900000003" }]), "", "shield"],
    [{ alias: "writer" }, table([main]), "", "none"],
    [{}, table([main]), "", "none"],
    [{ botId: " 900000001 " }, JSON.stringify(table([main])), "", "crown"],
  ])("badge of %j with %j (main %j) is %s", (bot, t, mainId, badge) => {
    expect(resolveBotBadge(bot, t, mainId)).toBe(badge);
  });

  it.each([
    [600, 248],
    [500, 238],
    [900, 352],
  ])("stage height for %i px is %i", (h, want) => expect(supervisorStageHeight(h)).toBe(want));

  it("remembers and restores the active supervisor by alias", () => {
    const slots = supervisorRailFromTable(table([main, { slot: 2, alias: "planner" }])).slots;
    const store = createSupervisorStringStore(null);
    expect(restoreSupervisorActive(slots, store)).toMatchObject({ index: 0, fallback: "missing" });
    expect(applySupervisorSelection(slots, 0, 1, store)).toBe(1);
    expect(restoreSupervisorActive(slots, store)).toMatchObject({ index: 1, alias: "planner", fallback: "" });
    store.set("gone");
    expect(restoreSupervisorActive(slots, store)).toMatchObject({ index: 0, fallback: "not-in-table" });
    expect(applySupervisorSelection(slots, 1, 9, store)).toBe(1);
  });

  it("roles and registration", async () => {
    expect(resolveRole("supervisor", 5)).toBe("worker");
    expect(resolveRole("supervisor", 4)).toBe("supervisor");
    expect(await registerSupervisor({ alias: "x", role: "worker" })).toMatchObject({
      ok: false,
      skip: "not-supervisor",
    });
    const calls: unknown[] = [];
    const ok = await registerSupervisor({
      alias: " planner ",
      role: "supervisor",
      name: " P ",
      botId: "",
      label: "产品",
      category: " ",
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return { table: table([main, { slot: 3, alias: "planner" }]), slot: 2 } as never;
      },
    });
    expect(calls).toEqual([["supervisor_register", { alias: "planner", name: "P", botId: null, label: "产品" }]]);
    expect(ok).toEqual({ ok: true, slot: 3, count: 2 });
    const failed = await registerSupervisor({
      alias: "p",
      role: "supervisor",
      invoke: async () => Promise.reject("总管已满"),
    });
    expect(failed).toMatchObject({ ok: false, skip: "backend-error", reason: "总管已满" });
  });

  it("worker labels: each bot once, the preferred bot's name wins, failures give nothing", async () => {
    const bots = {
      devices: [
        {
          bots: [
            { bot_id: "b1", name: "写手" },
            { bot_id: "b2", name: "写手二号" },
          ],
        },
        { bots: [{ bot_id: "b1", name: "写手" }] },
      ],
    };
    const bindings = {
      b1: { bound: true, agent_id: "harrowen/writer" },
      b2: { bound: true, agent_id: "ostrelai/writer" },
    };
    const asked: string[][] = [];
    const labels = await loadWorkerLabels({
      getBots: async () => bots,
      getBatchBotBindings: async (ids) => (asked.push(ids), bindings),
      getPreferred: async () => ({ writer: "b2" }),
    });
    expect(asked).toEqual([["b1", "b2"]]);
    expect(labels).toEqual({ writer: "写手二号" });
    expect(
      await loadWorkerLabels({
        getBots: async () => Promise.reject(new Error("x")),
        getBatchBotBindings: async () => ({}),
      }),
    ).toEqual({});
  });
});

const t = (patch: Partial<Ticket>): Ticket => ({ id: "t1", state: "queued", ...patch });

describe("tickets", () => {
  it.each([
    [t({ state: "ready", waived_at: 1767225600 }), "已作废", []],
    [t({ state: "ready" }), "已完成", []],
    [t({ state: "failed", last_error_code: "command_denied" }), "这张单做不了", []],
    [t({ state: "failed", last_error_code: "verify_failed" }), "验收没过", ["accept", "waive"]],
    [t({ state: "waiting" }), "等你核验", ["accept", "reject", "retry", "cancel"]],
    [t({ state: "queued", waiting_for_worker: true }), "等待可用工人", ["cancel"]],
    [t({ state: "running" }), "正在做", ["cancel"]],
    [t({ state: "cancelled" }), "已取消", []],
    [t({ state: "odd" }), "odd", ["cancel"]],
  ])("%j reads %s with %j", (ticket, label, actions) => {
    expect(stateView(ticket).label).toBe(label);
    expect(actionsFor(ticket)).toEqual(actions);
  });

  it("card lines", () => {
    expect(formatShortNo(42)).toBe("GD-00042");
    expect(formatShortNo(-1)).toBe("");
    expect(formatDuration(3_720_000)).toBe("1 小时 2 分");
    expect(formatDuration(90_000_000)).toBe("1 天 1 小时");
    expect(waitingNotes(t({ waiting_delay_secs: 90, depends_on_title: " 写大纲 " }))).toEqual([
      "2 分钟后派发",
      "等「写大纲」做完",
    ]);
    expect(waitingNotes(t({ waiting_delay_secs: 30 }))).toEqual(["30 秒后派发"]);
    expect(
      cardLines(t({ requester: "ostrel", assignee: "writer", attempt: 2, duration_ms: 5000 }), { writer: "写手" })
        .route,
    ).toBe("ostrel 派给 写手");
    expect(cardLines(t({ state: "failed" }), {}).route).toBe("未派发");
  });

  // Every kind of the table, with its detail.
  it.each([
    ["created", {}, "建单"],
    ["dispatched", { assignee: "writer" }, "派给 writer"],
    ["dispatched", {}, "派人去做"],
    ["progress", { message: "写第二段" }, "写第二段"],
    ["progress", { phase: "写", i: 2, n: 5 }, "写（第 2/5 步）"],
    ["progress", { i: 0, n: 5 }, "有进展"],
    ["waiting", {}, "工人停下来等人"],
    ["done", {}, "做完了，进入验收"],
    ["ready", {}, "验收通过"],
    ["failed", { error: "磁盘满" }, "磁盘满"],
    ["blocked", {}, "失败"],
    ["cancelled", { reason: "用户取消" }, "用户取消"],
    ["cancelled", {}, "取消"],
    ["cancel_abort_failed", { failures: ["a", "b"] }, "已取消，但打断工人那一轮没成功（2 个会话）"],
    ["cancel_abort_failed", {}, "已取消，但打断工人那一轮没成功"],
    ["retried", { from: "waiting" }, "重试（从 waiting）"],
    ["retried", {}, "重试（从 上次）"],
    ["command_denied", { pattern: "rm -rf" }, "执行前拦截：rm -rf"],
    ["command_denied", {}, "执行前拦截：命令"],
    ["approval_unparsed", {}, "命令解析不出，被执行前拦截拦下"],
    ["queued", { retry: true }, "重新排队"],
    ["queued", {}, "排队"],
    ["run_finished_after_terminated", {}, "工人跑完时这张单已取消（结果未采用）"],
    ["dep_widened", { depends_on: "t0" }, "依赖单未完成，已放宽提前派发（依赖 t0）"],
    ["dep_widened", {}, "依赖未完成，已放宽提前派发"],
    ["approval_required", {}, "需要人工批准（本版工单不代为批准）"],
    ["attached", { name: "a.png" }, "附了材料：a.png"],
    ["attached", {}, "附了材料：一个文件"],
    ["check", { detail: { code: "check_timeout" } }, "验收超时（时间到还没跑完）"],
    ["check", { code: "check_spawn_failed" }, "验收命令起不来（程序不存在或不可执行）"],
    ["check", { code: "verify_failed" }, "验收项没过"],
    ["check", { code: "odd" }, "验收项没过：odd"],
    ["check", {}, "验收项过了"],
    ["check_denied", { detail: { reason: "越界" } }, "验收项被拒：越界"],
    ["check_denied", {}, "验收项被拒：没给原因"],
    ["check_pending", {}, "验收项还没定论：没给原因"],
    ["verified", { checks: 2 }, "验收跑完（2 项）"],
    ["verified", {}, "验收跑完"],
    ["acceptance_tampered", {}, "验收条件在建单后被改过"],
    ["source_session_stamped", {}, "记下了这张单来自哪个会话"],
    ["relayed", {}, "已经转达给对方"],
    ["relay_failed", {}, "转达失败：链路没通"],
    ["relay_giveup", {}, "连续转达失败，已放弃"],
    ["relay_fallback", {}, "找不到原收件人，改发备用会话"],
    ["relay_requester_unknown", {}, "找不到要转达的人"],
    ["relay_waiting_session", {}, "等对方会话连上再转达"],
    ["wake_aborted", {}, "唤醒已中止"],
    ["wake_check_gaveup", {}, "唤醒检查放弃"],
    ["wake_resent", {}, "已重新转达"],
    ["reap_grace_expired", {}, "旧会话超时没退出，已放手还名额"],
    ["dm_reported", {}, "结果已直接发到主私聊"],
    ["session_woken", {}, "结果已汇报总管"],
    ["dm_failed", { reason: "401" }, "主私聊没发出去，改发会话：401"],
    ["dm_unlinked", {}, "还没有记录主私聊，先改发会话：App 启动时会补建"],
    ["accepted", { waived: [1] }, "人工确认完成（1 项未执行的验收被放行）"],
    ["accepted", {}, "人工确认完成"],
    ["rejected", { reason: "缺少截图" }, "人工判为未完成：缺少截图"],
    ["retry_suppressed", { reason: "同一条命令" }, "验收没过，按规则不重试：同一条命令"],
    ["retry_suppressed", {}, "验收没过，按规则不重试"],
    ["verification_waived", { actor: "planner", reason: "" }, "验收已作废（planner）：没给原因"],
    ["verification_waived", {}, "验收已作废（总管）：没给原因"],
    ["anything", {}, "一条事件"],
  ])("event %s %j reads %s", (kind, detail, text) => expect(eventText({ kind, detail })).toBe(text));

  it.each([
    ["a labelled worker", { worker1: "工人甲" }, "工人 工人甲", "派给 工人甲", "工人甲 派给 工人甲"],
    ["an unlabelled worker keeps its alias", {}, "工人 worker1", "派给 worker1", "worker1 派给 worker1"],
  ])("%s reads the same on the card and in the events", (_name, labels, actor, event, route) => {
    const dispatched = { kind: "dispatched", detail: { assignee: "worker1" } };
    expect(actorText("worker:worker1", labels)).toBe(actor);
    expect(eventText(dispatched, labels)).toBe(event);
    expect(cardLines({ id: "t", assignee: "worker1", requester: "worker1" } as Ticket, labels).route).toBe(route);
  });

  it("a check line takes its newest attempt, then its newest row", () => {
    const marks = checkMarks([
      { id: 1, idx: 0, attempt: 1, ok: false },
      { id: 5, idx: 0, attempt: 2, ok: true },
      { id: 3, idx: 0, attempt: 1, ok: false },
      { id: 2, idx: 1, attempt: 1, ok: true },
      { id: 4, idx: 1, attempt: 1, ok: null },
    ]);
    expect(marks.get(0)).toBe(true);
    expect(marks.get(1)).toBe(null);
    expect(marks.has(2)).toBe(false);
    expect(checkText({ kind: "file_exists", arg: "out/a.txt" })).toBe("文件存在：out/a.txt");
    expect(checkText({ kind: "exit_code", program: "test", args: ["-f", "a"] })).toBe("命令退出码 0：test -f a");
    expect(checkText({ kind: "exit_code", program: "x", args: "y", expect: 2 })).toBe(
      "命令退出码 2：x（参数形状不认识）",
    );
  });

  it("empty states name the level as the permission settings do", () => {
    expect(
      emptyState({ reason: "no_capable_worker", blocked: [{ agent: "writer", level: "supervised" }] }),
    ).toMatchObject({
      title: "有工人，但都接不了单",
      body: "「writer」现在的权限档是「需审批」，这个档位下不接工单。把它的权限提到「完全放行」才能领活。",
      secondary: "看「writer」的权限",
    });
    expect(emptyState({ reason: "no_capable_worker", blocked: [{ agent: "w", level: "full" }] })?.body).toContain(
      "「完全放行」，但「拦截高风险命令」还开着",
    );
    expect(emptyState({ reason: "no_worker" })?.secondary).toBeUndefined();
    expect(emptyState({ reason: null })).toBeNull();
  });

  it("merge, order and filter", () => {
    const a = t({ id: "a", created_at: "2026-01-01T00:00:01Z", requester: "planner" });
    const b = t({ id: "b", created_at: "2026-01-01T00:00:02Z", requester: "ostrel" });
    const c = t({ id: "c", created_at: "2026-01-01T00:00:02Z" });
    const merged = mergeTickets([a, b], [{ ...a, state: "ready" }, c]);
    expect(merged.map((x) => x.id)).toEqual(["c", "b", "a"]);
    expect(merged[2].state).toBe("ready");
    expect(filterTickets(merged, "supervisor", " planner ").map((x) => x.id)).toEqual(["a"]);
    expect(filterTickets(merged, "supervisor", "")).toEqual([]);
  });
});

describe("ticket feed", () => {
  // Changes at the given times (ms), each load taking `takes` ms; when the loads begin.
  it.each([
    ["one change loads at once", [0], 10, [0]],
    ["a change during a load is one more load when it is back", [0, 5, 8], 30, [0, 50]],
    ["a change soon after a load waits for the gap", [0, 20], 10, [0, 50]],
    ["changes apart each load at once", [0, 300], 10, [0, 300]],
    ["a steady stream loads once a gap", [0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110], 5, [0, 50, 100, 150]],
    ["a slow load is followed at once", [0, 10], 80, [0, 80]],
  ])("%s", async (_name, changes: number[], takes: number, loads: number[]) => {
    vi.useFakeTimers();
    try {
      const begun: number[] = [];
      let fire = () => {};
      const start = Date.now();
      const feed = createTicketFeed({
        load: () => {
          begun.push(Date.now() - start);
          return new Promise((done) => setTimeout(done, takes));
        },
        listen: async (cb) => {
          fire = cb;
          return () => {};
        },
      });
      await vi.advanceTimersByTimeAsync(0);
      let now = 0;
      for (const at of changes) {
        await vi.advanceTimersByTimeAsync(at - now);
        now = at;
        fire();
      }
      await vi.advanceTimersByTimeAsync(1000);
      expect(begun).toEqual(loads);
      feed.stop();
      fire();
      await vi.advanceTimersByTimeAsync(1000);
      expect(begun).toEqual(loads);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failed load does not stop the feed", async () => {
    vi.useFakeTimers();
    try {
      let fire = () => {};
      let calls = 0;
      createTicketFeed({
        load: () => {
          calls += 1;
          return Promise.reject(new Error("down"));
        },
        listen: async (cb) => {
          fire = cb;
          return () => {};
        },
      });
      await vi.advanceTimersByTimeAsync(0);
      fire();
      await vi.advanceTimersByTimeAsync(100);
      fire();
      await vi.advanceTimersByTimeAsync(100);
      expect(calls).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("monitor texts", () => {
  const http = { kind: "http", spec: { url: "http://127.0.0.1:1/", expect_status: [200, 204] } };
  it.each([
    [http, "HTTP 200/204"],
    [{ kind: "http", spec: {} }, "HTTP 200"],
    [{ kind: "shell", spec: { expect_exit: "2" } }, "期望 exit 0"],
    [{ kind: "metric", spec: { threshold: 90, unit: "%", op: "<=", warn_threshold: 80 } }, "90% <=（接近 80% 先注意）"],
  ])("rule of %j is %s", (m, text) => expect(ruleText(m)).toBe(text));
  it.each([
    [90, "2 分钟"],
    [7200, "2 小时"],
    [5400, "90 分钟"],
    [86400, "1 天"],
    [0, ""],
    [30, "30 秒"],
  ])("interval %i is %j", (s, text) => expect(intervalLabel(s)).toBe(text));
  it("main number and notify target", () => {
    expect(mainNumber({ monitor: { kind: "http" }, last_check: { state: "bad", metrics: { status: 500 } } })).toEqual({
      value: "500",
      unit: "HTTP",
    });
    expect(mainNumber({ monitor: { kind: "shell" }, last_check: { state: "unknown" } })).toEqual({
      value: "—",
      unit: "没跑成",
    });
    const ctx = { dmToAlias: { dm9: "planner" }, labels: { planner: "产品总管" } };
    expect(notifyTargetText({ notify: { mode: "dm", dm_id: "dm9" } }, ctx)).toEqual({ text: "产品总管", muted: false });
    expect(notifyTargetText({ notify: { mode: "dm", dm_id: "dmX" } }, ctx)).toEqual({ text: "dmX", muted: true });
    expect(notifyTargetText({ notify: { mode: "both" } }, ctx)).toEqual({ text: "主私聊", muted: true });
    expect(notifyTargetText({ notify: { mode: "dm", dm_id: "toString" } }, ctx)).toEqual({
      text: "toString",
      muted: true,
    });
    expect(notifyTargetText({}, ctx)).toEqual({ text: "", muted: false });
  });
});

describe("webmail hosts", () => {
  it.each([
    ["MAIL.QQ.com:993", "mail.qq.com", "authcode"],
    ["imap.qq.com", "imap.qq.com", null],
    ["https://user@mail.google.com/mail/u/0?x#y", "mail.google.com", "password"],
    ["//outlook.office365.com.", "outlook.office365.com", "password"],
    ["example.org", "example.org", null],
    ["", "", null],
    ["evilmail.qq.com.attacker.net", "evilmail.qq.com.attacker.net", null],
  ])("%j → %j (%j)", (value, host, kind) => {
    expect(normalizeWebmailHost(value)).toBe(host);
    expect(secretKindFor(value)).toBe(kind);
  });
  it("the longest suffix wins and an exact host first", () => {
    expect(matchWebmail("a.b.mail.163.com")?.label).toBe("网易邮箱（163）");
    expect(matchWebmail("outlook.office.com")?.label).toBe("Outlook 网页版（新版）");
    expect(matchWebmail(42)).toBeNull();
  });
});
