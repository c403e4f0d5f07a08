import { beforeEach, describe, expect, it, vi } from "vitest";
import { addServerMessageTo } from "../src/store/messages";
import { migratePersisted, pickWhitelist, trimMessages } from "../src/store/persist";
import type { ChatMessage } from "../src/store/types";

const msg = (id: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id,
  senderId: "u1",
  content: "hi",
  timestamp: 1000,
  ...extra,
});

describe("persisted state", () => {
  it("keeps the last 10 channels with their last 200 messages", () => {
    const messages: Record<string, ChatMessage[]> = {};
    for (let c = 0; c < 12; c++) messages[`c${c}`] = Array.from({ length: 250 }, (_, i) => msg(`${c}-${i}`));
    const trimmed = trimMessages(messages);
    expect(Object.keys(trimmed)).toEqual(Array.from({ length: 10 }, (_, i) => `c${i + 2}`));
    for (const list of Object.values(trimmed)) {
      expect(list).toHaveLength(200);
      expect(list[0].id.endsWith("-50")).toBe(true);
      expect(list[199].id.endsWith("-249")).toBe(true);
    }
  });

  it.each([
    [
      "a record of another version",
      { messages: { a: [msg("1")] }, currentChannelId: "a", serverToken: "t", serverUser: { id: "u" }, junk: 1 },
    ],
    ["a record without messages", { dmMode: true, serverToken: "t" }],
    ["no record", null],
  ])("migrates %s to the whitelist only", (_, record) => {
    const out = migratePersisted(record);
    expect(out).not.toHaveProperty("serverToken");
    expect(out).not.toHaveProperty("serverUser");
    expect(out).not.toHaveProperty("junk");
    expect(out).toEqual(pickWhitelist(record as Record<string, unknown>));
  });
});

describe("the page store at load", () => {
  beforeEach(() => vi.resetModules());

  it("never restores a sign-in, even from a stored record that holds one", async () => {
    const data = new Map<string, string>();
    data.set(
      "pindle-state",
      JSON.stringify({
        version: 1,
        state: { serverToken: "tok", serverUser: { id: "100001" }, currentChannelId: "c9", dmMode: true },
      }),
    );
    vi.stubGlobal("localStorage", {
      getItem: (k: string) => data.get(k) ?? null,
      setItem: (k: string, v: string) => void data.set(k, v),
      removeItem: (k: string) => void data.delete(k),
    });
    const { useStore } = await import("../src/store/store");
    const st = useStore.getState();
    expect(st.serverToken).toBeNull();
    expect(st.serverUser).toBeNull();
    expect(st.currentChannelId).toBe("c9");
    expect(st.dmMode).toBe(true);
    st.setServerAuth("tok2", { id: "100001" });
    expect(JSON.parse(data.get("pindle-state")!).state).not.toHaveProperty("serverToken");
    vi.unstubAllGlobals();
  });

  it("keeps working in memory when storage writes fail", async () => {
    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
      removeItem: () => undefined,
    });
    const { useStore } = await import("../src/store/store");
    useStore.getState().setDraft("c1", "draft");
    expect(useStore.getState().drafts.c1).toBe("draft");
    for (let i = 0; i < 7; i++) useStore.getState().addPendingFile("c1", { id: `f${i}` });
    expect(useStore.getState().pendingFiles.c1).toHaveLength(6);
    vi.unstubAllGlobals();
  });
});

describe("the page store's writes", () => {
  beforeEach(() => vi.resetModules());

  it("stores its record again only when a kept field changes", async () => {
    const writes: string[] = [];
    vi.stubGlobal("localStorage", {
      getItem: () => null,
      setItem: (_key: string, value: string) => void writes.push(value),
      removeItem: () => undefined,
    });
    const { useStore } = await import("../src/store/store");
    const st = useStore.getState();
    st.setDraft("c1", "draft");
    const stored = writes.length;
    expect(JSON.parse(writes.at(-1)!).state.drafts).toEqual({ c1: "draft" });
    st.addPendingFile("c1", { id: "f1" });
    st.setUserSettingsOpen(true);
    st.setUserSettingsOpen(false);
    expect(writes).toHaveLength(stored);
    st.setDraft("c1", "draft 2");
    expect(writes).toHaveLength(stored + 1);
    expect(JSON.parse(writes.at(-1)!).state.drafts).toEqual({ c1: "draft 2" });
    vi.unstubAllGlobals();
  });
});

describe("incoming server messages", () => {
  const self = "100001";
  const pending = msg("tmp-1", { senderId: self, status: "pending", channelId: "c1", content: "继续" });
  const empty = { server: [], display: [] };
  const ctx = { localBotIds: ["900000001"], selfId: self };

  it.each([
    [
      "own echo confirms the pending message",
      { server: [pending], display: [pending] },
      msg("s-1", { senderId: self, channelId: "c1", content: "继续" }),
      ["s-1"],
      "confirmed",
    ],
    [
      "echo before the send answered (pending only on screen)",
      { server: [], display: [pending] },
      msg("s-1", { senderId: self, channelId: "c1", content: "继续" }),
      ["s-1"],
      "confirmed",
    ],
    [
      "the same text from another sender is added",
      { server: [pending], display: [pending] },
      msg("s-2", { senderId: "100002", channelId: "c1", content: "继续" }),
      ["tmp-1", "s-2"],
      "pending",
    ],
    [
      "the same text in another channel is added",
      { server: [pending], display: [pending] },
      msg("s-3", { senderId: self, channelId: "c2", content: "继续" }),
      ["tmp-1", "s-3"],
      "pending",
    ],
  ])("%s", (_, lists, incoming, ids, firstStatus) => {
    const out = addServerMessageTo(lists, incoming, ctx);
    expect(out.display.map((m) => m.id)).toEqual(ids);
    expect(out.display[0].status).toBe(firstStatus);
    expect(out.server.filter((m) => m.id === incoming.id)).toHaveLength(1);
  });

  it("folds one echo per pending message; a real repeat is a second message", () => {
    let lists: { server: ChatMessage[]; display: ChatMessage[] } = { server: [pending], display: [pending] };
    lists = addServerMessageTo(lists, msg("s-1", { senderId: self, channelId: "c1", content: "继续" }), ctx);
    lists = addServerMessageTo(lists, msg("s-2", { senderId: self, channelId: "c1", content: "继续" }), ctx);
    expect(lists.display.map((m) => [m.id, m.status])).toEqual([
      ["s-1", "confirmed"],
      ["s-2", "confirmed"],
    ]);
  });

  it("replaces by id and marks local bots", () => {
    let lists = addServerMessageTo(empty, msg("a", { senderId: "900000001", content: "v1" }), ctx);
    lists = addServerMessageTo(lists, msg("a", { senderId: "900000001", content: "v2" }), ctx);
    expect(lists.server).toHaveLength(1);
    expect(lists.display[0]).toMatchObject({ content: "v2", senderType: "bot", status: "confirmed" });
  });
});
