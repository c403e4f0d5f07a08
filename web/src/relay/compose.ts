// The text of a chat message (link markers for voice notes and files, voice transcripts
// hidden in notes) and the one prompt a local agent gets from it.
import { API_BASE } from "../api/base";
import { invoke } from "../shell/shell";
import { toBase64 } from "../lib/base64";
import { testSeam } from "./testSeams";

export interface LinkEntry {
  name: string;
  url: string;
  voiceIndex?: number;
  voiceTotal?: number;
}
export interface Transcript {
  index: number;
  total: number;
  text: string;
}
export interface SplitMessage {
  text: string;
  images: LinkEntry[];
  audio: LinkEntry[];
  files: LinkEntry[];
  transcripts: Transcript[];
}

const VOICE_MARKER = /\[语音\s*(\d+)\s*\/\s*(\d+)\s*\]\(([^)\s]+)\)/g;
const FILE_MARKER = /\[文件:\s*([^\]]+?)\]\(([^)\s]+)\)/g;
const ASR_NOTE = /<!--asr:(\d+)\/(\d+):([\s\S]*?)-->/g;
const IMAGE_EXT = new Set(["png", "jpg", "jpeg", "gif", "webp", "svg", "bmp"]);
const AUDIO_EXT = new Set(["mp3", "wav", "m4a", "aac", "ogg", "opus", "webm", "flac", "amr"]);

export function utf8ToBase64(text: string): string {
  return toBase64(new TextEncoder().encode(text));
}

// Text whose characters each stand for one byte, read as UTF-8; throws where it is not.
export function bytesAsUtf8(binary: string): string {
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
}

export function encodeAsrPayload(text: string): string {
  const trimmed = text.trim();
  if (trimmed.includes("--") || /[\r\n]/.test(text) || trimmed.startsWith("b64:")) return "b64:" + utf8ToBase64(text);
  return trimmed;
}

export function decodeAsrPayload(payload: string): string {
  if (!payload.startsWith("b64:")) return payload;
  try {
    return bytesAsUtf8(atob(payload.slice(4)));
  } catch {
    return payload;
  }
}

export function buildAsrNote(index: number, total: number, text: string): string | null {
  if (!text || !text.trim()) return null;
  return `<!--asr:${index}/${total}:${encodeAsrPayload(text)}-->`;
}

export function parseAsrNotes(text: string): Transcript[] {
  const out: Transcript[] = [];
  for (const m of text.matchAll(ASR_NOTE)) {
    const decoded = decodeAsrPayload(m[3]).trim();
    if (!decoded) continue;
    out.push({ index: Number(m[1]), total: Number(m[2]), text: decoded });
  }
  return out;
}

export const stripAsrNotes = (text: string) => text.replace(ASR_NOTE, "");

