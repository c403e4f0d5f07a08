import { describe, expect, it } from "vitest";
import { decideBootLanding, supervisorPickFailureReason } from "../src/root/landing";

const base = { ready: true, userId: "100001", channelId: null, identitySettled: false, waitedMs: 0, openedFor: null };

describe("decideBootLanding", () => {
  it.each([
    [{ ready: false }, "pending", "not_ready"],
    [{ userId: "  " }, "pending", "not_logged_in"],
    [{ openedFor: "100001", channelId: "dm1" }, "pending", "already_landed"],
    [{ channelId: " dm1 " }, "workbench", "supervisor_channel_ready"],
    [{ identitySettled: true }, "fallback", "identity_settled_without_supervisor"],
    [{ waitedMs: 3000 }, "fallback", "timeout_without_supervisor"],
    [{ waitedMs: 2999 }, "pending", "waiting_for_supervisor"],
    [{ waitedMs: Number.NaN }, "pending", "waiting_for_supervisor"],
  ])("%j → %s/%s", (patch, landing, reason) => {
    expect(decideBootLanding({ ...base, ...patch })).toEqual({ landing, reason });
  });
});

describe("supervisorPickFailureReason", () => {
  it.each([
    [{ botId: "" }, "no_bot_id"],
    [{ botId: "900000001", localBotIds: ["900000002"] }, "bot_not_local"],
    [{ botId: "900000001", localBotIds: [], dmMatchCount: 2.7 }, "dm_ambiguous"],
    [{ botId: "900000001", localBotIds: ["900000001"], dmMatchCount: 1 }, "dm_not_found"],
    [{ botId: "900000001", dmMatchCount: "5" }, "dm_not_found"],
  ])("%j → %s", (input, reason) => expect(supervisorPickFailureReason(input)).toBe(reason));
});
