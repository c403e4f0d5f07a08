// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { insertTranscribedText, removeInsertedText } from "../src/chat/voice";

function editor(text: string) {
  const el = document.createElement("div");
  el.contentEditable = "true";
  el.textContent = text;
  document.body.appendChild(el);
  return el;
}

describe("recognised text in the editor", () => {
  it.each([
    ["an empty editor takes the text as it is", "", "你好。", "你好。"],
    ["the end of a written line gets a line break first", "第一行", "你好。", "第一行\n你好。"],
    ["a line that already ends in a break gets none", "第一行\n", "你好。", "第一行\n你好。"],
  ])("%s", (_n, before, text, after) => {
    const el = editor(before);
    const inputs: string[] = [];
    el.addEventListener("input", () => inputs.push(el.textContent ?? ""));
    const record = insertTranscribedText(el, null, text);
    expect(el.textContent).toBe(after);
    expect(inputs).toEqual([after]);
    expect(removeInsertedText(el, record)).toBe(true);
    expect(el.textContent).toBe(before);
  });

  it("inserting before existing text puts a break after; a removed payload cannot be undone", () => {
    const el = editor("后面的字");
    const range = document.createRange();
    range.setStart(el.firstChild!, 0);
    range.collapse(true);
    const record = insertTranscribedText(el, range, "前面");
    expect(el.textContent).toBe("前面\n后面的字");
    record.node.data = "改掉了";
    expect(removeInsertedText(el, record)).toBe(false);
  });
});
