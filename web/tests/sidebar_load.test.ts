import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "../src/api/client";
import { useStore } from "../src/store/store";
import { loadDirectMessages } from "../src/chat/sidebarLoad";
import { forgetOnce } from "../src/timing/timing";

const dm = { id: "dm1", friendId: "200002", friendName: "bob", avatar: "/a.png" };
const groups = [
  { id: "9501", name: "旧群", lastMessageAt: 1 },
  { id: "9502", name: "新群", lastMessageAt: 2 },
];

beforeEach(() => {
  forgetOnce();
  useStore.setState({ dmChannels: [], groupChannels: [], serverMessages: {} });
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(api, "syncMessages").mockResolvedValue({ messages: [] } as any);
});
afterEach(() => vi.restoreAllMocks());

describe("direct messages and group chats load each on its own", () => {
  it.each([
    ["both answer", true, true, ["dm1"], ["9502", "9501"]],
    ["the DM list fails", false, true, [], ["9502", "9501"]],
    ["the group list fails", true, false, ["dm1"], []],
  ])("%s", async (_name, dmsAnswer, groupsAnswer, dmIds, groupIds) => {
    vi.spyOn(api, "getDMs").mockImplementation(async () => {
      if (!dmsAnswer) throw new Error("502");
      return [{ ...dm }] as any;
    });
    vi.spyOn(api, "getGroups").mockImplementation(async () => {
      if (!groupsAnswer) throw new Error("502");
      return groups as any;
    });
    await loadDirectMessages("200001");
    const st = useStore.getState();
    expect(st.dmChannels.map((d) => d.id)).toEqual(dmIds);
    expect(st.groupChannels.map((g) => g.id)).toEqual(groupIds);
  });

  it("a failed DM list is fetched again on the next mount; the loaded groups are not", async () => {
    const getDMs = vi
      .spyOn(api, "getDMs")
      .mockRejectedValueOnce(new Error("502"))
      .mockResolvedValue([{ ...dm }] as any);
    const getGroups = vi.spyOn(api, "getGroups").mockResolvedValue(groups as any);
    await loadDirectMessages("200001");
    await loadDirectMessages("200001");
    expect(getDMs).toHaveBeenCalledTimes(2);
    expect(getGroups).toHaveBeenCalledTimes(1);
    expect(useStore.getState().dmChannels.map((d) => d.id)).toEqual(["dm1"]);
  });
});
