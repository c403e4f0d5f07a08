// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, renderHook, waitFor } from "@testing-library/react";
import { api } from "../src/api/client";
import { installFakeShell } from "../src/shell/fake-shell";
import { useBotPresence } from "../src/relay/mainAgent";
import { useStore } from "../src/store/store";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  useStore.setState({ serverUser: null, botOnlineStatuses: {} });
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
});
