// A reply posted as the bot: under the token this device holds for it, with the turn's kind and
// mentions; without a token or when the post fails it says why and reports false.
import { beforeEach, describe, expect, it, vi } from "vitest";

const h = vi.hoisted(() => ({
  identity: {} as Record<string, unknown>,
  posts: [] as unknown[][],
  postFails: false,
}));
vi.mock("../src/shell/shell", async (orig) => ({
  ...(await orig<typeof import("../src/shell/shell")>()),
  invoke: async (cmd: string, args: { key: string }) =>
    cmd === "read_pindle_config" && args.key === "bot-identity" ? h.identity : null,
}));
vi.mock("../src/api/client", async (orig) => {
  const real = await orig<typeof import("../src/api/client")>();
  return {
    ...real,
    api: Object.assign(Object.create(real.api), {
      sendBotMessage: async (...args: unknown[]) => {
        if (h.postFails) throw new Error("HTTP 500");
        h.posts.push(args);
      },
    }),
  };
});

import { postAsBot } from "../src/relay/turnRelay";

describe("posting a reply as the bot", () => {
  beforeEach(() => {
    h.identity = { ostrel: { token: "tok-1" }, other: { token: "tok-2" } };
    h.posts = [];
    h.postFails = false;
  });

  it.each([
    { kind: "dm" as const, mentions: undefined, sent: [] },
    { kind: "group" as const, mentions: () => ["200001"], sent: ["200001"] },
  ])("$kind: posts under the bot's token with the turn's mentions", async ({ kind, mentions, sent }) => {
    expect(await postAsBot("T", "post", "ostrel", "c1", "你好", kind, mentions)).toBe(true);
    expect(h.posts).toEqual([["tok-1", "c1", "你好", kind, sent]]);
  });

  it.each([
    { name: "no token for the bot", identity: { other: { token: "tok-2" } }, fails: false, says: "现有 key: other" },
    { name: "an empty identity file", identity: {}, fails: false, says: "现有 key: (空)" },
    { name: "the post fails", identity: { ostrel: { token: "tok-1" } }, fails: true, says: "post failed:" },
  ])("$name: reports false and says why", async ({ identity, fails, says }) => {
    h.identity = identity;
    h.postFails = fails;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const mentions = vi.fn(() => ["200001"]);
    try {
      expect(await postAsBot("T", "post", "ostrel", "c1", "你好", "group", mentions)).toBe(false);
      expect(String(warn.mock.calls[0]?.[0])).toContain(says);
      expect(String(warn.mock.calls[0]?.[0]).startsWith("[T] ")).toBe(true);
      if (!fails) expect(mentions).not.toHaveBeenCalled();
    } finally {
      warn.mockRestore();
    }
    expect(h.posts).toEqual([]);
  });
});
