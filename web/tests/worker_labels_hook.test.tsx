// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";

const bots = vi.hoisted(() => ({ answers: [] as (() => Promise<unknown>)[], calls: 0 }));

vi.mock("../src/api/client", () => ({
  api: {
    getBots: () => {
      bots.calls++;
      return bots.answers.shift()!();
    },
    getBatchBotBindings: async () => ({ b1: { bound: true, agent_id: "ostrelai/writer" } }),
  },
}));
vi.mock("../src/shell/shell", () => ({ invoke: async () => ({}) }));

import { useWorkerLabels } from "../src/workbench/useWorkerLabels";

describe("the worker names shared by the panels", () => {
  it("a load that failed is asked again by the next panel, a good one is kept", async () => {
    const good = async () => ({ devices: [{ bots: [{ bot_id: "b1", name: "写手" }] }] });
    let fail = (_: Error) => {};
    bots.answers.push(() => new Promise((_, reject) => (fail = reject)), good);

    const first = renderHook(() => useWorkerLabels("u1"));
    await waitFor(() => expect(bots.answers).toHaveLength(1));
    await act(async () => fail(new Error("offline")));
    expect(first.result.current).toEqual({});
    first.unmount();

    const second = renderHook(() => useWorkerLabels("u1"));
    await waitFor(() => expect(second.result.current).toEqual({ writer: "写手" }));
    second.unmount();

    // Kept: a third panel does not ask (no answer is queued, so asking would throw).
    const third = renderHook(() => useWorkerLabels("u1"));
    await waitFor(() => expect(third.result.current).toEqual({ writer: "写手" }));
  });

  it("an alias the names do not know is read again once; a second miss is kept", async () => {
    const early = async () => ({ devices: [{ bots: [] }] });
    const later = async () => ({ devices: [{ bots: [{ bot_id: "b1", name: "写手" }] }] });
    bots.answers.push(early);
    const panel = renderHook(({ named }) => useWorkerLabels("u2", named), {
      initialProps: { named: [] as string[] },
    });
    await waitFor(() => expect(bots.answers).toHaveLength(0));
    expect(panel.result.current).toEqual({});

    // A ticket names the worker bound after the first read.
    bots.answers.push(later);
    panel.rerender({ named: ["writer"] });
    await waitFor(() => expect(panel.result.current).toEqual({ writer: "写手" }));

    // An alias with no named bot: one read again, then no more (no answer is queued for a third).
    bots.answers.push(later);
    panel.rerender({ named: ["writer", "ghost"] });
    await waitFor(() => expect(bots.answers).toHaveLength(0));
    const calls = bots.calls;
    panel.rerender({ named: ["ghost", "writer"] });
    panel.rerender({ named: ["ghost"] });
    await act(async () => {});
    expect(bots.calls).toBe(calls);
    expect(panel.result.current).toEqual({ writer: "写手" });
  });
});
