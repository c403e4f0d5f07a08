// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeShell } from "../src/shell/fake-shell";
import { api } from "../src/api/client";
import { useStore } from "../src/store/store";
import { SwitchModelModal } from "../src/providers/SwitchModelModal";
import { BotRiskProfileDialog } from "../src/settings/risk/BotRiskProfileDialog";
import { AccountSection } from "../src/settings/account/AccountSection";
import { CreateBotManuallyModal } from "../src/settings/bots/CreateBotManuallyModal";
import { FriendsSection } from "../src/settings/friends/FriendsSection";
import { contactStaff } from "../src/settings/support/SupportSection";
import { ToastContainer } from "../src/widgets/toast";

let shell: ReturnType<typeof installFakeShell> | null = null;
beforeEach(() => {
  useStore.setState({
    serverUser: { id: "200001", username: "alice" },
    serverToken: "tok",
    dmChannels: [],
    deviceInfo: { machineHash: "m1", os: "Linux", deviceName: "PC" },
  });
});
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

// The events the page listens to, by name, so a test can fire one.
function listenersOf(s: ReturnType<typeof installFakeShell>) {
  return (event: string) =>
    s.calls
      .filter((c) => c.cmd === "plugin:event|listen" && c.args.event === event)
      .map((c) => c.args.handler as number);
}

describe("model switch", () => {
  it.each([
    [
      "read-back differs",
      () => [{ alias: "helper", providerRef: "old.x" }],
      "写入后回读不一致：目标是「deepseek.x」，读回来是「old.x」。没有生效，不要当成功",
    ],
    ["agent gone after the write", () => [], "写入后回读不一致：本地找不到智能体「helper」"],
  ])("%s is an error, not a success", async (_, after, message) => {
    let written = false;
    shell = installFakeShell({
      providers_list: () => [{ reference: "deepseek.x", alias: "x", model: "deepseek-chat" }],
      agents_list: () => (written ? after() : [{ alias: "helper", providerRef: "old.x" }]),
      agents_set_model: () => {
        written = true;
        return null;
      },
    });
    const onSaved = vi.fn();
    render(<SwitchModelModal alias="helper" onClose={() => {}} onSaved={onSaved} />);
    await screen.findByText("old.x");
    fireEvent.click(screen.getByText("确定"));
    expect(await screen.findByText(message)).toBeTruthy();
    expect(onSaved).not.toHaveBeenCalled();
    expect(screen.queryByText("已保存，需重启 AI 运行时生效")).toBeNull();
  });
  it("a proven switch offers the restart, which toasts its outcome", async () => {
    let ref = "old.x";
    shell = installFakeShell({
      providers_list: () => [{ reference: "deepseek.x", alias: "x", model: "deepseek-chat" }],
      agents_list: () => [{ alias: "helper", providerRef: ref }],
      agents_set_model: ({ providerRef }) => ((ref = providerRef), null),
      restart_runtime: () => null,
    });
    render(
      <>
        <SwitchModelModal alias="helper" onClose={() => {}} />
        <ToastContainer />
      </>,
    );
    await screen.findByText("old.x");
    fireEvent.click(screen.getByText("确定"));
    await screen.findByText("已保存，需重启 AI 运行时生效");
    fireEvent.click(screen.getByText(/立即重启/));
    expect(await screen.findByText("已重启 AI 运行时")).toBeTruthy();
    expect(shell.calls.filter((c) => c.cmd === "restart_runtime")).toHaveLength(1);
  });
});

