// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../src/api/client";
import { ConfirmItem } from "../src/chat/menuItems";
import { AccountSection } from "../src/settings/account/AccountSection";
import { CapabilityKeysBlock } from "../src/settings/modelconfig/CapabilityKeysBlock";
import { ModelConfigSection } from "../src/settings/modelconfig/ModelConfigSection";
import { confirmGrant } from "../src/settings/sysperm/syspermRules";
import { installFakeShell } from "../src/shell/fake-shell";
import { useStore } from "../src/store/store";
import { MaterialRootGate } from "../src/work/material/dialogs";
import { ConfirmDialog, showConfirm } from "../src/widgets/confirm";
import { Menu } from "../src/widgets/Menu";

let shell: ReturnType<typeof installFakeShell> | null = null;
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
  vi.restoreAllMocks();
});

const dialog = () => screen.getByTestId("confirm").querySelector<HTMLElement>("[role=dialog]")!;
const focusedText = () => document.activeElement?.textContent;
// The user's last input before the confirmation opened, as the page hears it.
const lastInput = {
  key: () => fireEvent.keyDown(document.body, { key: "Enter" }),
  click: () => fireEvent.mouseDown(document.body),
};

describe("a confirmation's first focus", () => {
  // Enter and Space answer at once, on the confirm button or, where it destroys something, 取消;
  // the ring shows when a key opened it, as the page's other key-driven moves show it.
  it.each([
    ["a plain request opened by a key", { message: "继续？" }, "key", "确定", true],
    [
      "a plain request opened by a click",
      { message: "继续？", confirmText: "新建并打开" },
      "click",
      "新建并打开",
      false,
    ],
    ["a danger request opened by a key", { message: "删掉？", confirmText: "删除", danger: true }, "key", "取消", true],
    [
      "a danger request opened by a click",
      { message: "删掉？", danger: true, cancelText: "算了" },
      "click",
      "算了",
      false,
    ],
  ] as const)("%s", (_, request, input, button, ring) => {
    render(<ConfirmDialog />);
    lastInput[input]();
    const focus = vi.spyOn(HTMLElement.prototype, "focus");
    act(() => void showConfirm(request));
    expect(focusedText()).toBe(button);
    expect(dialog().contains(document.activeElement)).toBe(true);
    expect(focus).toHaveBeenCalledTimes(1);
    expect(focus).toHaveBeenLastCalledWith(
      ring ? { preventScroll: true, focusVisible: true } : { preventScroll: true },
    );
  });

  it("each request in the line gets its own first focus; the key that opened it, still held, answers nothing", async () => {
    render(<ConfirmDialog />);
    // The same request asked twice (a shared constant) starts afresh too.
    const plain = { message: "先这个", confirmText: "好" };
    const answers: Promise<boolean>[] = [];
    act(() => {
      answers.push(showConfirm(plain), showConfirm(plain));
      answers.push(showConfirm({ message: "再清空", confirmText: "清空", danger: true }));
    });
    expect(focusedText()).toBe("好");
    // Its auto-repeats take no default action (the button's click); a fresh press would.
    expect(fireEvent.keyDown(document.activeElement!, { key: "Enter", repeat: true })).toBe(false);
    expect(fireEvent.keyDown(document.activeElement!, { key: " ", repeat: true })).toBe(false);
    expect(fireEvent.keyDown(document.activeElement!, { key: "Enter" })).toBe(true);
    // A click moves the focus to the button it answers with, as the engine's does.
    const cancel = screen.getByRole("button", { name: "取消" });
    cancel.focus();
    fireEvent.click(cancel);
    await expect(answers[0]).resolves.toBe(false);
    expect(focusedText()).toBe("好");
    fireEvent.click(document.activeElement!);
    await expect(answers[1]).resolves.toBe(true);
    expect(screen.getByTestId("confirm").textContent).toContain("再清空");
    expect(focusedText()).toBe("取消");
    fireEvent.click(document.activeElement!);
    await expect(answers[2]).resolves.toBe(false);
  });
});

