import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../src/api/client";
import { getBotNames, setBotNames } from "../src/chat/botNames";
import { shapeSynced } from "../src/chat/messageSync";
import { useStore } from "../src/store/store";
import {
  handleIncoming,
  isChatMessage,
  normalizeMentionedIds,
  normalizeMentions,
  resetServerSyncForTests,
  shouldCallReadStatus,
} from "../src/sync/serverSync";

describe("live-sync frames", () => {
  it.each([
    [
      ["a", "b"],
      ["a", "b"],
    ],
    ['["300000001"]', ["300000001"]],
    ["not json", []],
    ['{"a":1}', []],
    [null, []],
  ])("mentioned ids %j → %j", (value, ids) => expect(normalizeMentionedIds(value)).toEqual(ids));

  it("mentions come as a list or its JSON text", () => {
    const m = [{ user_id: "1", name: "n", offset: 0, length: 2 }];
    expect(normalizeMentions(JSON.stringify(m))).toEqual([{ userId: "1", name: "n", offset: 0, length: 2 }]);
    expect(normalizeMentions(m)).toEqual(normalizeMentions(JSON.stringify(m)));
    expect(normalizeMentions("[")).toEqual([]);
  });

  it("a chat frame needs channel, sender and content whatever its type", () => {
    expect(isChatMessage({ type: "whatever", channel_id: "c", sender_id: "s", content: "x" })).toBe(true);
    expect(isChatMessage({ type: "message", channel_id: "c", sender_id: "s", content: "" })).toBe(false);
  });

  it("read marks at most once a second per channel", () => {
    expect([
      shouldCallReadStatus("c1", 1000),
      shouldCallReadStatus("c1", 1999),
      shouldCallReadStatus("c2", 1999),
      shouldCallReadStatus("c1", 2000),
    ]).toEqual([true, false, true, true]);
  });
});

describe("a bot renamed elsewhere", () => {
  const devices = (name: string) => ({ devices: [{ device_id: "d1", bots: [{ bot_id: "300000001", name }] }] });
  const frame = (f: Record<string, unknown>) => handleIncoming(JSON.stringify({ type: "bot_updated", ...f }));

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(100_000);
    resetServerSyncForTests();
    setBotNames({ "300000001": "旧名字" });
    useStore.setState({ serverUser: { id: "100001", username: "u" } as any });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("a frame with the new name renames the bot at once, without asking the service", () => {
    const bots = vi.spyOn(api, "getBots");
    frame({ bot_id: "300000001", name: " 新名字 ", uid: "100001" });
    expect(getBotNames()["300000001"]).toBe("新名字");
    expect(bots).not.toHaveBeenCalled();
  });

  it.each([
    ["a blank name", { bot_id: "300000001", name: "  " }],
    ["no name", { bot_id: "300000001" }],
    ["no bot id", { name: "新名字" }],
  ])("%s reloads the names from the user's bots", async (_label, f) => {
    const bots = vi.spyOn(api, "getBots").mockResolvedValue(devices("服务端名字"));
    frame(f);
    await vi.waitFor(() => expect(getBotNames()["300000001"]).toBe("服务端名字"));
    expect(bots).toHaveBeenCalledWith("100001");
  });

  it("refreshes at most once per 2 s: calls inside the window share one pending refresh", async () => {
    const bots = vi.spyOn(api, "getBots").mockResolvedValue(devices("甲"));
    frame({ bot_id: "300000001", name: "" });
    frame({ bot_id: "300000001", name: "" });
    vi.advanceTimersByTime(500);
    frame({ bot_id: "300000001", name: "" });
    expect(bots).toHaveBeenCalledTimes(1);
    bots.mockResolvedValue(devices("乙"));
    vi.advanceTimersByTime(1499);
    expect(bots).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(bots).toHaveBeenCalledTimes(2);
    await vi.waitFor(() => expect(getBotNames()["300000001"]).toBe("乙"));
    vi.advanceTimersByTime(10_000);
    expect(bots).toHaveBeenCalledTimes(2);
  });

  it("a frame for another user's bots changes nothing", () => {
    const bots = vi.spyOn(api, "getBots");
    frame({ bot_id: "300000001", name: "别人的", uid: "100002" });
    frame({ bot_id: "300000001", uid: "100002" });
    expect(getBotNames()["300000001"]).toBe("旧名字");
    expect(bots).not.toHaveBeenCalled();
  });
});

describe("a reply received live", () => {
  beforeEach(() => {
    resetServerSyncForTests();
    useStore.setState({ serverUser: { id: "100001", username: "u" } as any, serverMessages: {} });
  });

  // The same message, live or reloaded from the history, carries the same quote.
  it.each([
    ["a quote", { quoted_id: "m-1" }, "m-1"],
    ["no quote", {}, undefined],
    ["a null quote", { quoted_id: null }, undefined],
  ])("%s: the live message quotes what its history form quotes", (_label, quote, quotedId) => {
    const fields = { sender_id: "100002", sender_name: "甲", content: "好的", timestamp: 1_700_000_000_000, ...quote };
    handleIncoming(JSON.stringify({ type: "message", channel_id: "c-live", message_id: "m-2", ...fields }));
    const live = useStore.getState().serverMessages["c-live"]?.find((m) => m.id === "m-2");
    const reloaded = shapeSynced({ id: "m-2", ...fields } as any);
    expect(live).toMatchObject({ content: "好的", senderId: "100002" });
    expect(live?.quotedId).toBe(quotedId);
    expect(reloaded.quotedId).toBe(quotedId);
  });
});
