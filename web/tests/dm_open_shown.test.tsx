// @vitest-environment jsdom
// The conversation the 消息 page shows as current is opened as a click on its row opens it,
// whichever way it became current; the supervisor's is left as it is.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { api } from "../src/api/client";
import { installFakeShell } from "../src/shell/fake-shell";
import { DMChannelList } from "../src/chat/DmList";
import { showAction, shownConversation, type ShownInput } from "../src/chat/markRead";
import { useStore } from "../src/store/store";
import { updateLocalBotIdsCache } from "../src/store/localBotCache";
import type { DmChannel } from "../src/store/types";

const SV = "30000000199200001";
const entry = (id: string, friendId: string, name: string, unreadCount: number, at: number): DmChannel => ({
  id,
  friendId,
  friendName: name,
  unreadCount,
  member_count: 2,
  lastMessageAt: at,
});
const DMS = [
  entry(SV, "300000001", "Ostrel", 4, 3),
  entry("dm1", "200002", "bob", 2, 2),
  entry("dm2", "200003", "wen", 3, 1),
];
const GROUPS = [{ ...entry("g1", "g1", "群", 5, 0), member_count: 3 }];
const history = {
  messages: [
    { id: "m1", senderId: "200002", content: "一" },
    { id: "m2", senderId: "200002", content: "二" },
  ],
};

describe("which conversation the 消息 page shows, and what showing it does", () => {
  const base: ShownInput = {
    dmMode: true,
    workbenchOpen: false,
    workOpen: false,
    userSettingsOpen: false,
    currentChannelId: "dm1",
    dmChannels: DMS,
    groupChannels: GROUPS,
  };
  it.each([
    ["a DM", {}, { id: "dm1", kind: "dm" }],
    ["a group chat", { currentChannelId: "g1" }, { id: "g1", kind: "group" }],
    ["no current channel", { currentChannelId: null }, null],
    ["a channel the lists do not hold", { currentChannelId: "dm9" }, null],
    ["the community view", { dmMode: false }, null],
    ["the workbench over it", { workbenchOpen: true }, null],
    ["the work page over it", { workOpen: true }, null],
    ["settings over it", { userSettingsOpen: true }, null],
  ] as const)("%s", (_name, change, shown) => {
    expect(shownConversation({ ...base, ...change })).toEqual(shown);
  });

  it.each([
    ["any conversation", "dm1", SV, "open"],
    ["any conversation, no supervisor known", "dm1", null, "open"],
    ["the supervisor's", SV, SV, "none"],
  ] as const)("%s", (_name, id, supervisor, want) => {
    expect(showAction(id, supervisor)).toBe(want);
  });
});

