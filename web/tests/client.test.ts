import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiService, communitiesWithPermission, generateMessageId, shapeDm, shapeUnreadBatch } from "../src/api/client";
import { acceptableBase, wsUrl } from "../src/api/base";
import { requestIdOf } from "../src/chat/AddFriendModal";

type Call = { url: string; init: RequestInit };

function fakeFetch(answer: (call: Call) => Response | Promise<Response>) {
  const calls: Call[] = [];
  const fn = (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return Promise.resolve(answer({ url, init }));
  };
  return { calls, fn };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });
const headersOf = (c: Call) =>
  Object.fromEntries(Object.entries(c.init.headers as Record<string, string>).map(([k, v]) => [k.toLowerCase(), v]));

describe("request", () => {
  let now = 1_000_000;
  beforeEach(() => {
    vi.useFakeTimers();
    now = 1_000_000;
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ["GET", undefined, undefined],
    ["DELETE", undefined, undefined],
    ["POST", undefined, "application/json"],
    ["PUT", "{}", "application/json"],
    ["DELETE", "{}", "application/json"],
  ])("%s with body %s sends content type %s", async (method, body, type) => {
    const f = fakeFetch(() => json(200, { ok: 1 }));
    const api = new ApiService(() => "http://127.0.0.1:1", f.fn);
    api.setToken("tok");
    expect(await api.request("/x", { method, body })).toEqual({ ok: 1 });
    expect(headersOf(f.calls[0])["content-type"]).toBe(type);
    expect(headersOf(f.calls[0]).authorization).toBe("Bearer tok");
    expect(f.calls[0].url).toBe("http://127.0.0.1:1/x");
  });

  it("lets the caller's headers override the content type", async () => {
    const f = fakeFetch(() => json(200, {}));
    const api = new ApiService(() => "", f.fn);
    await api.request("/x", { method: "POST", headers: { "Content-Type": "text/plain" } });
    expect(headersOf(f.calls[0])["content-type"]).toBe("text/plain");
  });

  it.each([
    [json(400, { message: "账号或密码错误" }), "账号或密码错误"],
    [json(500, { detail: "x" }), "HTTP 500"],
    [new Response("<html>bad gateway</html>", { status: 502 }), "Request failed (HTTP 502)"],
  ])("a failure status fails with the body's message or a fallback (%#)", async (response, text) => {
    const api = new ApiService(() => "", fakeFetch(() => response).fn);
    await expect(api.request("/x")).rejects.toThrow(text);
  });

  it("ten 401s in a minute: the token goes with the first, the handler runs once, then again after a minute", async () => {
    const api = new ApiService(
      () => "",
      fakeFetch(() => json(401, { message: "unauthorized" })).fn,
      () => now,
    );
    const handler = vi.fn();
    api.onUnauthorized(handler);
    api.setToken("tok");
    for (let i = 0; i < 10; i++) {
      await expect(api.request("/x")).rejects.toThrow("unauthorized");
      expect(api.token).toBeNull();
      now += 5000;
    }
    await vi.runAllTimersAsync();
    expect(handler).toHaveBeenCalledTimes(1);
    now += 15_001;
    await expect(api.request("/x")).rejects.toThrow();
    await vi.runAllTimersAsync();
    expect(handler).toHaveBeenCalledTimes(2);
  });

  it("a held request fails at 30 s, not before", async () => {
    const hung = (_: string, init: RequestInit) =>
      new Promise<Response>((_, reject) => init.signal?.addEventListener("abort", () => reject(init.signal?.reason)));
    const api = new ApiService(() => "", hung);
    const p = api.request("/slow");
    const settled = vi.fn();
    p.then(settled, settled);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(p).rejects.toThrow("请求超时");
  });

  it("sends bot messages with X-Bot-Auth and no time-out; unread batch of nothing asks nothing", async () => {
    const f = fakeFetch(() => json(200, { id: "m1" }));
    const api = new ApiService(() => "http://h", f.fn);
    api.setToken("user");
    await api.sendBotMessage("bot-token", "dm1", "hi", "dm", [], "id1");
    const h = headersOf(f.calls[0]);
    expect([h["x-bot-auth"], h.authorization]).toEqual(["bot-token", "Bearer user"]);
    expect(JSON.parse(String(f.calls[0].init.body))).toEqual({
      channel_id: "dm1",
      channel_type: "dm",
      content: "hi",
      id: "id1",
    });
    expect(f.calls[0].init.signal).toBeUndefined();
    expect(await api.getChannelUnreadBatch([])).toEqual({});
    expect(f.calls).toHaveLength(1);
  });
});