export function resolveFullUrl(url: string, base: string = API_BASE): string {
  if (/^https?:\/\//i.test(url)) return url;
  return base + (url.startsWith("/") ? url : "/" + url);
}

export function splitAttachments(input: string): SplitMessage {
  const transcripts = parseAsrNotes(input);
  let text = stripAsrNotes(input);
  const images: LinkEntry[] = [];
  const audio: LinkEntry[] = [];
  const files: LinkEntry[] = [];
  text = text.replace(VOICE_MARKER, (_all, i: string, n: string, url: string) => {
    audio.push({ name: `语音 ${i}/${n}`, url, voiceIndex: Number(i), voiceTotal: Number(n) });
    return "";
  });
  text = text.replace(FILE_MARKER, (_all, name: string, url: string) => {
    const ext = name.toLowerCase().split(".").pop() ?? "";
    const entry = { name: name.trim(), url };
    if (name.includes(".") && IMAGE_EXT.has(ext)) images.push(entry);
    else if (name.includes(".") && AUDIO_EXT.has(ext)) audio.push(entry);
    else files.push(entry);
    return "";
  });
  text = text.replace(/\n{3,}/g, "\n\n").trim();
  return { text, images, audio, files, transcripts };
}

const lines = (list: LinkEntry[]) => list.map((e, k) => `  ${k + 1}. ${e.name} ${resolveFullUrl(e.url)}`).join("\n");
const transcriptLines = (list: Transcript[]) =>
  list.map((t, k) => `  ${k + 1}. 语音 ${t.index}/${t.total}：${t.text}`).join("\n");

export function assemble(
  text: string,
  images: LinkEntry[],
  audio: LinkEntry[],
  files: LinkEntry[],
  transcripts: Transcript[],
  { localTranscripts = [], failedAudio = [] }: { localTranscripts?: Transcript[]; failedAudio?: LinkEntry[] } = {},
): string {
  console.log("[DMHandler] Message attachments:", {
    images: images.length,
    audio: audio.length,
    files: files.length,
    transcripts: transcripts.length,
    localTranscripts: localTranscripts.length,
    failedAudio: failedAudio.length,
  });
  const sections: string[] = [];
  if (text) sections.push(text);
  if (transcripts.length)
    sections.push(
      "🎤 语音转写（以下是用户亲口说的话，请直接按用户说的话理解和回应）：\n" + transcriptLines(transcripts),
    );
  if (localTranscripts.length) sections.push("🎤 语音转写（本机识别）：\n" + transcriptLines(localTranscripts));
  if (images.length) sections.push("📎 图片链接：\n" + lines(images));
  if (audio.length) {
    const heading =
      transcripts.length || localTranscripts.length
        ? "🎧 语音原始音频（需要时下载）："
        : "🎧 语音消息（链接可在本机用 ostrelai voice-transcribe 转写）：";
    sections.push(heading + "\n" + lines(audio));
  }
  if (failedAudio.length) sections.push("🎧 语音消息（未能自动转写，链接如下）：\n" + lines(failedAudio));
  if (files.length) sections.push("📄 附件（可下载查看）：\n" + lines(files));
  return sections.join("\n\n").trim();
}

export function buildChatMessage(input: string): string {
  const s = splitAttachments(input);
  if (!s.images.length && !s.audio.length && !s.files.length && !s.transcripts.length) return s.text || input;
  return assemble(s.text, s.images, s.audio, s.files, s.transcripts);
}

export async function mapLimit<T, R>(
  items: T[],
  limit: number,
  fn: (item: T, index: number) => Promise<R>,
): Promise<R[]> {
  const results: R[] = new Array(items.length);
  const workers = Math.max(1, Math.min(Math.floor(limit) || 1, items.length));
  let next = 0;
  const work = async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await fn(items[i], i);
    }
  };
  await Promise.all(Array.from({ length: workers }, work));
  return results;
}

export async function buildChatMessageWithAsr(
  input: string,
  transcribe: (url: string) => Promise<string>,
  limit = 3,
): Promise<string> {
  const s = splitAttachments(input);
  const voices = s.audio.filter((a) => a.voiceIndex !== undefined);
  if (!voices.length) return buildChatMessage(input);
  const noted = new Set(s.transcripts.map((t) => t.index));
  const pending = voices.filter((v) => !noted.has(v.voiceIndex!));
  if (!pending.length) return buildChatMessage(input);
  const answers = await mapLimit(pending, limit, async (entry) => {
    try {
      return String((await transcribe(resolveFullUrl(entry.url))) ?? "").trim();
    } catch (e) {
      console.warn("[DMHandler] 语音转写失败，退回链接提示:", e);
      return "";
    }
  });
  const localTranscripts: Transcript[] = [];
  const failedAudio: LinkEntry[] = [];
  pending.forEach((entry, i) => {
    if (answers[i])
      localTranscripts.push({ index: entry.voiceIndex!, total: entry.voiceTotal ?? voices.length, text: answers[i] });
    else failedAudio.push(entry);
  });
  const audio = s.audio.filter((a) => !failedAudio.includes(a));
  return assemble(s.text, s.images, audio, s.files, s.transcripts, { localTranscripts, failedAudio });
}

export async function transcribeVoiceUrl(url: string): Promise<string> {
  const seam = testSeam<(cmd: string, args: unknown) => Promise<{ text?: string }>>("__VOICE_INVOKE__");
  const answer =
    typeof seam === "function"
      ? await seam("asr_transcribe_url", { url })
      : await invoke("asr_transcribe_url", { url });
  return typeof answer?.text === "string" ? answer.text.trim() : "";
}
