import { describe, expect, it } from "vitest";
import {
  mentionPieces,
  parseInlineMarkdown,
  parseMessageContent,
  safeUrl,
  splitCodeSegments,
} from "../src/chat/MessageContent";

describe("message content: attachments", () => {
  it.each([
    ["voice outside code", "hi [语音 1/2](https://o/a.webm)", { text: "hi", voices: 1, files: 0 }],
    [
      "voice in inline code",
      "`[语音 1/2](https://o/a.webm)`",
      { text: "`[语音 1/2](https://o/a.webm)`", voices: 0, files: 0 },
    ],
    [
      "voice in a fence",
      "```\n[语音 1/2](https://o/a.webm)\n```",
      { text: "```\n[语音 1/2](https://o/a.webm)\n```", voices: 0, files: 0 },
    ],
    ["a companion path", "[文件: a.pdf](/uploads/a.pdf)", { text: "", voices: 0, files: 1 }],
    [
      "javascript: stays text",
      "[文件: x.png](javascript:alert(1))",
      { text: "[文件: x.png](javascript:alert(1))", voices: 0, files: 0 },
    ],
    [
      "data: stays text",
      "[语音 1/1](data:audio/webm;base64,AAAA)",
      { text: "[语音 1/1](data:audio/webm;base64,AAAA)", voices: 0, files: 0 },
    ],
    [
      "protocol-relative stays text",
      "[文件: y.png](//evil/y.png)",
      { text: "[文件: y.png](//evil/y.png)", voices: 0, files: 0 },
    ],
    [
      "asr notes vanish, line runs collapse",
      "a\n\n\n\nb <!--asr:1/1:hello-->",
      { text: "a\n\nb", voices: 0, files: 0 },
    ],
  ])("%s", (_n, input, want) => {
    const p = parseMessageContent(input);
    expect({ text: p.text, voices: p.voices.length, files: p.files.length }).toEqual(want);
  });

  it("records voices with their numbers, files with name and image kind", () => {
    const p = parseMessageContent("x\n[语音 1 / 2](https://o/1.webm)\n[文件:   photo.JPG](https://o/p.JPG)");
    expect(p.voices).toEqual([{ kind: "voice", index: 1, total: 2, url: "https://o/1.webm" }]);
    expect(p.files).toEqual([{ kind: "file", name: "photo.JPG", url: "https://o/p.JPG", isImage: true }]);
  });

  it.each([
    ["https://o/x", "https://o/x"],
    ["/uploads/a.png", "http://b/uploads/a.png"],
    ["uploads/a.png", "http://b/uploads/a.png"],
    ["file:///etc/passwd", null],
    ["asset://localhost/x", null],
    ["", null],
  ])("safeUrl(%s)", (input, want) => expect(safeUrl(input, "http://b/")).toBe(want));
});

describe("message content: code segments", () => {
  const join = (t: string) =>
    splitCodeSegments(t)
      .map((s) => s.text)
      .join("");
  it.each([
    [
      "a four-backtick fence is not closed by three",
      "````\ncode\n```\nmore",
      [{ code: true, text: "````\ncode\n```\nmore" }],
    ],
    [
      "a fence indented by four spaces is no fence",
      "    ```x```",
      [
        { code: false, text: "    " },
        { code: true, text: "```x```" },
      ],
    ],
    ["unclosed inline run is plain", "a `b", [{ code: false, text: "a `b" }]],
    [
      "inline close skips runs of other length",
      "`a``b` c",
      [
        { code: true, text: "`a``b`" },
        { code: false, text: " c" },
      ],
    ],
    ["no close across a line break", "`a\nb`", [{ code: false, text: "`a\nb`" }]],
  ])("%s", (_n, input, want) => {
    expect(splitCodeSegments(input)).toEqual(want);
    expect(join(input)).toBe(input);
  });
});

describe("message content: inline markdown", () => {
  it.each([
    ["escaped asterisks", "\\*\\*bold\\*\\*", [{ type: "text", value: "**bold**" }]],
    ["four asterisks", "****", [{ type: "text", value: "****" }]],
    ["two backticks", "``", [{ type: "text", value: "``" }]],
    [
      "bold and code",
      "**a** `b`",
      [
        { type: "strong", value: "a" },
        { type: "text", value: " " },
        { type: "code", value: "b" },
      ],
    ],
    [
      "a fenced block after parsing",
      "```js\nx\n```",
      [
        { type: "text", value: "``" },
        { type: "code", value: "js\nx\n" },
        { type: "text", value: "``" },
      ],
    ],
  ])("%s", (_n, input, want) => expect(parseInlineMarkdown(input)).toEqual(want));
});

describe("message content: mentions", () => {
  const members = [
    { id: "300000001", name: "Ostrel" },
    { id: "200002", name: "bob" },
  ];
  it.each([
    [
      "structured, renamed member shows the new name",
      "@old hi",
      [],
      [{ userId: "200002", name: "old", offset: 0, length: 4 }],
      [{ userId: "200002", name: "bob" }, " hi"],
    ],
    ["word, case-insensitive", "hi @ostrel", [], [], ["hi ", { userId: "300000001", name: "Ostrel" }]],
    ["unknown word stays text", "@nobody x", [], [], ["@nobody x"]],
    ["mentioned id by id word", "@200002", ["200002"], [], [{ userId: "200002", name: "bob" }]],
  ])("%s", (_n, text, ids, mentions, want) =>
    expect(mentionPieces(text, members, ids as string[], mentions as any)).toEqual(want),
  );
});
