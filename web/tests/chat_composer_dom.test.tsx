// @vitest-environment jsdom
// The composer and the channel settings dialog in a DOM: who may be mentioned, how sends
// reach the server, and the members tab's loading.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { api } from "../src/api/client";
import { installFakeShell } from "../src/shell/fake-shell";
import { ChannelSetting } from "../src/chat/ChannelSettings";
import { MessageInput } from "../src/chat/MessageInput";
import { useStore } from "../src/store/store";

const handOff = vi.hoisted(() => vi.fn(async () => undefined));
vi.mock("../src/relay/dmRelay", async (original) => ({
  ...(await original<typeof import("../src/relay/dmRelay")>()),
  handOffDmMessage: handOff,
}));

let shell: ReturnType<typeof installFakeShell>;
beforeEach(() => {
  shell = installFakeShell({});
  useStore.setState({
    serverUser: { id: "200001", username: "alice" },
    serverToken: "T",
    dmMode: false,
    dmChannels: [{ id: "d1", friendId: "200002", friendName: "bob", unreadCount: 0, member_count: 2 }],
    groupChannels: [],
    servers: [
      {
        id: "s1",
        name: "一",
        channels: [
          { id: "c1", name: "大厅", type: "group" },
          { id: "c2", name: "二厅", type: "group" },
        ],
      },
    ],
    currentServerId: "s1",
    currentChannelId: "c1",
    serverMessages: {},
    messages: {},
    drafts: {},
    pendingFiles: {},
    members: [],
    membersVersion: 0,
    // The composer's rows feed the store's member list while the member column is hidden.
    memberSidebarOpen: false,
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  handOff.mockClear();
  shell.remove();
});

const ROWS = [
  { member_id: "200002", name: "bob", member_type: "user" },
  { member_id: "300000001", name: "Ostrel", member_type: "bot" },
];

// Puts `text` in the editor with the caret at its end, as typing would.
function type(text: string) {
  const editor = screen.getByTestId("editor");
  editor.textContent = text;
  const range = document.createRange();
  range.setStart(editor.firstChild!, text.length);
  range.collapse(true);
  window.getSelection()!.removeAllRanges();
  window.getSelection()!.addRange(range);
  fireEvent.input(editor);
}

// Lets answers already given reach the components.
const settle = () => act(async () => await new Promise((r) => setTimeout(r, 0)));

const popupText = () => {
  type("@");
  return [...screen.getByTestId("mention-popup").querySelectorAll(".mention-item")].map((b) => b.textContent);
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("composer mentions", () => {
  it.each([
    ["a community channel offers its members", false, async () => ROWS, ["bob", "🤖 Ostrel"], ROWS],
    ["DM mode offers no one and loads nothing", true, async () => ROWS, [], []],
    [
      "a failed load offers no one",
      false,
      async () => {
        throw new Error("down");
      },
      [],
      [],
    ],
  ])("%s", async (_, dmMode, load, labels, stored) => {
    useStore.setState(dmMode ? { dmMode, currentChannelId: "d1" } : { dmMode });
    const members = vi.spyOn(api, "getChannelMembers").mockImplementation(load);
    render(createElement(MessageInput));
    if (!dmMode) await waitFor(() => expect(members).toHaveBeenCalledWith("c1"));
    else expect(members).not.toHaveBeenCalled();
    await settle();
    expect(popupText()).toEqual(labels);
    if (!labels.length) expect(screen.getByTestId("mention-popup").textContent).toBe("无匹配成员");
    expect(useStore.getState().members).toEqual(stored);
  });

  it.each([
    ["a switch to DM mode", () => useStore.setState({ dmMode: true, currentChannelId: "d1" })],
    ["a failed reload", () => useStore.getState().refreshMembers()],
  ])("members loaded before are not offered after %s", async (_, change) => {
    const members = vi.spyOn(api, "getChannelMembers").mockResolvedValueOnce(ROWS).mockRejectedValue(new Error("down"));
    render(createElement(MessageInput));
    await waitFor(() => expect(useStore.getState().members).toEqual(ROWS));
    expect(popupText()).toEqual(["bob", "🤖 Ostrel"]);
    act(change);
    await settle();
    expect(popupText()).toEqual([]);
    expect(members.mock.calls.length).toBeLessThanOrEqual(2);
  });

  it("leaves the shown member column's list as the column shaped it, whenever its rows answer", async () => {
    const column = [{ id: "200002", name: "bob", memberType: "user", status: "online", permissionLevel: 5 }];
    useStore.setState({ memberSidebarOpen: true, members: column });
    const members = vi.spyOn(api, "getChannelMembers").mockResolvedValue(ROWS);
    render(createElement(MessageInput));
    await waitFor(() => expect(members).toHaveBeenCalledWith("c1"));
    await settle();
    expect(popupText()).toEqual(["bob", "🤖 Ostrel"]);
    expect(useStore.getState().members).toBe(column);
  });

  it("takes a member from the popup into the editor as a mention", async () => {
    vi.spyOn(api, "getChannelMembers").mockResolvedValue(ROWS);
    render(createElement(MessageInput));
    await waitFor(() => expect(useStore.getState().members).toEqual(ROWS));
    type("hi @Os");
    fireEvent.mouseDown(screen.getByText("🤖 Ostrel"));
    const mention = screen.getByTestId("editor").querySelector(".mention")!;
    expect(mention.getAttribute("data-user-id")).toBe("300000001");
    expect(screen.getByTestId("editor").textContent).toBe("hi @Ostrel ");
    expect(screen.queryByTestId("mention-popup")).toBeNull();
  });
});

describe("composer placeholder", () => {
  const editor = () => screen.getByTestId("editor");
  it("an editor emptied to a line break is empty again, as is its draft, here and after a switch and back", async () => {
    vi.spyOn(api, "getChannelMembers").mockResolvedValue([]);
    useStore.setState({ drafts: { c1: "旧的", c2: "\n" } });
    render(createElement(MessageInput));
    expect(editor().textContent).toBe("旧的");
    // Select-all and delete: the engine leaves a line break behind.
    editor().innerHTML = "<br>";
    fireEvent.input(editor());
    expect(editor().childNodes).toHaveLength(0);
    expect(useStore.getState().drafts.c1).toBe("");
    // A conversation whose stored draft is only a line break shows an empty editor; so does
    // the first on the way back.
    act(() => useStore.setState({ currentChannelId: "c2" }));
    expect(editor().childNodes).toHaveLength(0);
    act(() => useStore.setState({ currentChannelId: "c1" }));
    expect(editor().childNodes).toHaveLength(0);
    await settle();
  });
});

describe("a blank line typed first", () => {
  // What the engine makes of Shift+Enter in the empty editor (a <br> with the new line's
  // own, or newlines where white space is kept), and of typing "hi" on the new line.
  it.each([
    ["as <br>s", "<br><br>", "<br>hi"],
    ["as newlines", "\n\n", "\nhi"],
  ])(
    "%s: kept in the editor, the sent text trimmed, and Ctrl+A Backspace still empties",
    async (_name, blank, typed) => {
      vi.spyOn(api, "getChannelMembers").mockResolvedValue([]);
      const send = vi.spyOn(api, "sendMessage").mockResolvedValue({ id: "srv-1" } as never);
      render(createElement(MessageInput));
      const el = screen.getByTestId("editor");
      const edit = (html: string) => {
        el.innerHTML = html;
        fireEvent.input(el);
      };
      expect(fireEvent.keyDown(el, { key: "Enter", shiftKey: true })).toBe(true);
      edit(blank);
      expect(el.innerHTML).toBe(blank);
      expect(el.matches(":empty")).toBe(false);
      edit(typed);
      fireEvent.keyDown(el, { key: "Enter" });
      await waitFor(() => expect(send).toHaveBeenCalledTimes(1));
      expect((send.mock.calls[0][1] as { content: string }).content).toBe("hi");
      expect(el.childNodes).toHaveLength(0);
      // Written again, then select-all and delete: the engine's one <br> is nothing.
      edit("再来");
      edit("<br>");
      expect(el.childNodes).toHaveLength(0);
      expect(useStore.getState().drafts.c1).toBe("");
      await settle();
    },
  );
});

describe("composer sending", () => {
  it("shows a message at once and delivers sends one after another, each confirmed under the server's id", async () => {
    vi.spyOn(api, "getChannelMembers").mockResolvedValue([]);
    const first = deferred<unknown>();
    const send = vi
      .spyOn(api, "sendMessage")
      .mockImplementationOnce(() => first.promise as never)
      .mockImplementationOnce(async () => ({ id: "srv-2" }) as never);
    render(createElement(MessageInput));
    const enter = () => fireEvent.keyDown(screen.getByTestId("editor"), { key: "Enter" });
    type("one");
    enter();
    await waitFor(() => expect(useStore.getState().serverMessages.c1).toHaveLength(1));
    type("two");
    enter();
    await waitFor(() => expect(useStore.getState().serverMessages.c1).toHaveLength(2));
    expect(useStore.getState().serverMessages.c1.map((m) => m.status)).toEqual(["pending", "pending"]);
    expect(useStore.getState().drafts.c1).toBe("");
    expect(send).toHaveBeenCalledTimes(1);
    await act(async () => first.resolve({ id: "srv-1" }));
    await waitFor(() =>
      expect(useStore.getState().serverMessages.c1.map((m) => [m.id, m.content, m.status])).toEqual([
        ["srv-1", "one", "confirmed"],
        ["srv-2", "two", "confirmed"],
      ]),
    );
    expect(send.mock.calls.map((c) => [c[0], (c[1] as { content: string }).content])).toEqual([
      ["c1", "one"],
      ["c1", "two"],
    ]);
  });

  it("a DM goes to its bot and is handed off; a refusal marks it failed", async () => {
    useStore.setState({
      dmMode: true,
      currentChannelId: "d1",
      dmChannels: [{ id: "d1", friendId: "300000001", friendName: "Ostrel", unreadCount: 0, member_count: 2 }],
    });
    vi.spyOn(api, "getDmChannelMembers").mockRejectedValue(new Error("offline"));
    const send = vi.spyOn(api, "sendMessage").mockRejectedValue(new Error("消息违规"));
    render(createElement(MessageInput));
    type("你好");
    fireEvent.click(screen.getByTestId("send"));
    await waitFor(() => expect(useStore.getState().serverMessages.d1?.[0]?.status).toBe("failed"));
    expect((send.mock.calls[0][1] as { mentioned_ids: string[] }).mentioned_ids).toEqual(["300000001"]);
    expect(handOff).toHaveBeenCalledWith(
      expect.objectContaining({ channelId: "d1", content: "你好", botId: "300000001", senderId: "200001" }),
    );
    expect(useStore.getState().serverMessages.d1[0].error).toContain("违规");
  });
});

describe("channel settings members", () => {
  const open = () =>
    render(
      createElement(ChannelSetting, {
        isOpen: true,
        onClose: () => undefined,
        serverId: "s1",
        channelId: "c1",
        channelName: "大厅",
      }),
    );

  it("loads when the tab shows, keeps the search across tabs and loads again on return", async () => {
    const members = vi.spyOn(api, "getChannelMembers").mockResolvedValue([
      { user_id: "200002", username: "bob", online_status: "online" },
      { user_id: "200003", username: "carol" },
    ]);
    open();
    expect(members).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText("频道成员"));
    await waitFor(() => expect(screen.getAllByTestId("channel-member")).toHaveLength(2));
    expect(screen.getByText("1 在线 · 1 离线 · 共 2 名")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("搜索成员"), { target: { value: "car" } });
    expect(screen.getAllByTestId("channel-member")).toHaveLength(1);
    fireEvent.click(screen.getByText("频道资料"));
    fireEvent.click(screen.getByText("频道成员"));
    expect((screen.getByPlaceholderText("搜索成员") as HTMLInputElement).value).toBe("car");
    await waitFor(() => expect(members).toHaveBeenCalledTimes(2));
  });

  it("a failed load shows no members", async () => {
    vi.spyOn(api, "getChannelMembers").mockRejectedValue(new Error("down"));
    open();
    fireEvent.click(screen.getByText("频道成员"));
    await waitFor(() => expect(screen.getByText("暂无成员")).toBeTruthy());
    expect(screen.getByText("0 在线 · 0 离线 · 共 0 名")).toBeTruthy();
  });
});

describe("a composer only for the conversation the heading names", () => {
  // The current channel as a sign-in may leave it: none, one the lists do not hold, a
  // community channel while 消息 is on, and the listed ones.
  it.each([
    ["no current channel", { currentChannelId: null }, false],
    ["a channel no list holds", { currentChannelId: "gone" }, false],
    ["a community channel under 消息", { currentChannelId: "c1", dmMode: true }, false],
    ["a listed DM under 消息", { currentChannelId: "d1", dmMode: true }, true],
    ["a community channel under 群组", { currentChannelId: "c1" }, true],
  ])("%s", async (_name, state, live) => {
    vi.spyOn(api, "getChannelMembers").mockResolvedValue([]);
    const send = vi.spyOn(api, "sendMessage").mockResolvedValue({ id: "srv-1" } as never);
    act(() => useStore.setState(state));
    render(createElement(MessageInput));
    expect(screen.queryByTestId("editor") !== null).toBe(live);
    const shut = screen.queryByTestId("composer-shut");
    expect(shut !== null).toBe(!live);
    if (shut) {
      // Shut: nothing takes text, and no button sends.
      expect(shut.querySelector("[contenteditable]")).toBeNull();
      for (const b of shut.querySelectorAll("button")) expect((b as HTMLButtonElement).disabled).toBe(true);
      fireEvent.keyDown(shut.querySelector(".editor")!, { key: "Enter" });
      expect(send).not.toHaveBeenCalled();
    }
    await settle();
  });
});

describe("a send goes only where the heading points", () => {
  it("a line sent as the place changes under the composer goes nowhere", async () => {
    vi.spyOn(api, "getChannelMembers").mockResolvedValue([]);
    const send = vi.spyOn(api, "sendMessage").mockResolvedValue({ id: "srv-1" } as never);
    render(createElement(MessageInput));
    const el = screen.getByTestId("editor");
    el.innerHTML = "给大厅的";
    fireEvent.input(el);
    // 消息 comes on in the same moment as the Enter, before the composer draws again: the
    // heading no longer names 大厅, and the line must not go there.
    act(() => {
      useStore.setState({ dmMode: true });
      fireEvent.keyDown(el, { key: "Enter" });
    });
    await settle();
    expect(send).not.toHaveBeenCalled();
  });
});
