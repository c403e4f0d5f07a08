// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type Handler } from "../src/shell/fake-shell";
import { useStore } from "../src/store/store";
import { TicketsPanel } from "../src/workbench/TicketsPanel";
import { NotificationPanel } from "../src/workbench/NotificationBell";
import { ApprovalDialog } from "../src/workbench/ApprovalDialog";
import { CredentialPromptHost, ask, resetCredentialsForTests } from "../src/workbench/CredentialPrompt";
import { Workbench } from "../src/workbench/Workbench";
import { ConnectionStatus } from "../src/workbench/ConnectionStatus";
import { resetLinkForTests } from "../src/workbench/gatewayLink";
import { renderHook } from "@testing-library/react";
import { useSupervisorRail } from "../src/bots/supervisors";

let shell: ReturnType<typeof installFakeShell> | null = null;
const quiet: Record<string, Handler> = {
  "plugin:event|listen": () => 1,
  "plugin:event|unlisten": () => null,
  monitor_list: () => ({ monitors: [], counts: {}, unread: 0 }),
  canvas_api: () => ({ status: 200, body: '{"canvases":[]}' }),
  get_gateway_diag: () => ({ runtime: { pid: 7 }, lastError: "无" }),
  bq_connect: () => ({ serverSessionId: "s1", state: "connected" }),
  bq_history: () => ({ messages: [] }),
  bq_ping: () => null,
  ticket_list: () => ({ tickets: [], total: 0, dispatch: {} }),
};
const install = (handlers: Record<string, Handler>) => (shell = installFakeShell({ ...quiet, ...handlers }));