describe("where the page's confirmations put the focus", () => {
  const sessions = [
    { id: "s1", device_name: "这台", machine_hash: "m1" },
    { id: "s2", device_name: "旧电脑", machine_hash: "m2" },
  ];
  const account = async () => {
    useStore.setState({
      serverUser: { id: "200001", username: "alice" },
      serverToken: "tok",
      deviceInfo: { machineHash: "m1", os: "Linux", deviceName: "这台" },
    });
    shell = installFakeShell({ read_pindle_config: () => ({ username: "alice" }) });
    vi.spyOn(api, "getAccountInfo").mockResolvedValue({ phone: "" });
    vi.spyOn(api, "getLoginSessions").mockResolvedValue({ sessions } as never);
    vi.spyOn(api, "getSecurityLogs").mockResolvedValue({ logs: [] });
    vi.spyOn(api, "getSecurityStatus").mockResolvedValue({ twofa_bound: true } as never);
    vi.spyOn(api, "registerDeviceSession").mockResolvedValue({});
    render(<AccountSection />);
    await waitFor(() => expect(screen.getAllByTestId("session-card")).toHaveLength(2));
  };
  const models = async () => {
    vi.spyOn(api, "getAiProviders").mockResolvedValue([] as never);
    shell = installFakeShell({
      providers_list: () => [{ reference: "deepseek.main", kind: "deepseek", alias: "main", model: "deepseek-chat" }],
      agents_list: () => [],
      get_video_config: () => ({ models: [] }),
      keys_status: () => [],
      pending_restart_check: () => ({ state: "equal", items: [] }),
    });
    render(<ModelConfigSection />);
  };
  // [where, how it is opened, the button the focus lands on]
  it.each([
    [
      "素材目录's suggested root",
      async () => {
        render(
          <MaterialRootGate
            api={{ makeSuggestedRoot: async () => "/s", setRoot: async () => null } as never}
            settings={null}
            onReady={() => undefined}
          />,
        );
        fireEvent.click(screen.getByTestId("root-use-suggested"));
      },
      "新建并打开",
    ],
    [
      "a chat menu's danger item (清空, 解散, 删除…)",
      async () => {
        render(
          <Menu x={0} y={0} label="会话" onClose={() => undefined}>
            <ConfirmItem
              hide={() => undefined}
              ask={() => ({ title: "确认清空聊天内容", message: "清空？", confirmText: "清空" })}
              act={async () => undefined}
            >
              清空聊天内容
            </ConfirmItem>
          </Menu>,
        );
        fireEvent.click(screen.getByRole("menuitem", { name: "清空聊天内容" }));
      },
      "取消",
    ],
    [
      "登录设备's 删除设备",
      async () => {
        await account();
        fireEvent.contextMenu(screen.getAllByTestId("session-card")[1]);
        fireEvent.click(screen.getByRole("menuitem", { name: "删除设备" }));
      },
      "取消",
    ],
    [
      "注销账号",
      async () => {
        await account();
        fireEvent.click(screen.getByRole("button", { name: "注销账号" }));
      },
      "取消",
    ],
    [
      "删除模型",
      async () => {
        await models();
        fireEvent.click(await screen.findByTestId("model-delete"));
      },
      "取消",
    ],
    [
      "清除 a capability key",
      async () => {
        shell = installFakeShell({
          keys_status: () => [{ capability: "image", provider: "pavo", mode: "key", configured: true }],
        });
        render(<CapabilityKeysBlock />);
        fireEvent.click(await screen.findByTestId("key-clear"));
      },
      "取消",
    ],
    ["系统权限's 不过期", async () => act(() => void confirmGrant(["apt"], "forever", showConfirm)), "确定"],
    ["系统权限's 其他所有管理员命令", async () => act(() => void confirmGrant(["all"], "1h", showConfirm)), "取消"],
  ] as const)("%s", async (_, open, button) => {
    render(<ConfirmDialog />);
    await open();
    await waitFor(() => expect(screen.queryByTestId("confirm")).toBeTruthy());
    expect(focusedText()).toBe(button);
    expect(dialog().contains(document.activeElement)).toBe(true);
  });
});
