// Opening a bot's conversation from the settings: an existing one is reused, a new one is
// listed first under either shape of the server's answer, and an answer without an id opens
// nothing and leaves the settings open.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../src/api/client";
import { openBotDm } from "../src/settings/bots/botActions";
import { useStore } from "../src/store/store";

const bot = { bot_id: "300000001", name: "小助手", avatar_url: "" } as any;
const other = { id: "other", friendId: "x", friendName: "X", unreadCount: 0, member_count: 2 };

describe("opening a bot's conversation from the settings", () => {
  beforeEach(() => {
    useStore.setState({
      serverUser: { id: "200001", username: "alice" },
      dmChannels: [other],
      currentChannelId: null,
      dmMode: false,
      userSettingsOpen: true,
    } as any);
  });
  afterEach(() => vi.restoreAllMocks());

  it.each([
    { name: "a bare id", answer: { id: "dm-1" } },
    { name: "an id under data", answer: { data: { id: "dm-1" } } },
  ])("$name: the new conversation is listed first and shown", async ({ answer }) => {
    const create = vi.spyOn(api, "createDM").mockResolvedValue(answer as any);
    expect(await openBotDm(bot)).toBe(true);
    expect(create).toHaveBeenCalledWith("200001", ["300000001"]);
    const st = useStore.getState();
    expect(st.dmChannels).toEqual([
      { id: "dm-1", friendId: "300000001", friendName: "小助手", avatar: undefined, unreadCount: 0, member_count: 2 },
      other,
    ]);
    expect([st.currentChannelId, st.dmMode, st.userSettingsOpen]).toEqual(["dm-1", true, false]);
  });

  it("an existing conversation is shown without a new one", async () => {
    useStore.setState({ dmChannels: [other, { ...other, id: "dm-old", friendId: "300000001" }] });
    const create = vi.spyOn(api, "createDM");
    expect(await openBotDm(bot)).toBe(true);
    expect(create).not.toHaveBeenCalled();
    expect(useStore.getState().dmChannels.map((c) => c.id)).toEqual(["other", "dm-old"]);
    expect(useStore.getState().currentChannelId).toBe("dm-old");
  });

  it("an answer without an id opens nothing", async () => {
    vi.spyOn(api, "createDM").mockResolvedValue({} as any);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await openBotDm(bot)).toBe(false);
    const st = useStore.getState();
    expect([st.dmChannels, st.currentChannelId, st.dmMode, st.userSettingsOpen]).toEqual([[other], null, false, true]);
  });
});
