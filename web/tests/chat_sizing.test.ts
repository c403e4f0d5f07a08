// @vitest-environment jsdom
// The appearance section's 紧凑模式 and scales as the chat style sheet reads them.
import { describe, expect, it } from "vitest";
import { applyChatSizing, chatSizing, installChatSizing } from "../src/settings/appearance/chatSizing";
import { useStore } from "../src/store/store";

describe("chatSizing", () => {
  it.each([
    ["the defaults", undefined, false, "1", "1"],
    ["a record of an older build without the fields", { theme: "浅色" }, false, "1", "1"],
    ["compact and both ends", { compact: true, messageScale: 80, chatScale: 120 }, true, "0.8", "1.2"],
    ["a value in between", { messageScale: 111, chatScale: 90 }, false, "1.11", "0.9"],
    ["out of range is held at the ends", { messageScale: 400, chatScale: 10 }, false, "1.2", "0.8"],
    ["not a number falls back", { messageScale: "big", chatScale: Number.NaN, compact: "yes" }, false, "1", "1"],
  ])("%s", (_, stored, compact, message, chat) => {
    const s = chatSizing(stored as never);
    expect(s.compact).toBe(compact);
    expect(s.vars["--message-font-scale"]).toBe(message);
    expect(s.vars["--chat-font-scale"]).toBe(chat);
  });
});

describe("installChatSizing", () => {
  it("sets the root at once and follows the store", () => {
    useStore.getState().setAppearance({ compact: true, messageScale: 120 });
    const root = document.createElement("html");
    const stop = installChatSizing(root);
    expect(root.classList.contains("chat-compact")).toBe(true);
    expect(root.style.getPropertyValue("--message-font-scale")).toBe("1.2");
    useStore.getState().setAppearance({ compact: false, chatScale: 80 });
    expect(root.classList.contains("chat-compact")).toBe(false);
    expect(root.style.getPropertyValue("--chat-font-scale")).toBe("0.8");
    stop();
    useStore.getState().setAppearance({ compact: true });
    expect(root.classList.contains("chat-compact")).toBe(false);
    applyChatSizing(root, { compact: true });
    expect(root.classList.contains("chat-compact")).toBe(true);
  });
});
