// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, renderHook, waitFor } from "@testing-library/react";
import { api } from "../src/api/client";
import { installFakeShell } from "../src/shell/fake-shell";
import { useBotPresence } from "../src/relay/mainAgent";
import { useStore } from "../src/store/store";
import { updateLocalBotIdsCache } from "../src/store/localBotCache";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  useStore.setState({ serverUser: null, botOnlineStatuses: {} });
  updateLocalBotIdsCache([]);
});

describe("bot presence", () => {
  it("a bot bound on this machine never reads offline while the service has not heard of it yet", async () => {
    const shell = installFakeShell({ get_device_identity: () => ({ base: "m1", id: "m1_ostrelai", name: "PC" }) });
    vi.spyOn(api, "getBots").mockResolvedValue({
      devices: [
        { device_id: "m1_ostrelai", bots: [{ bot_id: "100000001" }] },
        { device_id: "elsewhere", bots: [{ bot_id: "100000002" }] },
      ],
    } as any);
    vi.spyOn(api, "getBotAgentBinding").mockResolvedValue({ bound: true, agent_id: "ostrelai/ostrel" } as any);
    // Before the sync the service counts both bots offline.
    vi.spyOn(api, "batchGetOnlineStatus").mockResolvedValue({ "100000001": "offline", "100000002": "offline" } as any);
    const synced = vi.spyOn(api, "syncBotStatus").mockResolvedValue({} as any);
    const seen: string[] = [];
    const stop = useStore.subscribe((s) => {
      const v = s.botOnlineStatuses["100000001"];
      if (v && seen.at(-1) !== v) seen.push(v);
    });
    useStore.setState({ dmChannels: [], members: [], botOnlineStatuses: {} });
    useStore.setState({ serverUser: { id: "200001", username: "alice" } as any });
    const hook = renderHook(() => useBotPresence());
    await waitFor(() => expect(synced).toHaveBeenCalled());
    hook.unmount();
    stop();
    shell.remove();
    expect(seen).toEqual(["online"]);
    expect(useStore.getState().botOnlineStatuses["100000002"]).toBe("offline");
  });

  // A fresh data root's first sign-in: the sign-in's round finds no bot on this device, and
  // the main bot is made and bound a moment later. It must read 在线 without waiting a minute.
  it.each([
    { name: "a bot new on this device is reported at once", before: [], after: ["100000001"], rounds: 2 },
    { name: "the same bots again make no extra round", before: ["100000001"], after: ["100000001"], rounds: 1 },
  ])("$name", async ({ before, after, rounds }) => {
    const shell = installFakeShell({ get_device_identity: () => ({ base: "m1", id: "m1_ostrelai", name: "PC" }) });
    updateLocalBotIdsCache(before);
    let bots: { bot_id: string }[] = before.map((bot_id) => ({ bot_id }));
    vi.spyOn(api, "getBots").mockImplementation(async () => ({ devices: [{ device_id: "m1_ostrelai", bots }] }) as any);
    vi.spyOn(api, "getBotAgentBinding").mockResolvedValue({ bound: true, agent_id: "harrowen/ostrel" } as any);
    vi.spyOn(api, "batchGetOnlineStatus").mockResolvedValue({ "100000001": "offline" } as any);
    const botLists = vi.spyOn(api, "getBots");
    vi.spyOn(api, "syncBotStatus").mockResolvedValue({} as any);
    useStore.setState({ dmChannels: [], members: [], botOnlineStatuses: {} });
    useStore.setState({ serverUser: { id: "200001", username: "alice" } as any });
    const hook = renderHook(() => useBotPresence());
    // The sign-in's round: local bots, then the status refresh.
    await waitFor(() => expect(botLists).toHaveBeenCalledTimes(2));
    bots = after.map((bot_id) => ({ bot_id }));
    updateLocalBotIdsCache(after);
    if (rounds > 1) await waitFor(() => expect(useStore.getState().botOnlineStatuses["100000001"]).toBe("online"));
    await new Promise((r) => setTimeout(r, 0));
    expect(botLists).toHaveBeenCalledTimes(rounds * 2);
    hook.unmount();
    shell.remove();
  });
});
