// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { installFakeShell } from "../src/shell/fake-shell";
import { api } from "../src/api/client";
import { useStore } from "../src/store/store";
import { VelmoraHubSection } from "../src/settings/hub/VelmoraHubSection";
import { ToastContainer } from "../src/widgets/toast";

let shell: ReturnType<typeof installFakeShell> | null = null;
let saved: any[] = [];
const SECRET = "wecom-secret-0123456789";

function hub(overrides: Record<string, (args: any) => unknown> = {}) {
  saved = [];
  shell = installFakeShell({
    get_device_identity: () => ({ id: "dev-here", base: "dev-here", name: "PC" }),
    get_device_name: () => "PC",
    get_wecom_accounts: () => ({
      accounts: [
        { accountId: "old", name: "老客服", botId: "b-old", secret: "s", boundBotId: "bot-1", boundAgentId: "a1" },
      ],
    }),
    save_wecom_accounts: ({ accounts }) => {
      saved.push(accounts);
      return null;
    },
    get_wecom_status: () => ({ channelAccounts: { wecom: [{ accountId: "old", running: true }] } }),
    email_account_list: () => [],
    ...overrides,
  });
  vi.spyOn(api, "getBots").mockResolvedValue({
    devices: [
      { device_id: "dev-here", device_name: "本机", bots: [{ bot_id: "bot-1", name: "小助手" }] },
      { device_id: "dev-far", device_name: "远端", bots: [{ bot_id: "bot-2", name: "远端助手" }] },
    ],
  });
  render(
    <>
      <VelmoraHubSection userId="200001" />
      <ToastContainer />
    </>,
  );
}

beforeEach(() => useStore.setState({ serverUser: { id: "200001", username: "alice" }, serverToken: "tok" }));
afterEach(() => {
  cleanup();
  shell?.remove();
  shell = null;
  vi.restoreAllMocks();
});

const fill = (id: string, value: string) => fireEvent.change(screen.getByTestId(id), { target: { value } });

describe("WeCom accounts", () => {
  beforeEach(() => {
    vi.spyOn(api, "getMpAccounts").mockResolvedValue([]);
  });

  it("a row shows its bot, its device and its state; the secret only as a mask", async () => {
    hub();
    const row = await screen.findByTestId("wecom-row");
    await waitFor(() => expect(within(row).getByText("已连接")).toBeTruthy());
    expect(row.textContent).toContain("小助手");
    expect(row.textContent).toContain("本机");
    expect(row.textContent).not.toContain("Secret s ");
    expect(screen.getByText("1 个已配置", { exact: false })).toBeTruthy();
  });

  it("a bot without a brain is refused before anything is saved; a bound one saves the list with its agent", async () => {
    const binding = vi.spyOn(api, "getBotAgentBinding").mockResolvedValueOnce({ bound: false });
    hub();
    await screen.findByTestId("wecom-row");
    fireEvent.click(screen.getByTestId("wecom-add"));
    fill("wecom-accountId", "sales");
    fill("wecom-name", "销售客服");
    fill("wecom-botId", "b-new");
    fill("wecom-secret", SECRET);
    fill("wecom-bot", "bot-1");
    fireEvent.click(screen.getByTestId("wecom-save"));
    expect(await screen.findByText("选中的机器人还未绑定 AI 大脑", { exact: false })).toBeTruthy();
    expect(saved).toEqual([]);

    binding.mockResolvedValueOnce({ bound: true, agent_id: "agent-9" });
    fireEvent.click(screen.getByTestId("wecom-save"));
    await waitFor(() => expect(screen.getAllByTestId("wecom-row")).toHaveLength(2));
    expect(saved).toHaveLength(1);
    expect(saved[0].map((a: any) => a.accountId)).toEqual(["old", "sales"]);
    expect(saved[0][1]).toMatchObject({ boundBotId: "bot-1", boundAgentId: "agent-9", secret: SECRET });
    expect(screen.queryByTestId("wecom-form")).toBeNull();
  });

  it("a failed save names the failure without the secret and keeps the form", async () => {
    vi.spyOn(api, "getBotAgentBinding").mockResolvedValue({ bound: true, agent_id: "agent-9" });
    hub({
      save_wecom_accounts: () => {
        throw { message: `rejected secret ${SECRET}` };
      },
    });
    await screen.findByTestId("wecom-row");
    fireEvent.click(screen.getByTestId("wecom-add"));
    fill("wecom-accountId", "sales");
    fill("wecom-name", "销售客服");
    fill("wecom-botId", "b-new");
    fill("wecom-secret", SECRET);
    fill("wecom-bot", "bot-1");
    fireEvent.click(screen.getByTestId("wecom-save"));
    const toast = await screen.findByText("保存失败", { exact: false });
    expect(toast.textContent).not.toContain(SECRET);
    expect(screen.getByTestId("wecom-form")).toBeTruthy();
    expect(screen.getAllByTestId("wecom-row")).toHaveLength(1);
  });

  it("with the server's bots out of reach the stored accounts still show", async () => {
    hub();
    vi.mocked(api.getBots).mockRejectedValue(new Error("offline"));
    cleanup();
    render(<VelmoraHubSection userId="200001" />);
    const row = await screen.findByTestId("wecom-row");
    expect(row.textContent).toContain("老客服");
    expect(screen.queryByText("还没有添加企业微信", { exact: false })).toBeNull();
  });

  it("accounts that cannot be read are never saved over", async () => {
    vi.spyOn(api, "getBotAgentBinding").mockResolvedValue({ bound: true, agent_id: "agent-9" });
    hub({
      get_wecom_accounts: () => {
        throw { message: "config unreadable" };
      },
    });
    expect(await screen.findByText("企业微信配置读取失败：config unreadable")).toBeTruthy();
    expect(screen.queryByText("还没有添加企业微信", { exact: false })).toBeNull();
    fireEvent.click(screen.getByTestId("wecom-add"));
    fill("wecom-accountId", "sales");
    fill("wecom-name", "销售客服");
    fill("wecom-botId", "b-new");
    fill("wecom-secret", SECRET);
    await waitFor(() => expect(screen.getAllByText("小助手").length).toBeGreaterThan(0));
    fill("wecom-bot", "bot-1");
    fireEvent.click(screen.getByTestId("wecom-save"));
    expect(await screen.findByText("企业微信配置没有读到，暂不能保存：config unreadable")).toBeTruthy();
    expect(saved).toEqual([]);
  });

  it("delete saves the list without the account and drops its row", async () => {
    hub();
    const row = await screen.findByTestId("wecom-row");
    fireEvent.click(within(row).getByText("删除"));
    await waitFor(() => expect(screen.queryByTestId("wecom-row")).toBeNull());
    expect(saved).toEqual([[]]);
  });
});

