// @vitest-environment jsdom
// Copying a text: the clipboard first, a hidden text box where the clipboard refuses, and a
// plain "no" where neither works; the text box never stays behind.
import { afterEach, describe, expect, it, vi } from "vitest";
import { copyText } from "../src/lib/clipboard";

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