beforeEach(() => {
  useStore.setState({
    serverUser: null,
    dmChannels: [],
    currentChannelId: null,
    notifications: [],
    approvalPrompt: { open: false },
    memberSidebarOpen: true,
  });
});
afterEach(() => {
  cleanup();
  resetLinkForTests();
  shell?.remove();
  shell = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const ticket = (patch: Record<string, unknown>) => ({
  id: "t1",
  short_no: 1,
  title: "写文件",
  state: "running",
  created_at: "2026-01-01T00:00:00Z",
  ...patch,
});

describe("tickets panel", () => {
  it("a force-stop's warning shows as 已取消，但…; a denied ticket offers no button", async () => {
    let rows = [
      ticket({}),
      ticket({
        id: "t2",
        short_no: 2,
        title: "删库",
        state: "failed",
        last_error_code: "command_denied",
        last_error: "rm -rf / 被拦下",
        created_at: "2025-12-31T00:00:00Z",
      }),
    ];
    install({
      ticket_list: () => ({ tickets: rows, total: rows.length, dispatch: {} }),
      ticket_force_cancel: () => {
        rows = [{ ...rows[0], state: "cancelled" }, rows[1]];
        return { warning: "打断工人那一轮没成功" };
      },
    });
    render(<TicketsPanel activeSupervisorAlias="ostrel" />);
    const cards = await screen.findAllByTestId("ticket-card");
    expect(cards).toHaveLength(2);
    expect(cards[1].querySelectorAll("button:not([aria-expanded])")).toHaveLength(0);
    expect(cards[1].textContent).toContain("rm -rf / 被拦下");
    fireEvent.click(screen.getByRole("button", { name: "强制中止" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "强制中止" }));
    expect(await screen.findByText("已取消，但打断工人那一轮没成功")).toBeTruthy();
    await waitFor(() => expect(screen.getAllByTestId("ticket-card")[0].dataset.state).toBe("cancelled"));
  });

  it("a refused action shows 没成功： with the native text and reloads", async () => {
    let loads = 0;
    install({
      ticket_list: () => (loads++, { tickets: [ticket({ state: "waiting" })], total: 1, dispatch: {} }),
      ticket_accept: () => Promise.reject("工单 t1 不在可确认的状态"),
    });
    render(<TicketsPanel activeSupervisorAlias="" />);
    fireEvent.click(await screen.findByRole("button", { name: "确认完成" }));
    expect(await screen.findByText("没成功：工单 t1 不在可确认的状态")).toBeTruthy();
    await waitFor(() => expect(loads).toBeGreaterThanOrEqual(2));
  });

  it("a new ticket while scrolled down waits behind the banner; a click puts it on top", async () => {
    let rows = [ticket({ id: "a", state: "ready", created_at: "2026-01-01T00:00:01Z" })];
    install({
      ticket_list: () => ({ tickets: rows, total: rows.length, dispatch: {} }),
      "plugin:event|listen": (args: any) => (args.event === "ticket:changed" ? 42 : 1),
    });
    render(<TicketsPanel activeSupervisorAlias="" />);
    await screen.findAllByTestId("ticket-card");
    const list = document.querySelector(".tickets-list") as HTMLDivElement;
    list.scrollTop = 200;
    rows = [ticket({ id: "b", title: "新单", state: "queued", created_at: "2026-01-01T00:00:09Z" }), ...rows];
    const cb = [...shell!.callbacks.keys()].pop()!;
    act(() => shell!.fire(cb, "ticket:changed", { id: "b", state: "queued" }));
    expect(await screen.findByText("有 1 条新工单 ↑")).toBeTruthy();
    expect(screen.getAllByTestId("ticket-card")).toHaveLength(1);
    fireEvent.click(screen.getByText("有 1 条新工单 ↑"));
    await waitFor(() => expect(screen.getAllByTestId("ticket-card")[0].dataset.ticketId).toBe("b"));
  });
});

import { within } from "@testing-library/react";

describe("notifications", () => {
  it("清空 signed out clears locally and sends nothing", async () => {
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    useStore.setState({ notifications: [{ id: "n1", type: "system", isRead: false, data: { message: "<b>hi</b>" } }] });
    render(<NotificationPanel onClose={() => undefined} />);
    expect(screen.getByText("<b>hi</b>")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "清空" }));
    expect(await screen.findByText("暂无通知")).toBeTruthy();
    expect(useStore.getState().notifications).toEqual([]);
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});

describe("prompts", () => {
  it("three queued approvals say 还有 2 条在排队; a timeout of 5 s expires once", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const swept: unknown[] = [];
    install({
      approval_sweep: (a: any) => (swept.push(a), null),
      approval_view: () => ({ visible: null, queueLen: 0, pending: 0 }),
    });
    useStore.setState({
      approvalPrompt: {
        open: true,
        agent: "ostrel",
        sessionId: "s1",
        requestId: "r1",
        tool: "shell",
        summary: "ls -la",
        timeoutSecs: 5,
        receivedAtMs: Date.now(),
        queueLen: 2,
        pending: 3,
      },
    });
    render(<ApprovalDialog />);
    expect(screen.getByText("还有 2 条在排队，答复后按到达顺序继续。")).toBeTruthy();
    expect(screen.getByText("工具：shell")).toBeTruthy();
    expect(screen.getByTestId("approval-countdown").textContent).toBe("剩余 5 秒后自动拒绝");
    await act(async () => void (await vi.advanceTimersByTimeAsync(6000)));
    await waitFor(() => expect(screen.queryByText("需要你的批准")).toBeNull());
    expect(swept).toEqual([{ sessionId: "s1" }]);
  });

  it("a failed credential_answer keeps the form usable, and the secret is never in the store", async () => {
    resetCredentialsForTests();
    let fail = true;
    const answers: any[] = [];
    install({ credential_answer: (a: any) => (answers.push(a), fail ? Promise.reject("钥匙串不可用") : null) });
    render(<CredentialPromptHost />);
    act(() => ask({ id: "c1", host: "example.org", kind: "site", reason: "登录后台", tool: "browser" }));
    const submit = await screen.findByRole("button", { name: "允许并填入" });
    expect((submit as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText("输入你在该站点的账号"), { target: { value: "alice" } });
    fireEvent.change(screen.getByPlaceholderText("输入你在该站点的密码"), { target: { value: "s3cret" } });
    fireEvent.click(screen.getByLabelText("记住（存进系统钥匙串）"));
    fireEvent.click(submit);
    expect(await screen.findByText("钥匙串不可用")).toBeTruthy();
    expect((screen.getByRole("button", { name: "允许并填入" }) as HTMLButtonElement).disabled).toBe(false);
    expect(JSON.stringify(useStore.getState())).not.toContain("s3cret");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "允许并填入" }));
    await waitFor(() => expect(screen.queryByText("这个任务需要你的凭据")).toBeNull());
    expect(answers[1]).toEqual({
      payload: { id: "c1", status: "ok", username: "alice", secret: "s3cret", remember: true },
    });
  });
});