describe("answer shaping", () => {
  it("communities get the guild's role and level, else owner 5 / member 2", () => {
    const out = communitiesWithPermission(
      [
        { id: 1, owner_id: "100001" },
        { id: 2, owner_id: "100009" },
        { id: 3, owner_id: "100009" },
      ],
      [{ id: 3, role: "admin", permission_level: 4 }],
      "100001",
    );
    expect(out.map((c) => [c.role, c.permission_level])).toEqual([
      ["owner", 5],
      ["member", 2],
      ["admin", 4],
    ]);
  });

  it.each([
    [
      { id: 7, peer_id: 900000001, display_name: "Ostrel", last_message_at: 1700000000 },
      { friendId: "900000001", friendName: "Ostrel", lastMessageAt: 1700000000000, member_count: 2, unreadCount: 0 },
    ],
    [
      { id: 8, member_count: 4 },
      { friendId: "8", friendName: "群聊(4人)" },
    ],
    [
      { id: 9, friendId: "x" },
      { friendId: "x", friendName: "未命名" },
    ],
  ])("getDMs shapes %j", (entry, expected) => expect(shapeDm(entry)).toMatchObject(expected));

  it("unread counts become numbers", () =>
    expect(shapeUnreadBatch({ data: { a: 2, b: "3", c: "x" } })).toEqual({ a: 2, b: 3, c: 0 }));

  it("message ids are seconds then six digits", () =>
    expect(generateMessageId(1_700_000_000_999, 0.000042)).toBe("1700000000000042"));
});

describe("base address", () => {
  it.each([
    ["https://pindle.example.com/", "https://pindle.example.com"],
    ["http://127.0.0.1:47124", "http://127.0.0.1:47124"],
    ["http://localhost:1", "http://localhost:1"],
    ["http://pindle.example.com", null],
    ["ftp://x", null],
    ["", null],
  ])("%s → %s", (url, ok) => expect(acceptableBase(url)).toBe(ok));
  it("the socket follows the scheme", () => {
    expect(wsUrl("https://a.b")).toBe("wss://a.b/ws");
    expect(wsUrl("http://127.0.0.1:5")).toBe("ws://127.0.0.1:5/ws");
  });
});

describe("friend requests", () => {
  it.each([
    [{ id: 42 }, "42"],
    [{ data: { request_id: "r1" } }, "r1"],
    [{ success: true }, null],
    [null, null],
  ])("the id to cancel with comes from the answer %j", async (answer, id) => {
    expect(requestIdOf(answer)).toBe(id);
  });
});

describe("getApiBase", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    delete (globalThis as any).__SHELL_INTERNALS__;
  });
  it.each([
    [
      "a stored https apiUrl wins",
      { apiUrl: "https://mine.example" },
      "http://127.0.0.1:47124",
      "https://mine.example",
    ],
    [
      "a stored plain-http remote apiUrl is ignored",
      { apiUrl: "http://evil.example" },
      "http://127.0.0.1:47124",
      "http://127.0.0.1:47124",
    ],
    ["nothing stored: the shell's address", null, "http://127.0.0.1:47124", "http://127.0.0.1:47124"],
    ["nothing anywhere: the public origin", null, undefined, "https://pindle.quennet.com"],
    ["an unsafe shell address is not used", null, "http://evil.example", "https://pindle.quennet.com"],
  ])("%s", async (_, stored, companion, expected) => {
    const { getApiBase } = await import("../src/api/base");
    vi.stubGlobal("localStorage", {
      getItem: (k: string) => (k === "pindle-gateway" && stored ? JSON.stringify(stored) : null),
    });
    if (companion !== undefined)
      (globalThis as any).__SHELL_INTERNALS__ = { companion, metadata: { currentWindow: { label: "main" } } };
    expect(getApiBase()).toBe(expected);
  });
});
