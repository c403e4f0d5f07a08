// Service notices in a bot's DM or a group are shown, never handed to an agent as a turn.
import { droppedMessageNotice } from "../src/relay/agentConnections";
import { beforeEach, describe, expect, it, vi } from "vitest";

const relay = vi.hoisted(() => ({ dm: vi.fn(async () => undefined), group: vi.fn(async () => undefined) }));
vi.mock("../src/relay/dmRelay", async (orig) => ({
  ...(await orig<typeof import("../src/relay/dmRelay")>()),
  isDmChannel: (c: string) => useStore.getState().dmChannels.some((d) => d.id === c),
  getDmBotId: () => "300000001",
  handleDmMessage: relay.dm,
}));
vi.mock("../src/relay/groupMentions", async (orig) => ({
  ...(await orig<typeof import("../src/relay/groupMentions")>()),
  handleGroupMention: relay.group,
}));
vi.mock("../src/store/localBotCache", async (orig) => ({
  ...(await orig<typeof import("../src/store/localBotCache")>()),
  getLocalBotIds: () => ["300000001"],
}));
vi.mock("../src/api/client", async (orig) => {
  const real = await orig<typeof import("../src/api/client")>();
  return {
    ...real,
    api: new Proxy(real.api, {
      get: (t, k) =>
        k === "getChannelMembers" ? async () => [] : k === "updateReadStatus" ? async () => undefined : (t as any)[k],
    }),
  };
});

import { handleIncoming, resetServerSyncForTests } from "../src/sync/serverSync";
import { useStore } from "../src/store/store";

const DM = "30000000199100001";
let n = 0;
const frame = (senderId: string, senderType: string, extra: Record<string, unknown> = {}) =>
  JSON.stringify({
    type: "message",
    message_id: `m${++n}`,
    channel_id: DM,
    sender_id: senderId,
    sender_type: senderType,
    sender_name: "x",
    content: "服务器将在今晚维护",
    timestamp: Date.now(),
    ...extra,
  });

describe("service notices", () => {
  beforeEach(() => {
    resetServerSyncForTests();
    relay.dm.mockClear();
    relay.group.mockClear();
    useStore.setState({
      serverUser: { id: "100001" } as any,
      dmChannels: [{ id: DM, friendId: "300000001" } as any],
      groupChannels: [],
    });
  });

  it.each([
    ["the owner", "100001", "user", 1],
    ["another user", "100002", "user", 1],
    ["a system account", "000002", "system", 0],
    ["a monitor account", "000003", "system", 0],
    ["another bot", "300000009", "bot", 0],
  ])("a DM message from %s (%s, %s) reaches the relay %i time(s)", async (_who, sender, type, times) => {
    handleIncoming(frame(sender, type));
    await Promise.resolve();
    expect(relay.dm).toHaveBeenCalledTimes(times);
  });

  it("a notice that names a local bot is not a mention for its agent", async () => {
    useStore.setState({ dmChannels: [], groupChannels: [{ id: "g1" } as any] });
    handleIncoming(frame("000002", "system", { channel_id: "g1", mentioned_ids: ["300000001"] }));
    handleIncoming(frame("100002", "user", { channel_id: "g1", mentioned_ids: ["300000001"] }));
    await vi.waitFor(() => expect(relay.group).toHaveBeenCalledTimes(1));
    expect(relay.group.mock.calls[0][4]).toBe("100002");
  });
});

describe("a queued message the native side gave up on", () => {
  it.each([
    [
      { state: "dropped", agent: "ostrel", content: "帮我 查一下\n天气" },
      "发给 ostrel 的消息「帮我 查一下 天气」没有发出：连接中断，不会自动重发，请重新发送",
    ],
    [
      { state: "dropped", agent: "ostrel", content: "一".repeat(31) },
      `发给 ostrel 的消息「${"一".repeat(30)}…」没有发出：连接中断，不会自动重发，请重新发送`,
    ],
    [{ state: "dropped" }, "发给 智能体 的消息没有发出：连接中断，不会自动重发，请重新发送"],
    [{ state: "disconnected", agent: "ostrel" }, null],
    [null, null],
  ])("%j → %s", (payload, text) => expect(droppedMessageNotice(payload as any)).toBe(text));
});
