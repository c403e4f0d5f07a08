import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createHeartbeat,
  createJournal,
  createLink,
  linkStatus,
  recoverRuntime,
  resetLinkForTests,
  setLinkDepsForTests,
  startWatchdog,
  statusLabel,
  type Clock,
  type LinkStatus,
} from "../src/workbench/gatewayLink";

const fakeClock: Clock = {
  now: () => Date.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  resetLinkForTests();
  vi.useRealTimers();
});

describe("link back-off", () => {
  it("tries six times, waits 1/2/4/8/16 s, then gives up; a fatal kind stops at once", async () => {
    const seen: string[] = [];
    const link = createLink({
      connect: () => Promise.reject({ kind: "connect", message: "x", hint: "" }),
      journal: createJournal(),
      clock: fakeClock,
      // The try itself shows the attempt without a wait; keep the waits.
      onStatus: (s) => (s.state !== "reconnecting" || s.nextDelayMs !== null) && seen.push(statusLabel(s)),
    });
    await link.start();
    for (const ms of [1000, 2000, 4000, 8000, 16000]) await vi.advanceTimersByTimeAsync(ms);
    expect(seen).toEqual([
      "连接中…",
      "连接断开，重连中（第 1 次，1s 后重试）",
      "连接断开，重连中（第 2 次，2s 后重试）",
      "连接断开，重连中（第 3 次，4s 后重试）",
      "连接断开，重连中（第 4 次，8s 后重试）",
      "连接断开，重连中（第 5 次，16s 后重试）",
      "连接已断开，点击重新连接",
    ]);
    // drop leaves a given-up link alone; reconnectNow tries again.
    link.drop();
    expect(link.status().state).toBe("reconnect-failed");

    const fatal = createLink({
      connect: () => Promise.reject({ kind: "unauthorized", message: "", hint: "" }),
      journal: createJournal(),
      clock: fakeClock,
    });
    await fatal.start();
    expect(fatal.status()).toMatchObject({ state: "offline", attempt: 0, nextDelayMs: null });
    expect(vi.getTimerCount()).toBe(0);
  });

  it("restore confirms what the server has and hands back the rest", () => {
    const j = createJournal();
    j.append("s", "a");
    j.append("s", "b");
    const r = j.restore("s", ["a"]);
    expect(r.skipped).toBe(1);
    expect(r.restored.map((e) => e.content)).toEqual(["b"]);
    expect(j.unconfirmed("s").map((e) => e.content)).toEqual(["b"]);
  });
});

describe("heartbeat", () => {
  it("declares the link dead after 30 s idle and two 5 s waits; activity starts a new idle period", async () => {
    const onDead = vi.fn();
    const hb = createHeartbeat({ ping: () => Promise.resolve(), onDead, clock: fakeClock });
    hb.start();
    await vi.advanceTimersByTimeAsync(30_000 + 5_000);
    expect(hb.failures()).toBe(1);
    hb.noteActivity();
    await vi.advanceTimersByTimeAsync(30_000 + 9_999);
    expect(onDead).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(onDead).toHaveBeenCalledWith(2);
  });
});

// The watchdog against a fake native side: events by agent, connect answers by script.
function fakeNative(opts: { failConnect?: () => boolean } = {}) {
  const handlers = new Map<string, ((e: { payload: unknown }) => void)[]>();
  const calls: { cmd: string; args: any }[] = [];
  setLinkDepsForTests({
    clock: fakeClock,
    invoke: async (cmd: string, args?: any) => {
      calls.push({ cmd, args });
      if (cmd === "bq_connect") {
        if (opts.failConnect?.()) throw { kind: "connect", message: "refused", hint: "" };
        return { serverSessionId: "s1", state: "connected", resumed: false, messageCount: 0 } as never;
      }
      if (cmd === "bq_history") return { messages: [] } as never;
      return null as never;
    },
    listen: async (event: string, handler: any) => {
      const list = handlers.get(event) ?? [];
      list.push(handler);
      handlers.set(event, list);
      return () =>
        handlers.set(
          event,
          (handlers.get(event) ?? []).filter((h) => h !== handler),
        );
    },
  });
  return {
    calls,
    emit: (event: string, payload: unknown) => (handlers.get(event) ?? []).forEach((h) => h({ payload })),
  };
}

describe("watchdog", () => {
  it("a dead heartbeat is watched again after the reconnect; another agent's heartbeat counts for nothing", async () => {
    const native = fakeNative();
    const statuses: LinkStatus[] = [];
    const disconnected = vi.fn();
    await startWatchdog({ status: (s) => statuses.push(s), disconnected });
    expect(linkStatus().state).toBe("connected");

    // Heartbeats of another conversation's agent do not keep this link alive.
    for (let i = 0; i < 8; i++) {
      await vi.advanceTimersByTimeAsync(5_000);
      native.emit("bq:heartbeat", { agent: "writer", ping: 1, pong: 1 });
    }
    expect(disconnected).toHaveBeenCalledTimes(1);
    expect(linkStatus()).toMatchObject({ state: "reconnecting", attempt: 0, nextDelayMs: 1000 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(linkStatus().state).toBe("connected");

    // After that reconnect the heartbeat runs again and catches the next silence.
    await vi.advanceTimersByTimeAsync(40_000);
    expect(disconnected).toHaveBeenCalledTimes(2);

    // Its own agent's heartbeat keeps it up.
    await vi.advanceTimersByTimeAsync(1000);
    const before = disconnected.mock.calls.length;
    for (let i = 0; i < 20; i++) {
      await vi.advanceTimersByTimeAsync(5_000);
      native.emit("bq:heartbeat", { agent: "ostrel", ping: 1, pong: 1 });
    }
    expect(disconnected).toHaveBeenCalledTimes(before);
  });

  it("bq:state of the link's agent: disconnected drops at once, connected while retrying reconnects", async () => {
    let refuse = false;
    const native = fakeNative({ failConnect: () => refuse });
    await startWatchdog();
    native.emit("bq:state", { agent: "writer", state: "disconnected" });
    expect(linkStatus().state).toBe("connected");
    refuse = true;
    native.emit("bq:state", { agent: "ostrel", state: "disconnected" });
    expect(linkStatus().state).toBe("reconnecting");
    await vi.advanceTimersByTimeAsync(1000);
    expect(linkStatus()).toMatchObject({ state: "reconnecting", attempt: 1 });
    refuse = false;
    native.emit("bq:state", { agent: "ostrel", state: "connected" });
    await vi.advanceTimersByTimeAsync(0);
    expect(linkStatus().state).toBe("connected");
  });
});

it.each([
  [{ port: 0 }, { ok: false, kind: "port", message: "运行时已启动但未拿到端口，请重启应用" }],
  [null, { ok: false, kind: "port" }],
  [{ port: 42617, pid: 9 }, { ok: true }],
])("recoverRuntime %j", async (answer, want) => {
  expect(await recoverRuntime({ invoke: async () => answer as never })).toMatchObject(want);
});

it.each([
  ["运行时启动超时（30s）", "health"],
  ["运行时已启动但未拿到端口", "port"],
  ["运行时启动失败：x", "start"],
  ["", "unknown"],
])("recoverRuntime classifies %j as %s", async (text, kind) => {
  const r = await recoverRuntime({ invoke: async () => Promise.reject(text) });
  expect(r).toMatchObject({ ok: false, kind });
  if (!text) expect(r.ok === false && r.message).toBe("运行时恢复失败（未知原因）");
});
