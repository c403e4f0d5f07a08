// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { api } from "../src/api/client";
import { useStore } from "../src/store/store";
import { getMemberNameColor } from "../src/chat/MemberMenu";
import { AudioBackendBanner } from "../src/chat/AudioBackendBanner";
import { markAudioBackendBroken, markAudioBackendOk, resetSoundsForTests } from "../src/chat/sounds";
import { MemberList } from "../src/members/MemberList";
import { memberFeedback, withIdentityGroup, MEMBER_FEEDBACK_MS } from "../src/members/memberRules";
import type { Member } from "../src/chat/channelMembers";
import { ChannelAddMembersModal } from "../src/members/ChannelAddMembersModal";
import { checkedIds } from "../src/chat/pickerRules";
import { ConfirmDialog, showConfirm } from "../src/widgets/confirm";
import { ToastContainer } from "../src/widgets/toast";
import { SwapButton, continuesEarlierClicks } from "../src/widgets/SwapButton";
import { useState } from "react";

beforeEach(() => {
  useStore.setState({
    serverUser: { id: "200001", username: "alice" } as any,
    serverToken: "tok",
    deviceInfo: { machineHash: "m1", os: "Linux", deviceName: "PC" } as any,
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("member menu feedback", () => {
  it.each([
    [{ type: "noPermission" }, "您的权限不足！", "error", false],
    [{ type: "copied" }, "成员ID已复制", "success", false],
    [{ type: "copyFailed" }, "复制失败", "error", false],
    [{ type: "removedChannel", memberId: "1" }, "已移出频道", "success", true],
    [{ type: "removedCommunity", memberId: "1" }, "已移出社团", "success", true],
    [
      {
        type: "identityGroupChanged",
        memberId: "1",
        identityGroupId: "g",
        identityGroupName: "n",
        identityGroupColor: "",
      },
      "身份组已更改",
      "success",
      true,
    ],
    [{ type: "permissionChanged", memberId: "1" }, "权限已更改", "success", true],
    [{ type: "profile", memberId: "1" }, "成员资料功能开发中", "info", false],
    [{ type: "error", message: "移出频道失败" }, "移出频道失败", "error", false],
    [{ type: "error", message: "" }, "操作失败", "error", false],
    [{ type: "info", message: "禁言功能开发中" }, "禁言功能开发中", "info", false],
  ] as const)("%j → %s", (f, text, kind, reload) => {
    expect(memberFeedback(f as any)).toEqual({ text, kind, reload });
  });

  it("a changed group with a colour shows at once; without one the reload brings it", () => {
    const list: Member[] = [
      { id: "1", name: "a", memberType: "user", status: "online" },
      { id: "2", name: "b", memberType: "user", status: "online" },
    ];
    const changed = withIdentityGroup(list, {
      type: "identityGroupChanged",
      memberId: "2",
      identityGroupId: "g7",
      identityGroupName: "设计",
      identityGroupColor: "#ff0000",
    });
    expect(changed[1]).toMatchObject({
      identityGroupId: "g7",
      identityGroupName: "设计",
      identityGroupColor: "#ff0000",
    });
    expect(changed[0]).toBe(list[0]);
    expect(
      withIdentityGroup(list, {
        type: "identityGroupChanged",
        memberId: "2",
        identityGroupId: "g7",
        identityGroupName: "设计",
        identityGroupColor: "",
      }),
    ).toBe(list);
  });

  it("the feedback line stays 2500 ms under the column head", async () => {
    useStore.setState({ memberSidebarOpen: true, currentChannelId: null, members: [] });
    const { rerender } = render(<MemberList feedback={{ text: "成员ID已复制", kind: "success" }} />);
    expect(screen.getByTestId("member-feedback").textContent).toBe("成员ID已复制");
    rerender(<MemberList feedback={null} />);
    expect(screen.queryByTestId("member-feedback")).toBeNull();
    expect(MEMBER_FEEDBACK_MS).toBe(2500);
  });
});

describe("member names follow presence", () => {
  it.each([
    ["#ff0000", true, "#ff0000"],
    [undefined, true, "var(--text-muted)"],
    ["#ff0000", false, "var(--text-faint)"],
    [undefined, false, "var(--text-faint)"],
  ])("group colour %s, online %s → %s", (colour, online, expected) =>
    expect(getMemberNameColor(colour, online)).toBe(expected),
  );

  it("an offline member of a coloured group is drawn in the offline grey in the column", async () => {
    vi.spyOn(api, "getChannelMembers").mockResolvedValue([
      {
        member_id: "200002",
        name: "在线的",
        identity_group_id: "g",
        identity_group_name: "组",
        identity_group_color: "#ff0000",
      },
      {
        member_id: "200003",
        name: "离线的",
        identity_group_id: "g",
        identity_group_name: "组",
        identity_group_color: "#ff0000",
      },
    ]);
    vi.spyOn(api, "batchGetOnlineStatus").mockResolvedValue({ "200002": "online" } as any);
    useStore.setState({
      memberSidebarOpen: true,
      dmMode: false,
      currentServerId: "s1",
      currentChannelId: "c1",
      members: [],
      botOnlineStatuses: {},
    });
    render(<MemberList />);
    await waitFor(() => expect(screen.getAllByTestId("member-name")).toHaveLength(2));
    const colours = Object.fromEntries(
      screen.getAllByTestId("member-name").map((n) => [n.textContent, (n as HTMLElement).style.color]),
    );
    expect(colours).toEqual({ 在线的: "rgb(255, 0, 0)", 离线的: "var(--text-faint)" });
  });
});

describe("level marks in the column", () => {
  it("each mark is titled with its level's name", async () => {
    const levels = [5, 4, 3, 2, 1];
    vi.spyOn(api, "getChannelMembers").mockResolvedValue(
      levels.map((l) => ({ member_id: `20000${l}`, name: `m${l}`, permission_level: l })),
    );
    vi.spyOn(api, "batchGetOnlineStatus").mockResolvedValue({} as any);
    useStore.setState({
      memberSidebarOpen: true,
      dmMode: false,
      currentServerId: "s1",
      currentChannelId: "c1",
      members: [],
      botOnlineStatuses: {},
    });
    render(<MemberList />);
    await waitFor(() => expect(screen.getAllByTestId("level-mark")).toHaveLength(5));
    const marks = Object.fromEntries(
      screen.getAllByTestId("level-mark").map((n) => [n.textContent, n.getAttribute("title")]),
    );
    expect(marks).toEqual({
      "👑": "团主",
      "🎖️": "社团管理员",
      "🛡️": "频道管理员",
      "👤": "普通成员",
      "👁️": "观察员",
    });
  });
});

describe("confirmation", () => {
  it("a request without a title is titled 确认操作", async () => {
    render(<ConfirmDialog />);
    let answer: Promise<boolean> | null = null;
    act(() => {
      answer = showConfirm("真的吗？");
    });
    expect(screen.getByTestId("confirm").textContent).toContain("确认操作");
    fireEvent.click(screen.getByText("确定"));
    await expect(answer).resolves.toBe(true);
  });
});

describe("broken audio banner", () => {
  beforeEach(() => resetSoundsForTests());

  it("shows while the output is broken, closes until a later breakage", () => {
    vi.useFakeTimers();
    vi.setSystemTime(1000);
    render(<AudioBackendBanner />);
    expect(screen.queryByTestId("audio-banner")).toBeNull();
    act(() => markAudioBackendBroken("notify", "NotSupportedError"));
    const banner = screen.getByTestId("audio-banner");
    expect(banner.textContent).toContain("音频播放器已失效");
    expect(banner.textContent).toContain("提示音播放被媒体后端拒绝");
    fireEvent.click(screen.getByTitle("关闭提示（问题不会因此消失）"));
    expect(screen.queryByTestId("audio-banner")).toBeNull();
    vi.setSystemTime(2000);
    act(() => markAudioBackendBroken("playback", "NotSupportedError"));
    expect(screen.getByTestId("audio-banner").textContent).toContain("语音播放被媒体后端拒绝");
    act(() => markAudioBackendOk());
    expect(screen.queryByTestId("audio-banner")).toBeNull();
  });
});

describe("adding members", () => {
  const friends = [
    { friendship_id: "f1", id: "200002", userId: "200002", username: "bob", user: { id: "200002", username: "bob" } },
    {
      friendship_id: "f2",
      id: "200003",
      userId: "200003",
      username: "carol",
      user: { id: "200003", username: "carol" },
    },
  ];
  const bots = {
    devices: [
      {
        device_id: "other",
        device_name: "别的电脑",
        machine_status: "offline",
        bots: [{ bot_id: "300000009", name: "远端" }],
      },
      {
        device_id: "m1",
        device_name: "这台",
        machine_status: "online",
        bots: [{ bot_id: "300000001", name: "小助手" }],
      },
    ],
  };

  it("members are dimmed and first; the new choices go out split into users and bots", async () => {
    vi.spyOn(api, "getFriends").mockResolvedValue(friends as any);
    vi.spyOn(api, "getBots").mockResolvedValue(bots as any);
    const check = vi.spyOn(api, "checkChannelMembers").mockResolvedValue({ checked: ["200003"] } as any);
    const add = vi.spyOn(api, "addChannelMembers").mockResolvedValue({} as any);
    const onSuccess = vi.fn();
    const onClose = vi.fn();
    render(<ChannelAddMembersModal isOpen channelId="c1" channelName="大厅" onClose={onClose} onSuccess={onSuccess} />);
    await waitFor(() => expect(check).toHaveBeenCalledWith("c1", ["200002", "200003"], ["300000001", "300000009"]));
    await waitFor(() => expect((screen.getByText("carol").closest("button") as HTMLButtonElement).disabled).toBe(true));
    expect(screen.getAllByTestId("add-member-row").map((r) => r.textContent)).toEqual(["Ccarol", "Bbob"]);
    expect(screen.getByText("未选择")).toBeTruthy();
    expect((screen.getByText("确定") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("bob"));
    fireEvent.click(screen.getByText("我的机器人"));
    const labels = [...document.querySelectorAll(".field-label")].map((l) => l.textContent);
    expect(labels[0]).toContain("这台");
    expect(labels[0]).toContain("本机");
    expect(labels[0]).toContain("● 在线");
    expect(labels[1]).toContain("○ 离线");
    fireEvent.click(screen.getByText("小助手"));
    expect(screen.getByText("已选 2 位")).toBeTruthy();
    fireEvent.click(screen.getByText("确定"));
    await waitFor(() => expect(onSuccess).toHaveBeenCalled());
    expect(add).toHaveBeenCalledWith("c1", { user_ids: ["200002"], bot_ids: ["300000001"], role_ids: [] });
    expect(onClose).toHaveBeenCalled();
  });

  it.each([
    [{ checked: ["200003", 300000001] }, ["200003", "300000001"]],
    [{ checked: { "200003": true, "200002": false } }, ["200003"]],
    [{}, []],
    [null, []],
  ])("membership answer %j → %j", (answer, ids) => expect([...checkedIds(answer)]).toEqual(ids));

  it("a refused add keeps the dialog open with 添加失败：", async () => {
    vi.spyOn(api, "getFriends").mockResolvedValue(friends as any);
    vi.spyOn(api, "getBots").mockResolvedValue({ devices: [] } as any);
    vi.spyOn(api, "checkChannelMembers").mockResolvedValue({ checked: [] } as any);
    vi.spyOn(api, "addChannelMembers").mockRejectedValue(new Error("没有权限"));
    const onClose = vi.fn();
    render(
      <>
        <ToastContainer />
        <ChannelAddMembersModal isOpen channelId="c1" onClose={onClose} />
      </>,
    );
    await waitFor(() => screen.getByText("bob"));
    fireEvent.click(screen.getByText("bob"));
    fireEvent.click(screen.getByText("确定"));
    await waitFor(() => expect(screen.getByText("添加失败：没有权限")).toBeTruthy());
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe("a button that replaces another under the pointer", () => {
  it.each([
    [1, 4, 4, false],
    [2, 4, 4, true],
    [2, 5, 4, false],
    [3, 4, 4, true],
  ])("click %i in sequence %i, button shown in sequence %i → ignored %s", (detail, current, atMount, ignored) =>
    expect(continuesEarlierClicks(detail, current, atMount)).toBe(ignored),
  );

  it("the second click of a double click that pressed the old button does not press the new one", () => {
    const first = vi.fn();
    const second = vi.fn();
    function Swap() {
      const [done, setDone] = useState(false);
      return done ? (
        <SwapButton title="删除本机识别运行库" onClick={second}>
          删除
        </SwapButton>
      ) : (
        <SwapButton title="下载并安装本机识别运行库（约 100MB）" onClick={() => (first(), setDone(true))}>
          下载并安装
        </SwapButton>
      );
    }
    render(<Swap />);
    fireEvent.click(screen.getByText("下载并安装"), { detail: 1 });
    expect(first).toHaveBeenCalledTimes(1);
    const replaced = screen.getByText("删除");
    expect(replaced.getAttribute("title")).toBe("删除本机识别运行库");
    fireEvent.click(replaced, { detail: 2 });
    expect(second).not.toHaveBeenCalled();
    fireEvent.click(replaced, { detail: 1 });
    expect(second).toHaveBeenCalledTimes(1);
  });
});
