// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { extractMentionsFromEditor } from "../src/chat/MessageContent";
import { clearIfBlank, keptDraft } from "../src/chat/editorDom";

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
  // The sent content is trimmed, a blank line typed first with it; a mention's offset counts
  // from the trimmed start.
  it.each([
    ["a leading line break", "<br>hi", "hi"],
    ["two, as newlines", "\n\nhi", "hi"],
    ["a trailing line break and blanks", "hi<br> ", "hi"],
    ["only line breaks", "<br><br>", ""],
  ])("%s", (_name, html, content) => {
    const root = document.createElement("div");
    root.innerHTML = html;
    expect(extractMentionsFromEditor(root).content).toBe(content);
  });
  it("a mention after a leading line break has its offset in the trimmed text", () => {
    const root = document.createElement("div");
    root.innerHTML = ' <br><span class="mention" data-user-id="300000001" data-user-name="Ostrel">@Ostrel</span> 你好';
    const r = extractMentionsFromEditor(root);
    expect(r.content).toBe("@Ostrel 你好");
    expect(r.mentions).toEqual([{ userId: "300000001", name: "Ostrel", offset: 0, length: 7 }]);
  });
  it("a script-looking name is only text", () => {
    const root = document.createElement("div");
    root.textContent = "<img src=x onerror=alert(1)>";
    expect(extractMentionsFromEditor(root).content).toBe("<img src=x onerror=alert(1)>");
  });
});

describe("an editor with nothing written in it is empty, and so is its draft", () => {
  // What the editor holds after an edit; whether it is emptied (so `:empty` draws the
  // placeholder) and what it holds then.
  it.each([
    ["the line break select-all and delete leave", "<br>", true, ""],
    ["an empty line's block", "<div><br></div>", true, ""],
    ["one newline", "\n", true, ""],
    ["nothing at all", "", true, ""],
    ["a typed blank line: <br> and the new line's own", "<br><br>", false, "<br><br>"],
    ["a typed blank line as newlines", "\n\n", false, "\n\n"],
    ["a typed blank line as a newline and a <br>", "\n<br>", false, "\n<br>"],
    ["two empty lines' blocks", "<div><br></div><div><br></div>", false, "<div><br></div><div><br></div>"],
    ["a space the user typed", " ", false, " "],
    ["text after a line break", "<br>hi", false, "<br>hi"],
    [
      "a mention",
      '<span class="mention" data-user-name="bob">@bob</span>',
      false,
      '<span class="mention" data-user-name="bob">@bob</span>',
    ],
    ["a pasted picture", '<img src="blob:x">', false, '<img src="blob:x">'],
  ])("%s", (_name, html, cleared, after) => {
    const el = document.createElement("div");
    el.innerHTML = html;
    expect(clearIfBlank(el)).toBe(cleared);
    expect(el.innerHTML).toBe(after);
    if (cleared) expect(el.childNodes).toHaveLength(0);
  });

  // A draft as stored (by this build or one that kept the emptied editor's line break) and
  // what the editor is given back of it.
  it.each([
    ["a line break", "\n", ""],
    ["blank lines and spaces", " \n \n\t", ""],
    ["a no-break space", "\u00a0", ""],
    ["none stored", undefined, ""],
    ["text", "周末见？", "周末见？"],
    ["text with its line breaks and spaces", "  第一行\n第二行\n", "  第一行\n第二行\n"],
  ])("a stored draft: %s", (_name, stored, shown) => {
    expect(keptDraft(stored)).toBe(shown);
  });
});
