// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement, useState } from "react";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { installFakeShell } from "../src/shell/fake-shell";
import { UserSettingsModal } from "../src/settings/UserSettingsModal";
import { insertAtCursor, usePasteContextMenu } from "../src/settings/modelconfig/pasteMenu";

let shell: ReturnType<typeof installFakeShell>;
beforeEach(() => {
  shell = installFakeShell({
    agents_list: () => [{ alias: "ostrel", name: "Ostrel" }],
    get_support_status: () => ({ available: true, actions: [] }),
    "plugin:clipboard-manager|read_text": () => "sk-pasted",
    "plugin:event|listen": () => 1,
  });
});
afterEach(() => {
  cleanup();
  shell.remove();
});

describe("the settings dialog", () => {
  it("lists the fourteen sections and sign-out; troubleshoot opens only by id; an id without a section waits", async () => {
    const { rerender } = render(
      createElement(UserSettingsModal, { isOpen: true, onClose: () => undefined, defaultSection: "troubleshoot" }),
    );
    expect(
      screen
        .getAllByRole("button")
        .filter((b) => b.dataset.testid?.startsWith("settings-nav-"))
        .map((b) => b.textContent),
    ).toEqual([
      "个人资料",
      "账号设备",
      "我的机器人",
      "我的好友",
      "客服团队",
      "Velmora中枢",
      "版本升级",
      "模型配置",
      "语音交互",
      "系统权限",
      "浏览器控件",
      "身份",
      "外观",
      "高级",
    ]);
    expect(screen.getByTestId("settings-logout").textContent).toBe("退出登录");
    await screen.findByText("异常处理");
    rerender(createElement(UserSettingsModal, { isOpen: true, onClose: () => undefined, defaultSection: "notes" }));
    await screen.findByText("功能开发中...");
    expect(screen.getByTestId("section-pending").textContent).toContain("notes");
    rerender(createElement(UserSettingsModal, { isOpen: false, onClose: () => undefined }));
    expect(screen.queryByTestId("user-settings")).toBeNull();
  });

  it("the identity section waits for an agent to be chosen", async () => {
    render(createElement(UserSettingsModal, { isOpen: true, onClose: () => undefined, defaultSection: "identity" }));
    await screen.findByText("上面还没有选中智能体，所以这里没有内容可编辑。");
    // Nobody signed in: no bot of this user is bound, so the local agent is not offered.
    await screen.findByText("没有可编辑的智能体：这些机器人都已删除。去「我的机器人」建一个，就能在这里编辑它的身份。");
    expect(screen.getByTestId("scope-header").textContent).toBe("没有可编辑的智能体");
  });
});

describe("the paste menu", () => {
  function Field() {
    const [value, setValue] = useState("ab");
    const paste = usePasteContextMenu();
    return createElement(
      "div",
      null,
      createElement("input", {
        "data-testid": "f",
        value,
        onChange: (e: any) => setValue(e.target.value),
        ...paste.props,
      }),
      paste.menuNode,
      createElement("span", { "data-testid": "v" }, value),
    );
  }
  it("lets the window show its own menu there: the app's root suppresses it nowhere else", () => {
    const rootMenu = vi.fn((e: any) => e.preventDefault());
    render(createElement("div", { onContextMenu: rootMenu }, createElement(Field)));
    const input = screen.getByTestId("f") as HTMLInputElement;
    // Not prevented: the engine opens its native menu, whose 粘贴 pastes as Ctrl+V does.
    expect(fireEvent.contextMenu(input, { clientX: 10, clientY: 10 })).toBe(true);
    expect(rootMenu).not.toHaveBeenCalled();
    expect(screen.queryByText("粘贴")).toBeNull();
  });
  it("insertAtCursor appends without a recorded selection", () => {
    const input = document.createElement("input");
    input.value = "x";
    document.body.appendChild(input);
    insertAtCursor(input, "yz", null, null);
    expect(input.value).toBe("xyz");
    expect(document.activeElement).toBe(input);
  });
});
