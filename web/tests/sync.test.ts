import { describe, expect, it } from "vitest";
import { isChatMessage, normalizeMentionedIds, normalizeMentions, shouldCallReadStatus } from "../src/sync/serverSync";

describe("live-sync frames", () => {
  it.each([
    [["a", "b"], ["a", "b"]],
    ['["300000001"]', ["300000001"]],
    ["not json", []],
    ['{"a":1}', []],
    [null, []],
  ])("mentioned ids %j → %j", (value, ids) => expect(normalizeMentionedIds(value)).toEqual(ids));

  it("mentions come as a list or its JSON text", () => {
    const m = [{ user_id: "1", name: "n", offset: 0, length: 2 }];
    expect(normalizeMentions(JSON.stringify(m))).toEqual([{ userId: "1", name: "n", offset: 0, length: 2 }]);
    expect(normalizeMentions(m)).toEqual(normalizeMentions(JSON.stringify(m)));
    expect(normalizeMentions("[")).toEqual([]);
  });

  it("a chat frame needs channel, sender and content whatever its type", () => {
    expect(isChatMessage({ type: "whatever", channel_id: "c", sender_id: "s", content: "x" })).toBe(true);
    expect(isChatMessage({ type: "message", channel_id: "c", sender_id: "s", content: "" })).toBe(false);
  });

  it("read marks at most once a second per channel", () => {
    expect([shouldCallReadStatus("c1", 1000), shouldCallReadStatus("c1", 1999), shouldCallReadStatus("c2", 1999), shouldCallReadStatus("c1", 2000)]).toEqual([true, false, true, true]);
  });
});
