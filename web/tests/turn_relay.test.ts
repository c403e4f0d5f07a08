// A relayed turn's send under the interrupt watch: the watch is up before the send goes out, a
// done that beats the send's answer leaves nothing to report, and a failed send ends the watch.
import { beforeEach, describe, expect, it, vi } from "vitest";

const bridge = vi.hoisted(() => ({ answer: null as null | { resolve(v: unknown): void; reject(e: unknown): void } }));
vi.mock("../src/relay/agentConnections", async (orig) => ({
  ...(await orig<typeof import("../src/relay/agentConnections")>()),
  sendTo: () =>
    new Promise((resolve, reject) => {
      bridge.answer = { resolve, reject };
    }),
}));

import { getInterruptWatchdog, resetAgentTurnsForTests, type TurnOwner } from "../src/relay/agentTurn";
import { sendTurn } from "../src/relay/turnRelay";

const owner = (kind: TurnOwner["kind"]): TurnOwner => ({
  kind,
  channelId: "c1",
  botId: "300000001",
  senderId: "200001",
  turnId: `${kind}-1`,
});

async function sendOut(kind: TurnOwner["kind"]) {
  bridge.answer = null;
  const sent = sendTurn("ostrel", owner(kind), "你好");
  await vi.waitFor(() => expect(bridge.answer).not.toBeNull());
  // Wrapped: an async function returning the promise itself would wait for the send's answer.
  return { sent };
}

describe("a turn sent under the interrupt watch", () => {
  beforeEach(() => {
    resetAgentTurnsForTests();
    getInterruptWatchdog().clear("ostrel");
  });

  it.each(["dm", "group"] as const)(
    "%s: the watch is up while the send is out and stays for the turn",
    async (kind) => {
      const { sent } = await sendOut(kind);
      expect(getInterruptWatchdog().peek("ostrel")).toMatchObject({ kind, channelId: "c1", turnId: `${kind}-1` });
      bridge.answer!.resolve({ ok: true });
      await sent;
      expect(getInterruptWatchdog().isPending("ostrel")).toBe(true);
    },
  );

  it.each(["dm", "group"] as const)("%s: a done before the send's answer leaves no watch behind", async (kind) => {
    const { sent } = await sendOut(kind);
    getInterruptWatchdog().feed("ostrel", { type: "done" } as any);
    bridge.answer!.resolve({ ok: true });
    await sent;
    expect(getInterruptWatchdog().isPending("ostrel")).toBe(false);
  });

  it.each(["dm", "group"] as const)("%s: a failed send ends the watch and passes its error on", async (kind) => {
    const { sent } = await sendOut(kind);
    bridge.answer!.reject({ kind: "rejected", message: "bridge said no" });
    await expect(sent).rejects.toMatchObject({ message: "bridge said no" });
    expect(getInterruptWatchdog().isPending("ostrel")).toBe(false);
  });
});