describe("workbench", () => {
  it("two quick slot choices open only the later one's conversation", async () => {
    const table = {
      version: 1,
      slots: [
        { slot: 1, alias: "ostrel", bot_id: "900000001", label: "大总管" },
        { slot: 2, alias: "planner", bot_id: "900000002", label: "planner" },
        { slot: 3, alias: "coder", bot_id: "900000003", label: "coder" },
      ],
    };
    const identity = {
      ostrel: { bot_id: "900000001" },
      planner: { bot_id: "900000002" },
      coder: { bot_id: "900000003" },
    };
    const slow: (() => void)[] = [];
    let reads = 0;
    install({
      read_pindle_config: (a: any) => {
        if (a.key === "supervisors") return table;
        reads++;
        // the first choice's identity read answers last
        if (reads === 2) return new Promise((resolve) => slow.push(() => resolve(identity)));
        return identity;
      },
    });
    useStore.setState({
      serverUser: { id: "u1" },
      dmChannels: [
        { id: "dm-ostrel", friendId: "900000001", friendName: "大总管", member_count: 2, unreadCount: 0 },
        { id: "dm-planner", friendId: "900000002", friendName: "planner", member_count: 2, unreadCount: 0 },
        { id: "dm-coder", friendId: "900000003", friendName: "coder", member_count: 2, unreadCount: 0 },
      ],
      currentChannelId: "dm-ostrel",
      workbenchOpen: true,
    });
    render(<Workbench />);
    await screen.findByText("coder");
    await waitFor(() => expect(reads).toBeGreaterThanOrEqual(1));
    fireEvent.click(screen.getByTestId("sv-tab-1"));
    fireEvent.click(screen.getByTestId("sv-tab-2"));
    await waitFor(() => expect(useStore.getState().currentChannelId).toBe("dm-coder"));
    slow.forEach((f) => f());
    await new Promise((r) => setTimeout(r, 20));
    expect(useStore.getState().currentChannelId).toBe("dm-coder");
    expect(screen.getByTestId("sv-tab-2").getAttribute("aria-selected")).toBe("true");
  });
});

describe("label renames", () => {
  it("a failed rename reads the table again: a second rename in flight keeps its text", async () => {
    let table = {
      version: 1,
      slots: [
        { slot: 1, alias: "ostrel", label: "大总管" },
        { slot: 2, alias: "planner", label: "旧" },
        { slot: 3, alias: "coder", label: "旧三" },
      ],
    };
    const pending: (() => void)[] = [];
    install({
      read_pindle_config: (a: any) => (a.key === "supervisors" ? table : null),
      supervisor_set_label: ({ slot, label }: any) =>
        new Promise((resolve, reject) =>
          pending.push(() => {
            if (slot === 2) return reject("写不进去");
            table = { ...table, slots: table.slots.map((x) => (x.slot === slot ? { ...x, label } : x)) };
            resolve({ table });
          }),
        ),
    });
    const { result } = renderHook(() => useSupervisorRail());
    await waitFor(() => expect(result.current.slots[2].barText).toBe("旧三"));
    let first!: Promise<{ ok: boolean; error?: string }>;
    let second!: Promise<{ ok: boolean }>;
    act(() => {
      first = result.current.renameLabel(2, "新");
    });
    act(() => {
      second = result.current.renameLabel(3, "新三");
    });
    expect(result.current.slots.map((x) => x.barText).slice(0, 3)).toEqual(["大总管", "新", "新三"]);
    await act(async () => {
      pending[1]();
      await second;
      pending[0]();
      expect(await first).toEqual({ ok: false, error: "标签没改成（2 号位）：写不进去。已保留原来的标签。" });
    });
    expect(result.current.slots.map((x) => x.barText).slice(0, 3)).toEqual(["大总管", "旧", "新三"]);
  });
});

import { MonitorModal } from "../src/workbench/MonitorModal";
import { useMonitorDialog } from "../src/workbench/monitors";

describe("monitor detail", () => {
  it("a monitor that is gone shows the native text and is not asked again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let asked = 0;
    install({ monitor_get: () => (asked++, Promise.reject("监控不存在或已删除：m9")) });
    act(() => useMonitorDialog.setState({ open: true, detailId: "m9", notifOpen: false }));
    render(<MonitorModal />);
    expect(await screen.findByText("监控不存在或已删除：m9")).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(46_000)));
    expect(asked).toBe(1);
    act(() => useMonitorDialog.getState().closeModal());
  });
});

describe("connection status", () => {
  it.each([
    ["a gateway complaint shows beside the AI light", "brindlex exited with status 1", "brindlex exited with status 1"],
    ["the diagnosis's 无 shows nothing", "无", null],
    ["an empty error shows nothing", "", null],
  ])("%s", async (_name, lastError, shown) => {
    install({ get_gateway_diag: () => ({ runtime: { pid: 7 }, lastError }) });
    render(<ConnectionStatus runtimeEnabled />);
    // The pid and the error come from the same answer: once the pid shows, the error has been read.
    await waitFor(() => expect(screen.getByTitle("运行时进程 pid 7")).toBeTruthy());
    expect(screen.queryByTestId("conn-error")?.textContent ?? null).toBe(shown);
  });
});
