// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installFakeShell } from "../src/shell/fake-shell";
import { DMChannelList, ExportChatModal } from "../src/chat/DmList";
import { useStore } from "../src/store/store";
import { updateLocalBotIdsCache } from "../src/store/localBotCache";
import { AskUserCardView, MessageItem2 } from "../src/chat/MessageList";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("chat export dialog", () => {
  it("shows the shell's refusal of an existing file and the written path with its line count", async () => {
    let exists = false;
    const shell = installFakeShell({
      write_file: ({ path }) => {
        if (exists) throw `文件已存在：/home/u/Desktop/${path.slice(10)}`;
        exists = true;
        return `/home/u/Desktop/${path.slice(10)}`;
      },
    });
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response("a\nb\nc\n", { status: 200 })),
    );
    useStore.setState({ serverToken: "T" });
    render(createElement(ExportChatModal, { channelId: "c1", channelName: "群", onClose: () => undefined }));
    const path = (screen.getByTestId("export-path") as HTMLInputElement).value;
    expect(path).toMatch(/^~\/Desktop\/群_\d{4}-\d{2}-\d{2}\.txt$/);
    fireEvent.click(screen.getByTestId("export-confirm"));
    await waitFor(() =>
      expect(screen.getByTestId("export-status").textContent).toBe(
        `已保存到 /home/u/Desktop/${path.slice(10)}（3 行）`,
      ),
    );
    expect((fetch as any).mock.calls[0][1].headers).toEqual({ Authorization: "Bearer T" });
    expect(shell.calls.find((c) => c.cmd === "write_file")!.args).toEqual({ path, content: "a\nb\nc\n" });
    cleanup();
    render(createElement(ExportChatModal, { channelId: "c1", channelName: "群", onClose: () => undefined }));
    fireEvent.click(screen.getByTestId("export-confirm"));
    await waitFor(() =>
      expect(screen.getByTestId("export-status").textContent).toBe(`文件已存在：/home/u/Desktop/${path.slice(10)}`),
    );
    shell.remove();
  });
});

describe("DM list", () => {
  it("the supervisor's DM opens the workbench and offers neither 解除好友 nor 删除会话", async () => {
    const shell = installFakeShell({
      read_pindle_config: ({ key }) => (key === "bot-identity" ? { ostrel: { bot_id: "300000001" } } : null),
    });
    updateLocalBotIdsCache(["300000001"]);
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response(JSON.stringify({ messages: [] }), { status: 200 })),
    );
    useStore.setState({
      serverUser: { id: "200001", username: "alice" },
      dmChannels: [
        { id: "30000000199200001", friendId: "300000001", friendName: "Ostrel", unreadCount: 0, member_count: 2 },
        { id: "20000199200002", friendId: "200002", friendName: "<b>bob</b>", unreadCount: 120, member_count: 2 },
      ],
      groupChannels: [],
      workbenchOpen: false,
    });
    render(createElement(DMChannelList, { onOpenAddFriend: () => undefined }));
    const rows = () => screen.getAllByTestId("dm-row");
    // A name is text, never markup.
    expect(rows()[1].querySelector(".dm-name")!.textContent).toBe("<b>bob</b>");
    expect(rows()[1].querySelector("b")).toBeNull();
    expect(rows()[1].textContent).toContain("99+");
    await waitFor(() => {
      fireEvent.click(rows()[0]);
      expect(useStore.getState().workbenchOpen).toBe(true);
    });
    fireEvent.contextMenu(rows()[0]);
    const items = screen.getAllByRole("menuitem").map((b) => b.textContent);
    expect(items).toContain("卡死重置");
    expect(items).not.toContain("解除好友");
    expect(items).not.toContain("删除会话");
    fireEvent.keyDown(document, { key: "Escape" });
    fireEvent.contextMenu(rows()[1]);
    const other = screen.getAllByRole("menuitem").map((b) => b.textContent);
    expect(other).toEqual(expect.arrayContaining(["解除好友", "拉入黑名单", "删除会话"]));
    shell.remove();
  });
});

describe("a message is drawn as text", () => {
  it("markup, a script address and a data image stay text; an http image becomes a thumbnail", async () => {
    const content =
      '<img src=x onerror="alert(1)"> **hi**\n[文件: a.png](javascript:alert(1))\n[文件: b.png](data:image/png;base64,AA)\n[文件: c.png](https://o.example/c.png)';
    const { container } = render(
      createElement(MessageItem2, {
        message: { id: "1", senderId: "200002", senderName: "<i>bob</i>", content, timestamp: 0 },
        senderName: "<i>bob</i>",
        avatarUrl: null,
        channelId: "c",
        members: [],
        onContextMenu: () => undefined,
        onImageClick: () => undefined,
      }),
    );
    expect(container.querySelector(".message-sender")!.textContent).toBe("<i>bob</i>");
    expect(container.querySelector("i")).toBeNull();
    const imgs = [...container.querySelectorAll("img")].map((i) => i.getAttribute("src"));
    expect(imgs).toEqual(["https://o.example/c.png"]);
    expect(container.querySelector("a")).toBeNull();
    const body = container.querySelector(".message-body")!.textContent!;
    expect(body).toContain('<img src=x onerror="alert(1)">');
    expect(body).toContain("[文件: a.png](javascript:alert(1))");
    expect(body).toContain("[文件: b.png](data:image/png;base64,AA)");
    expect(container.querySelector(".message-body strong")!.textContent).toBe("hi");
  });
});

describe("question card", () => {
  it("submits only once every question has a pick, and marks the message answered", async () => {
    const shell = installFakeShell({ gateway_rpc: () => null });
    const askUser = {
      questionRecordId: "q1",
      questions: [
        { questionId: "a", question: "颜色？", options: [{ label: "红" }, { label: "蓝", recommended: true }] },
        { questionId: "b", header: "尺寸", question: "大小？", options: [{ label: "大" }] },
      ],
    };
    useStore.setState({
      serverMessages: { c: [{ id: "m1", senderId: "300000001", content: "", timestamp: 0, askUser }] },
      messages: { c: [] },
    });
    render(createElement(AskUserCardView, { message: useStore.getState().serverMessages.c[0], channelId: "c" }));
    expect(screen.getByText("请选择")).toBeTruthy();
    fireEvent.click(screen.getByText("蓝"));
    expect(shell.calls.filter((c) => c.cmd === "gateway_rpc")).toHaveLength(0);
    fireEvent.click(screen.getByText("大"));
    await waitFor(() =>
      expect(useStore.getState().serverMessages.c[0].askUser).toMatchObject({ answered: { a: ["蓝"], b: ["大"] } }),
    );
    const sent = shell.calls.find((c) => c.cmd === "gateway_rpc")!.args;
    expect(sent).toMatchObject({
      method: "question.resolve",
      params: { id: "q1", answers: { answers: { a: ["蓝"], b: ["大"] } }, resolvedBy: "plain-text" },
    });
    shell.remove();
  });
});