describe("AI permission", () => {
  const identity = { helper: { bot_id: "300000002" } };
  it("a missing profile selects no level; a failed save restores the selection", async () => {
    shell = installFakeShell({
      read_pindle_config: () => identity,
      agents_list: () => [{ alias: "helper" }],
      risk_profile_get: () => ({
        profile: { level: "", missing: true, allowedTools: [], deniedAll: false, excludedTools: [] },
        live: { pending: false },
      }),
      risk_profile_save: () => Promise.reject({ kind: "risk-io", message: "写不进去" }),
    });
    act(() => useStore.getState().openBotRiskDialog({ botId: "300000002", name: "Helper" }));
    render(<BotRiskProfileDialog />);
    await screen.findByText("该机器人还没有设置权限档（未设置）。选一档保存后才会生效。");
    const radios = () => screen.getAllByRole("radio") as HTMLInputElement[];
    expect(radios().some((r) => r.checked)).toBe(false);
    fireEvent.click(radios()[1]);
    expect(await screen.findByText("写不进去")).toBeTruthy();
    expect(radios().some((r) => r.checked)).toBe(false);
    expect(shell.calls.find((c) => c.cmd === "risk_profile_save")?.args).toEqual({
      alias: "helper",
      patch: { level: "supervised", allowedTools: [], deniedAll: false, excludedTools: [] },
    });
  });
  it("shows no levels to pick before it has read the profile", async () => {
    let answer: (v: unknown) => void = () => undefined;
    shell = installFakeShell({
      read_pindle_config: () => identity,
      agents_list: () => [{ alias: "helper" }],
      risk_profile_get: () => new Promise((r) => (answer = r)),
    });
    // Levels rendered and then dropped for the loading text show up as removed nodes.
    const early: Element[] = [];
    const note = (records: MutationRecord[]) =>
      records.forEach((r) =>
        r.removedNodes.forEach((n) => n instanceof Element && early.push(...n.querySelectorAll("input[type=radio]"))),
      );
    const added = new MutationObserver(note);
    added.observe(document.body, { childList: true, subtree: true });
    act(() => useStore.getState().openBotRiskDialog({ botId: "300000002", name: "Helper" }));
    render(<BotRiskProfileDialog />);
    await screen.findByText("正在读取这个机器人的权限…");
    note(added.takeRecords());
    added.disconnect();
    expect(early).toEqual([]);
    await act(async () => answer({ profile: { level: "supervised" }, live: { pending: false } }));
    expect(((await screen.findAllByRole("radio"))[1] as HTMLInputElement).checked).toBe(true);
  });
  it("a slow read for the bot shown before never lands on the next one", async () => {
    const answers: Record<string, (v: unknown) => void> = {};
    shell = installFakeShell({
      read_pindle_config: () => ({ helper: { bot_id: "300000002" }, writer: { bot_id: "300000003" } }),
      agents_list: () => [{ alias: "helper" }, { alias: "writer" }],
      risk_profile_get: ({ alias }) => new Promise((r) => (answers[alias] = r)),
      risk_profile_save: ({ alias, patch }) => ({ profile: { level: patch.level, alias } }),
    });
    act(() => useStore.getState().openBotRiskDialog({ botId: "300000002", name: "Helper" }));
    render(<BotRiskProfileDialog />);
    await waitFor(() => expect(answers.helper).toBeTruthy());
    act(() => useStore.getState().openBotRiskDialog({ botId: "300000003", name: "Writer" }));
    await waitFor(() => expect(answers.writer).toBeTruthy());
    await act(async () => answers.writer({ profile: { level: "full" }, live: { pending: false } }));
    await act(async () => answers.helper({ profile: { level: "supervised" }, live: { pending: false } }));
    expect(screen.getByText("只影响这个机器人，其他机器人各自有权限。（writer）")).toBeTruthy();
    const radios = screen.getAllByRole("radio") as HTMLInputElement[];
    expect(radios.findIndex((r) => r.checked)).toBe(2);
    fireEvent.click(radios[1]);
    await waitFor(() => expect(shell!.calls.find((c) => c.cmd === "risk_profile_save")?.args.alias).toBe("writer"));
  });
  it("apply: the daemon restarts itself, the dialog only toasts and reloads", async () => {
    let live = "full";
    shell = installFakeShell({
      read_pindle_config: () => identity,
      agents_list: () => [{ alias: "helper" }],
      risk_profile_get: () => ({
        profile: { level: "supervised" },
        live: { pending: live !== "supervised", liveLevel: live },
      }),
      risk_profile_save: ({ patch }) => ({ profile: { level: patch.level } }),
      risk_profile_apply: () => ((live = "supervised"), { applied: true }),
    });
    act(() => useStore.getState().openBotRiskDialog({ botId: "300000002", name: "Helper" }));
    render(
      <>
        <BotRiskProfileDialog />
        <ToastContainer />
      </>,
    );
    fireEvent.click(await screen.findByText("立即重启并生效"));
    expect(await screen.findByText("已保存并重启，已生效")).toBeTruthy();
    expect(shell.calls.some((c) => c.cmd === "restart_runtime")).toBe(false);
    await waitFor(() => expect(screen.queryByTestId("risk-pending")).toBeNull());
  });
});

