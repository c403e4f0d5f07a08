// The machine may run any locale (C.UTF-8 reads as en-US): the page's times are Chinese.
import { describe, expect, it } from "vitest";
import { notificationTime } from "../src/workbench/NotificationBell";
import { formatTime } from "../src/chat/MessageList";
import { localTime } from "../src/settings/account/accountRules";
import { humanizeAgo } from "../src/settings/email/emailRules";

const at = new Date(2026, 11, 30, 10, 10, 9).getTime();

describe("times follow the page's language", () => {
  it.each([
    ["a notification's time", () => notificationTime(at), "2026/12/30 10:10:09"],
    ["a notification's time given as text", () => notificationTime(String(at)), "2026/12/30 10:10:09"],
    ["a message's time", () => formatTime(at), "12/30 10:10"],
    ["a login device's time", () => localTime(at), "2026/12/30 10:10:09"],
    ["an e-mail account's old sync", () => humanizeAgo(at, at + 40 * 86400_000), "2026/12/30"],
  ])("%s", (_name, text, expected) => {
    expect(text()).toBe(expected);
    expect(text()).not.toMatch(/AM|PM/);
  });
});