describe("official accounts", () => {
  it("a save shows the three values to enter with copy buttons, and the list loads again", async () => {
    const list = vi
      .spyOn(api, "getMpAccounts")
      .mockResolvedValueOnce([])
      .mockResolvedValue([
        { slug: "mp-1", name: "OstrelAI", appid: "wx1", bot_id: "bot-2", callback_url: "https://cb/1" },
      ]);
    const create = vi.spyOn(api, "createMpAccount").mockResolvedValue({
      data: { callback_url: "https://cb/1", token: "tk", encoding_aes_key: "aes" },
    });
    hub();
    fireEvent.click(await screen.findByTestId("mp-add"));
    fill("mp-name", "OstrelAI");
    fill("mp-appid", "wx1");
    fill("mp-appSecret", "app-secret");
    fill("mp-bot", "bot-1");
    fireEvent.click(screen.getByTestId("mp-save"));
    expect((await screen.findByTestId("mp-done-url")).textContent).toBe("https://cb/1");
    expect(screen.getByTestId("mp-done-token").textContent).toBe("tk");
    expect(screen.getByTestId("mp-done-aes").textContent).toBe("aes");
    expect(create).toHaveBeenCalledWith(expect.objectContaining({ uid: "200001", appid: "wx1", bot_id: "bot-1" }));
    const row = await screen.findByTestId("mp-row");
    expect(list).toHaveBeenCalledTimes(2);
    // The bot of another device is named with its device.
    expect(row.textContent).toContain("远端");
    expect(screen.queryByTestId("mp-add")).toBeNull();
    fireEvent.click(screen.getByText("完成"));
    expect(screen.getByTestId("mp-add")).toBeTruthy();
  });

  it("a list that cannot be read shows none; delete drops a row", async () => {
    vi.spyOn(api, "getMpAccounts").mockRejectedValueOnce(new Error("404"));
    hub();
    expect(await screen.findByText("还没有配置企业公众号", { exact: false })).toBeTruthy();
    cleanup();
    shell?.remove();
    vi.spyOn(api, "getMpAccounts").mockResolvedValue([{ slug: "mp-1", name: "A", appid: "wx1", bot_id: "bot-1" }]);
    const del = vi.spyOn(api, "deleteMpAccount").mockResolvedValue({});
    hub();
    const row = await screen.findByTestId("mp-row");
    fireEvent.click(within(row).getByText("删除"));
    await waitFor(() => expect(screen.queryByTestId("mp-row")).toBeNull());
    expect(del).toHaveBeenCalledWith("mp-1");
  });
});

describe("mailboxes", () => {
  beforeEach(() => {
    vi.spyOn(api, "getMpAccounts").mockResolvedValue([]);
  });

  it("a list that cannot be read says so and shows no rows", async () => {
    hub({
      email_account_list: () => {
        throw { message: "keyring locked" };
      },
    });
    expect(await screen.findByText("邮箱列表读取失败：keyring locked")).toBeTruthy();
    expect(screen.queryByTestId("email-row")).toBeNull();
    expect(screen.queryByText("正在读取邮箱配置…")).toBeNull();
  });

  it("a configured mailbox shows its row with the mask, and the form opens locked to its saved secret", async () => {
    hub({
      email_account_list: () => [
        {
          alias: "work",
          address: "bot@example.com",
          provider: "custom",
          username: "bot@example.com",
          imap_host: "127.0.0.1",
          smtp_host: "127.0.0.1",
          has_secret: true,
          auth_kind: "password",
          last_error: "535 auth",
        },
      ],
    });
    const row = await screen.findByTestId("email-row");
    expect(row.getAttribute("data-alias")).toBe("work");
    expect(within(row).getByTestId("email-mask")).toBeTruthy();
    expect(within(row).getByTestId("email-edit").textContent).toBe("重新授权");
    fireEvent.click(within(row).getByTestId("email-edit"));
    expect((screen.getByTestId("email-address") as HTMLInputElement).value).toBe("bot@example.com");
    expect(screen.getByTestId("email-secret-locked")).toBeTruthy();
    expect(screen.queryByTestId("email-secret")).toBeNull();
    fireEvent.click(screen.getByText("更换"));
    expect(screen.getByTestId("email-secret")).toBeTruthy();
    expect(screen.getByText("留空则保留钥匙串里的旧记录；填了新值会覆盖它。")).toBeTruthy();
  });
});