describe("account inputs", () => {
  beforeEach(() => {
    shell = installFakeShell({ read_pindle_config: () => ({ username: "alice" }), signin_secret_set: () => null });
    vi.spyOn(api, "getAccountInfo").mockResolvedValue({ phone: "" });
    vi.spyOn(api, "getLoginSessions").mockResolvedValue({ sessions: [] });
    vi.spyOn(api, "getSecurityLogs").mockResolvedValue({ logs: [] });
    vi.spyOn(api, "getSecurityStatus").mockResolvedValue({ twofa_bound: false });
    vi.spyOn(api, "registerDeviceSession").mockResolvedValue({});
  });
  it("ten digits keep the code button off, eleven enable it, and the countdown runs", async () => {
    const send = vi.spyOn(api, "sendVerificationCode").mockResolvedValue({});
    render(<AccountSection />);
    await screen.findByTestId("security-reminder");
    fireEvent.click(screen.getAllByText("绑定")[0]);
    const phone = screen.getByPlaceholderText("请输入手机号");
    fireEvent.change(phone, { target: { value: "1380013800" } });
    expect((screen.getByText("获取验证码") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(phone, { target: { value: "13800138000" } });
    fireEvent.click(screen.getByText("获取验证码"));
    expect(await screen.findByText("60s")).toBeTruthy();
    expect(send).toHaveBeenCalledWith("13800138000", "phone");
    fireEvent.change(screen.getByPlaceholderText("6位验证码"), { target: { value: "12ab34567" } });
    expect((screen.getByPlaceholderText("6位验证码") as HTMLInputElement).value).toBe("123456");
  });
  it("a consecutive new password is refused before any request; a valid one updates the remembered sign-in", async () => {
    vi.spyOn(api, "getUserContact").mockResolvedValue({ has_phone: false, has_email: false });
    const change = vi.spyOn(api, "changePassword").mockResolvedValue({});
    render(<AccountSection />);
    fireEvent.click(await screen.findByText("修改密码"));
    fireEvent.click(await screen.findByText("原密码修改"));
    const [oldPw, newPw, confirmPw] = Array.from(
      document.querySelectorAll("input[type=password]"),
    ) as HTMLInputElement[];
    fireEvent.change(oldPw, { target: { value: "alice-pass" } });
    fireEvent.change(newPw, { target: { value: "123456" } });
    fireEvent.change(confirmPw, { target: { value: "123456" } });
    fireEvent.click(screen.getByText("确认修改"));
    expect(await screen.findByText("密码不能为连续的数字")).toBeTruthy();
    expect(change).not.toHaveBeenCalled();
    fireEvent.change(newPw, { target: { value: "n3w-pass" } });
    fireEvent.change(confirmPw, { target: { value: "n3w-pass" } });
    fireEvent.click(screen.getByText("确认修改"));
    expect(await screen.findByText("修改成功")).toBeTruthy();
    expect(change).toHaveBeenCalledWith("200001", { old_password: "alice-pass", new_password: "n3w-pass" });
    expect(shell!.calls.find((c) => c.cmd === "signin_secret_set")?.args).toEqual({
      account: "alice",
      password: "n3w-pass",
    });
  });
});

describe("hand-made creation", () => {
  function setup(extra: Record<string, (a: any) => unknown> = {}) {
    shell = installFakeShell({
      read_pindle_config: () => null,
      "plugin:event|listen": () => 1,
      "plugin:event|unlisten": () => null,
      ...extra,
    });
    vi.spyOn(api, "getSupervisorCategories").mockResolvedValue({ categories: [] });
    vi.spyOn(api, "createBot").mockResolvedValue({ bot_id: "900000001" });
    return shell;
  }
  const fill = (alias = "bob") => {
    fireEvent.change(screen.getByPlaceholderText("请输入机器人名称"), { target: { value: "Bob" } });
    fireEvent.change(screen.getByPlaceholderText("如：xiaozhushou"), { target: { value: alias } });
  };
  it("a bad alias shows the rule and creates nothing", async () => {
    setup();
    render(
      <CreateBotManuallyModal
        isOpen
        onClose={() => {}}
        onSuccess={async () => []}
        userId="200001"
        machineHash="m1"
        deviceName="PC"
      />,
    );
    fill("Bad-Name");
    fireEvent.click(screen.getByText("创建并绑定"));
    expect(await screen.findByText("别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符")).toBeTruthy();
    expect(api.createBot).not.toHaveBeenCalled();
  });
  it("a start-phase failure event shows its advice; the 60 s notice offers to keep waiting or close", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let release: (v: unknown) => void = () => {};
    const s = setup({ agents_create_with_refresh: () => new Promise((r) => (release = r)) });
    const onClose = vi.fn();
    render(
      <CreateBotManuallyModal
        isOpen
        onClose={onClose}
        onSuccess={async () => []}
        userId="200001"
        machineHash="m1"
        deviceName="PC"
      />,
    );
    fill();
    fireEvent.click(screen.getByText("创建并绑定"));
    await screen.findByTestId("create-progress");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_500);
    });
    expect(screen.getByText(/已等待 60 秒/)).toBeTruthy();
    fireEvent.click(screen.getByText("仍然等待"));
    expect(screen.queryByText(/已等待 60 秒/)).toBeNull();
    const failed = listenersOf(s)("agent:create-failed");
    act(() => failed.forEach((h) => s.fire(h, "agent:create-failed", { alias: "someone-else", phase: "stop" })));
    expect(screen.queryByText(/请重启应用后重试/)).toBeNull();
    act(() => failed.forEach((h) => s.fire(h, "agent:create-failed", { alias: "bob", phase: "start" })));
    expect(await screen.findByText("创建失败。请在【设置 → 运行时】重试启动运行时。")).toBeTruthy();
    expect(screen.queryByTestId("create-progress")).toBeNull();
    release({});
  });
  it("关闭窗口 closes the dialog while the run goes on", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    setup({ agents_create_with_refresh: () => new Promise(() => {}) });
    const onClose = vi.fn();
    render(
      <CreateBotManuallyModal
        isOpen
        onClose={onClose}
        onSuccess={async () => []}
        userId="200001"
        machineHash="m1"
        deviceName="PC"
      />,
    );
    fill("carol");
    fireEvent.click(screen.getByText("创建并绑定"));
    await screen.findByTestId("create-progress");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_500);
    });
    fireEvent.click(screen.getByText("关闭窗口"));
    expect(onClose).toHaveBeenCalledOnce();
  });
});

