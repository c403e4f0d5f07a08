// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeShell } from "../src/shell/fake-shell";
import { api } from "../src/api/client";
import { useStore } from "../src/store/store";
import { BotDetailModal } from "../src/settings/bots/BotDetailModal";
import { ToastContainer } from "../src/widgets/toast";

let shell: ReturnType<typeof installFakeShell> | null = null;
const BOT = { bot_id: "bot-7", name: "小七", token: "bt_secret_token_777", status: "active", avatar_url: "" } as any;

function detail(props: Partial<Parameters<typeof BotDetailModal>[0]> = {}) {
  const calls = { patch: vi.fn(), saved: vi.fn(), askDelete: vi.fn(), close: vi.fn() };
  render(
    <>
      <BotDetailModal
        bot={BOT}
        uid="200001"
        identity={null}
        riskOk
        onPatch={calls.patch}
        onSaved={calls.saved}
        onAskDelete={calls.askDelete}
        onClose={calls.close}
        {...props}
      />
      <ToastContainer />
    </>,
  );
  return calls;
}

beforeEach(() => {
  useStore.setState({ serverUser: { id: "200001", username: "alice" }, serverToken: "tok", dmChannels: [] });
  shell = installFakeShell({ read_pindle_config: () => null });
  vi.spyOn(api, "getBotAgentBinding").mockResolvedValue({ bound: true, agent_id: "a-7", agent_name: "kefu7" });
});
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
  vi.restoreAllMocks();
});

describe("a bot's details", () => {
  it("shows its bound agent and only a masked token; another bot offers its delete", async () => {
    const calls = detail();
    expect(await screen.findByText("kefu7")).toBeTruthy();
    fireEvent.click(screen.getByText("删除机器人"));
    expect(calls.askDelete).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId("bot-token").textContent).not.toContain("secret_token");
  });

  it("a new avatar offers 保存更改, which saves the path without the server's base and closes", async () => {
    vi.spyOn(api, "getBotTemplates").mockResolvedValue({
      templates: [{ id: 1, name: "猫", category: "基设", avatar_path: "/avatars/cat.png" }],
    });
    vi.spyOn(api, "getBotTemplateCategories").mockResolvedValue(["基设"]);
    const update = vi.spyOn(api, "updateBot").mockResolvedValue({ data: { avatar_url: "/avatars/cat.png" } });
    const calls = detail();
    expect(screen.queryByText("保存更改")).toBeNull();
    fireEvent.click(screen.getByTitle("更换头像"));
    fireEvent.click(await screen.findByTitle("猫"));
    fireEvent.click(screen.getByText("确定"));
    fireEvent.click(await screen.findByText("保存更改"));
    await waitFor(() => expect(calls.saved).toHaveBeenCalledTimes(1));
    expect(update).toHaveBeenCalledWith("bot-7", { avatar_url: "/avatars/cat.png" });
    expect(calls.patch).toHaveBeenCalledWith({ name: "小七", avatar_url: "/avatars/cat.png" });
  });

  it("a refused rename puts the old name back; the main bot offers no delete", async () => {
    vi.spyOn(api, "updateBot").mockRejectedValue(new Error("名称重复"));
    const calls = detail({ identity: { ostrel: { bot_id: "bot-7" } } });
    expect(screen.queryByText("删除机器人")).toBeNull();
    const name = screen.getByLabelText("机器人名称") as HTMLInputElement;
    fireEvent.change(name, { target: { value: "新名字" } });
    fireEvent.keyDown(name, { key: "Enter" });
    expect(await screen.findByText("重命名失败：名称重复")).toBeTruthy();
    expect(name.value).toBe("小七");
    expect(calls.patch).not.toHaveBeenCalled();
  });
});
