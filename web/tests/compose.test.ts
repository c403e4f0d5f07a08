import { describe, expect, it } from "vitest";
import {
  buildAsrNote,
  buildChatMessage,
  buildChatMessageWithAsr,
  decodeAsrPayload,
  encodeAsrPayload,
  mapLimit,
  parseAsrNotes,
  resolveFullUrl,
  splitAttachments,
} from "../src/relay/compose";

describe("voice note payloads", () => {
  it.each([
    ["plain text is written trimmed", "  明天见  ", "明天见"],
    ["a double dash would end the comment early", "a--b", "b64:"],
    ["a line feed survives", "第一行\n第二行", "b64:"],
    ["a carriage return too", "x\ry", "b64:"],
    ["text that itself starts with b64: is encoded", "b64:not-really", "b64:"],
  ])("%s", (_name, text, expected) => {
    const payload = encodeAsrPayload(text);
    if (expected === "b64:") {
      expect(payload.startsWith("b64:")).toBe(true);
      expect(decodeAsrPayload(payload)).toBe(text);
    } else expect(payload).toBe(expected);
    const note = buildAsrNote(2, 3, text)!;
    expect(parseAsrNotes(`前文 ${note} 后文`)).toEqual([{ index: 2, total: 3, text: text.trim() }]);
  });

  it("blank transcripts make no note; an undecodable payload shows as itself", () => {
    expect(buildAsrNote(1, 1, "   ")).toBeNull();
    expect(decodeAsrPayload("b64:%%%")).toBe("b64:%%%");
    expect(parseAsrNotes("<!--asr:1/1:b64:IA==-->")).toEqual([]); // decodes to a blank
  });
});

describe("the agent prompt", () => {
  const base = "http://127.0.0.1:9";
  it("a message with only text passes unchanged", () => {
    expect(buildChatMessage("你好\n第二行 @200001")).toBe("你好\n第二行 @200001");
  });

  it("sorts file markers by extension and resolves relative addresses", () => {
    const s = splitAttachments(
      "看看\n[文件: 图.PNG](/uploads/files/a.png)\n[文件:  notes.pdf](https://x.example/n.pdf)\n[文件: song.mp3](b.mp3)\n\n\n\n尾",
    );
    expect(s.images).toEqual([{ name: "图.PNG", url: "/uploads/files/a.png" }]);
    expect(s.files.map((f) => f.name)).toEqual(["notes.pdf"]);
    expect(s.audio.map((f) => f.name)).toEqual(["song.mp3"]);
    expect(s.text).toBe("看看\n\n尾");
    expect(resolveFullUrl("/a", base)).toBe(base + "/a");
    expect(resolveFullUrl("a", base)).toBe(base + "/a");
    expect(resolveFullUrl("https://o.example/a", base)).toBe("https://o.example/a");
  });

  it("transcribes only the recordings without a note, three at a time, in the markers' order", async () => {
    const markers = [1, 2, 3, 4, 5, 6].map((i) => `[语音 ${i}/6](https://o.example/v${i}.webm)`);
    const text = ["说明", markers[0] + " " + buildAsrNote(1, 6, "第一条")!, ...markers.slice(1)].join("\n");
    let inFlight = 0;
    let peak = 0;
    const asked: string[] = [];
    const prompt = await buildChatMessageWithAsr(text, async (url) => {
      asked.push(url);
      inFlight++;
      peak = Math.max(peak, inFlight);
      await new Promise((r) => setTimeout(r, 5 + (url.endsWith("v2.webm") ? 20 : 0)));
      inFlight--;
      if (url.endsWith("v4.webm")) throw new Error("asr down");
      return url.endsWith("v5.webm") ? "  " : `转写${url.slice(-6, -5)}`;
    });
    expect(asked).toHaveLength(5);
    expect(peak).toBe(3);
    expect(prompt).toContain(
      "🎤 语音转写（以下是用户亲口说的话，请直接按用户说的话理解和回应）：\n  1. 语音 1/6：第一条",
    );
    expect(prompt).toContain(
      "🎤 语音转写（本机识别）：\n  1. 语音 2/6：转写2\n  2. 语音 3/6：转写3\n  3. 语音 6/6：转写6",
    );
    expect(prompt).toContain(
      "🎧 语音消息（未能自动转写，链接如下）：\n  1. 语音 4/6 https://o.example/v4.webm\n  2. 语音 5/6 https://o.example/v5.webm",
    );
    expect(prompt).toContain("🎧 语音原始音频（需要时下载）：");
    expect(prompt.startsWith("说明\n\n")).toBe(true);
  });

  it("mapLimit keeps the order and never runs more than asked", async () => {
    expect(await mapLimit([3, 1, 2], 0, async (x) => x * 2)).toEqual([6, 2, 4]);
    expect(await mapLimit([], 3, async (x: number) => x)).toEqual([]);
  });
});