describe("friends and support", () => {
  it("the duplicate shows once; blocking moves the friend to the block list", async () => {
    vi.spyOn(api, "getFriends").mockResolvedValue([
      { user: { id: "295002", username: "dave" }, friendship_id: "f1" },
      { user: { id: "295002", username: "dave" }, friendship_id: "f2" },
      {},
    ] as any);
    vi.spyOn(api, "getBlockedUsers").mockResolvedValue([]);
    const block = vi.spyOn(api, "blockUser").mockResolvedValue({});
    render(<FriendsSection />);
    await waitFor(() => expect(screen.getAllByTestId("friend-card")).toHaveLength(1));
    fireEvent.contextMenu(screen.getByTestId("friend-card"));
    fireEvent.click(screen.getByText("拉黑"));
    await waitFor(() => expect(screen.getByText(/黑名单 · 1/)).toBeTruthy());
    expect(block).toHaveBeenCalledWith("200001", "295002");
  });
  it("contacting the same staff twice makes one channel and puts it in front", async () => {
    const create = vi.spyOn(api, "createDM").mockResolvedValue({ id: "dm-staff" } as any);
    useStore.setState({
      dmChannels: [{ id: "other", friendId: "x", friendName: "X", unreadCount: 0, member_count: 2 }],
    });
    const staff = { id: "000031", username: "物流助手", memberType: "bot", onlineStatus: "online" };
    await contactStaff(staff);
    useStore.setState({ dmChannels: [...useStore.getState().dmChannels.reverse()] });
    await contactStaff(staff);
    expect(create).toHaveBeenCalledOnce();
    expect(useStore.getState().dmChannels.map((c) => c.id)).toEqual(["dm-staff", "other"]);
    expect(useStore.getState().currentChannelId).toBe("dm-staff");
    expect(useStore.getState().dmMode).toBe(true);
  });
});
