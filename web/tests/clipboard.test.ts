// @vitest-environment jsdom
// Copying a text: the clipboard first, a hidden text box where the clipboard refuses, and a
// plain "no" where neither works; the text box never stays behind.
import { afterEach, describe, expect, it, vi } from "vitest";
import { copyText, pastedContent } from "../src/lib/clipboard";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const cases: { name: string; clipboard: unknown; exec: () => boolean; copied: boolean; viaBox: boolean }[] = [
  {
    name: "the clipboard takes it",
    clipboard: { writeText: async () => {} },
    exec: () => false,
    copied: true,
    viaBox: false,
  },
  {
    name: "the clipboard refuses, the text box copies",
    clipboard: { writeText: async () => Promise.reject(new Error("denied")) },
    exec: () => true,
    copied: true,
    viaBox: true,
  },
  { name: "no clipboard, the text box refuses", clipboard: undefined, exec: () => false, copied: false, viaBox: true },
  {
    name: "no clipboard, the text box throws",
    clipboard: undefined,
    exec: () => {
      throw new Error("no command");
    },
    copied: false,
    viaBox: true,
  },
];

describe("copying a text", () => {
  it.each(cases)("$name", async ({ clipboard, exec, copied, viaBox }) => {
    vi.stubGlobal("navigator", { ...navigator, clipboard });
    let boxText: string | null = null;
    Object.defineProperty(document, "execCommand", {
      configurable: true,
      value: () => {
        boxText =
          (document.activeElement as HTMLTextAreaElement | null)?.value ??
          document.querySelector("textarea")?.value ??
          null;
        return exec();
      },
    });
    expect(await copyText("路径 /a/b")).toBe(copied);
    expect(boxText).toBe(viaBox ? "路径 /a/b" : null);
    expect(document.querySelector("textarea")).toBeNull();
  });
});

// What a paste brings: the engine's files, else its text, else a picture the window is asked
// for (the engine makes no file of an X clipboard picture).
describe("pastedContent", () => {
  const png = new File(["x"], "a.png", { type: "image/png" });
  const data = (files: File[], text: string) => ({ files: files as unknown as FileList, getData: () => text });
  const cases: { name: string; data: ReturnType<typeof data> | null; pasted: unknown }[] = [
    { name: "a file", data: data([png], "a.png"), pasted: { files: [png] } },
    { name: "text", data: data([], "从剪贴板来的一句话"), pasted: { text: "从剪贴板来的一句话" } },
    { name: "neither: a picture", data: data([], ""), pasted: { picture: true } },
    { name: "no data at all", data: null, pasted: { picture: true } },
  ];
  it.each(cases)("$name", ({ data: d, pasted }) => expect(pastedContent(d)).toEqual(pasted));
});