describe("the DM list opens the conversation it shows as current", () => {
  let shell: ReturnType<typeof installFakeShell>;
  let mark: ReturnType<typeof vi.spyOn>;
  let identity: Promise<unknown>;
  beforeEach(() => {
    identity = Promise.resolve({ ostrel: { bot_id: "300000001" } });
    shell = installFakeShell({ read_pindle_config: ({ key }) => (key === "bot-identity" ? identity : null) });
    updateLocalBotIdsCache(["300000001"]);
    vi.spyOn(api, "syncMessages").mockResolvedValue(history as any);
    vi.spyOn(api, "getChannelMembers").mockResolvedValue([] as any);
    mark = vi.spyOn(api, "updateReadStatus").mockResolvedValue({} as any);
    useStore.setState({
      serverUser: { id: "200001", username: "alice" },
      dmChannels: DMS.map((d) => ({ ...d })),
      groupChannels: GROUPS.map((g) => ({ ...g })),
      serverMessages: {},
      dmMode: true,
      workbenchOpen: false,
      workOpen: false,
      userSettingsOpen: false,
      workbenchReturnChannelId: null,
      currentChannelId: null,
    });
  });
  afterEach(() => {
    cleanup();
    shell.remove();
    vi.restoreAllMocks();
  });
  const unread = () =>
    Object.fromEntries(useStore.getState().dmChannels.map((d) => [d.friendName, d.unreadCount] as const));
  const list = () => render(createElement(DMChannelList, { onOpenAddFriend: () => undefined }));
  // The supervisor's bot id has been read and every effect of that render has run.
  const settled = async () => {
    await act(async () => {
      await identity;
    });
  };

  // The selection as the page has it when the list is drawn; what the service is told and
  // which counts are left once the list has settled.
  it.each([
    ["a DM", { currentChannelId: "dm1" }, [["dm1", "m2"]], { Ostrel: 4, bob: 0, wen: 3 }, false],
    ["a group chat", { currentChannelId: "g1" }, [["g1", "m2"]], { Ostrel: 4, bob: 2, wen: 3 }, false],
    ["a channel the lists do not hold", { currentChannelId: "dm9" }, [], { Ostrel: 4, bob: 2, wen: 3 }, false],
    [
      "settings over the DM",
      { currentChannelId: "dm1", userSettingsOpen: true },
      [],
      { Ostrel: 4, bob: 2, wen: 3 },
      false,
    ],
    ["the supervisor's DM reached by 消息", { currentChannelId: SV }, [], { Ostrel: 4, bob: 2, wen: 3 }, false],
  ] as const)("%s", async (_name, selection, marked, counts, workbench) => {
    useStore.setState(selection);
    list();
    await settled();
    await waitFor(() => expect(mark.mock.calls).toEqual(marked));
    expect(unread()).toEqual(counts);
    expect(useStore.getState().workbenchOpen).toBe(workbench);
  });

  it("waits for the supervisor's bot id before it opens anything", async () => {
    let answer!: (v: unknown) => void;
    identity = new Promise((r) => (answer = r));
    useStore.setState({ currentChannelId: SV });
    list();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(mark).not.toHaveBeenCalled();
    answer({ ostrel: { bot_id: "300000001" } });
    await settled();
    // Known as the supervisor's, it is neither opened on the workbench nor marked read.
    act(() => useStore.setState({ currentChannelId: "dm1" }));
    await waitFor(() => expect(mark.mock.calls).toEqual([["dm1", "m2"]]));
    expect(useStore.getState().workbenchOpen).toBe(false);
    expect(unread().Ostrel).toBe(4);
  });

  it("opens what the workbench returns to and what a late list brings, once per showing; a click once", async () => {
    useStore.setState({ currentChannelId: SV, workbenchOpen: true, workbenchReturnChannelId: "dm1" });
    list();
    await settled();
    expect(mark).not.toHaveBeenCalled();
    act(() => useStore.getState().closeWorkbench());
    await waitFor(() => expect(mark.mock.calls).toEqual([["dm1", "m2"]]));
    expect(unread()).toEqual({ Ostrel: 4, bob: 0, wen: 3 });
    // A click on another row opens it once, not again as the row then shown.
    fireEvent.click(screen.getAllByTestId("dm-row").find((r) => r.textContent?.includes("wen"))!);
    await waitFor(() =>
      expect(mark.mock.calls).toEqual([
        ["dm1", "m2"],
        ["dm2", "m2"],
      ]),
    );
    expect(unread()).toEqual({ Ostrel: 4, bob: 0, wen: 0 });
    // The workbench over it and closed again: shown anew, opened anew.
    act(() => useStore.setState({ dmChannels: useStore.getState().dmChannels.map((d) => ({ ...d, unreadCount: 1 })) }));
    act(() => useStore.getState().openWorkbench(SV));
    act(() => useStore.getState().closeWorkbench());
    await waitFor(() => expect(mark.mock.calls).toHaveLength(3));
    expect(unread()).toEqual({ Ostrel: 1, bob: 1, wen: 0 });
    // The current conversation before its list is in: opened when the list comes.
    act(() => useStore.setState({ dmChannels: [], currentChannelId: "dm1" }));
    await settled();
    expect(mark.mock.calls).toHaveLength(3);
    act(() => useStore.setState({ dmChannels: DMS.map((d) => ({ ...d })) }));
    await settled();
    await waitFor(() => expect(mark.mock.calls).toHaveLength(4));
    expect(mark.mock.calls[3]).toEqual(["dm1", "m2"]);
    expect(unread()).toEqual({ Ostrel: 4, bob: 0, wen: 3 });
  });
});
