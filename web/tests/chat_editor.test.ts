// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { extractMentionsFromEditor } from "../src/chat/MessageContent";

describe("editor content", () => {
  it("leading blanks before a mention: content starts with it at offset 0, ids once each", () => {
    const root = document.createElement("div");
    root.innerHTML =
      '  <span class="mention" data-user-id="300000001" data-user-name="Ostrel">@Ostrel</span> hi <span class="mention" data-user-id="300000001" data-user-name="Ostrel">@Ostrel</span><span class="mention">@ghost</span>';
    const r = extractMentionsFromEditor(root);
    expect(r.content).toBe("@Ostrel hi @Ostrel@ghost");
    expect(r.mentions).toEqual([
      { userId: "300000001", name: "Ostrel", offset: 0, length: 7 },
      { userId: "300000001", name: "Ostrel", offset: 11, length: 7 },
    ]);
    expect(r.mentionedIds).toEqual(["300000001"]);
  });
  it("a script-looking name is only text", () => {
    const root = document.createElement("div");
    root.textContent = "<img src=x onerror=alert(1)>";
    expect(extractMentionsFromEditor(root).content).toBe("<img src=x onerror=alert(1)>");
  });
});
