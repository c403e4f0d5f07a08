// @vitest-environment jsdom
// Where the message list stands when a channel opens: its remembered place, else its newest
// message, also when the messages arrive after the list was drawn and when the channel was
// left for one with fewer messages. The list's geometry is faked: 100 px a message, a
// 300 px view, positions clamped as a browser clamps them.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { MessageList } from "../src/chat/MessageList";
import { useStore } from "../src/store/store";
import type { ChatMessage } from "../src/store/types";

const VIEW = 300;
const tops = new WeakMap<Element, number>();
const isList = (el: Element) => el.classList.contains("message-list");
const height = (el: Element) => 100 * el.querySelectorAll("[data-testid=message]").length;
const saved: [string, PropertyDescriptor | undefined][] = [];
beforeAll(() => {
  const fake: Record<string, PropertyDescriptor> = {
    scrollHeight: {
      get: function (this: Element) {
        return isList(this) ? Math.max(height(this), VIEW) : 0;
      },
    },
    clientHeight: {
      get: function (this: Element) {
        return isList(this) ? VIEW : 0;
      },
    },
    scrollTop: {
      get: function (this: Element) {
        return Math.max(0, Math.min(tops.get(this) ?? 0, Math.max(height(this), VIEW) - VIEW));
      },
      set: function (this: Element, v: number) {
        tops.set(this, Math.max(0, Math.min(v, Math.max(height(this), VIEW) - VIEW)));
      },
    },
  };
  for (const [name, d] of Object.entries(fake)) {
    saved.push([name, Object.getOwnPropertyDescriptor(Element.prototype, name)]);
    Object.defineProperty(Element.prototype, name, { configurable: true, ...d });
  }
});
afterAll(() => {
  for (const [name, d] of saved) if (d) Object.defineProperty(Element.prototype, name, d);
});
beforeEach(() => {
  // Two channels of a community, on 群组: the list shows the channel its heading names.
  const channel = (id: string) => ({ id, name: id, type: "text" });
  useStore.setState({
    dmMode: false,
    workbenchOpen: false,
    servers: [{ id: "s1", name: "一", channels: [channel("a"), channel("b")] }],
  });
});
afterEach(() => {
  cleanup();
  useStore.setState({ currentChannelId: null, serverMessages: {}, channelScrollTop: {} });
});

const messages = (channel: string, n: number, from = 0): ChatMessage[] =>
  Array.from({ length: n }, (_, i) => ({
    id: `${channel}-${from + i}`,
    senderId: "100001",
    senderName: "demo",
    senderType: "user",
    content: `第 ${from + i} 条`,
    timestamp: 1_000_000 + (from + i) * 1000,
    status: "confirmed",
  }));
const list = () => document.querySelector(".message-list") as HTMLElement;
const atBottom = () => list().scrollTop === list().scrollHeight - VIEW;
const open = (id: string) => act(() => useStore.getState().setCurrentChannel(id));
const add = (id: string, list: ChatMessage[]) => act(() => useStore.getState().batchAddServerMessages(id, list));

describe("the message list's place when a channel opens", () => {
  it.each([
    {
      name: "its messages arrive after it opened: the newest is in view",
      steps: () => (open("a"), add("a", messages("a", 30))),
      want: "bottom",
    },
    {
      name: "left at its bottom for an emptier channel, opened again after more came: the newest",
      steps: () => {
        add("a", messages("a", 30));
        add("b", messages("b", 1));
        open("a");
        open("b");
        add("a", messages("a", 5, 30));
        open("a");
      },
      want: "bottom",
    },
    {
      name: "left for a channel whose messages had not come yet: the newest",
      steps: () => (add("a", messages("a", 30)), open("a"), open("b"), open("a")),
      want: "bottom",
    },
    {
      name: "opened while empty, left before anything came, opened when its messages are there",
      steps: () => (open("a"), open("b"), add("a", messages("a", 30)), open("a")),
      want: "bottom",
    },
    {
      name: "left mid-history: back where the user was",
      steps: () => {
        add("a", messages("a", 30));
        add("b", messages("b", 1));
        open("a");
        list().scrollTop = 900;
        fireEvent.scroll(list());
        open("b");
        open("a");
      },
      want: 900,
    },
  ])("$name", ({ steps, want }) => {
    render(<MessageList />);
    steps();
    if (want === "bottom") expect({ top: list().scrollTop, bottom: atBottom() }).toMatchObject({ bottom: true });
    else expect(list().scrollTop).toBe(want);
  });
});
