// How one message text becomes what the list shows: attachment links taken out (never
// inside code), mentions found, a little inline markdown. Everything is drawn as text
// nodes; an address becomes a link, picture or player only when it is http(s) or a path
// on the companion service.
import type { ReactNode } from "react";
import { API_BASE } from "../api/base";
import { stripAsrNotes } from "../relay/compose";

export interface FileLink {
  kind: "file";
  name: string;
  url: string;
  isImage: boolean;
}
export interface VoiceLink {
  kind: "voice";
  index: number;
  total: number;
  url: string;
}
export interface ParsedContent {
  text: string;
  files: FileLink[];
  voices: VoiceLink[];
}
export interface CodeSegment {
  code: boolean;
  text: string;
}
export type InlinePiece = { type: "text" | "code" | "strong"; value: string };
export interface MentionRecord {
  userId: string;
  name: string;
  offset: number;
  length: number;
}
export interface MemberRef {
  id: string;
  name: string;
}
export type MentionPiece = string | { userId: string; name: string };

const IMAGE_NAME = /\.(png|jpe?g|gif|webp|svg|bmp)$/i;
const VOICE_LINK = /\[语音\s*(\d+)\s*\/\s*(\d+)\s*\]\(([^)]+)\)/g;
const FILE_LINK = /\[文件:\s*([^\]]+)\]\(([^)]+)\)/g;

// http(s) stays; a path goes onto the companion base; any other scheme (javascript:,
// file:, data:, a protocol-relative "//host") gives nothing.
export function safeUrl(address: string | null | undefined, base: string = API_BASE): string | null {
  const a = String(address ?? "").trim();
  if (!a) return null;
  if (/^https?:\/\//i.test(a)) return a;
  if (a.startsWith("//") || /^[a-z][a-z0-9+.-]*:/i.test(a) || a.includes("\\")) return null;
  return base.replace(/\/+$/, "") + (a.startsWith("/") ? a : `/${a}`);
}

export function fenceIndentOk(text: string, position: number): boolean {
  let start = position;
  while (start > 0 && text[start - 1] !== "\n") start--;
  const before = text.slice(start, position);
  return before.length <= 3 && /^ *$/.test(before);
}

// The position after the first line that closes a fence of `fence` backticks, or -1.
export function findFenceClose(text: string, from: number, fence: number): number {
  let lineStart = from;
  while (lineStart < text.length) {
    const nl = text.indexOf("\n", lineStart);
    const end = nl === -1 ? text.length : nl;
    const m = /^ {0,3}(`+)[ \t\r]*$/.exec(text.slice(lineStart, end));
    if (m && m[1].length >= fence) return nl === -1 ? text.length : nl + 1;
    if (nl === -1) break;
    lineStart = nl + 1;
  }
  return -1;
}

// The position after the next run of exactly `run` backticks on the same line, or -1.
export function findInlineClose(text: string, from: number, run: number): number {
  let i = from;
  while (i < text.length) {
    const ch = text[i];
    if (ch === "\n") return -1;
    if (ch === "`") {
      let j = i;
      while (j < text.length && text[j] === "`") j++;
      if (j - i === run) return j;
      i = j;
      continue;
    }
    i++;
  }
  return -1;
}

export function splitCodeSegments(text: string): CodeSegment[] {
  const out: CodeSegment[] = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push({ code: false, text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    if (text[i] !== "`") {
      plain += text[i++];
      continue;
    }
    let j = i;
    while (j < text.length && text[j] === "`") j++;
    const run = j - i;
    const nl = text.indexOf("\n", j);
    const lineRest = text.slice(j, nl === -1 ? text.length : nl);
    if (run >= 3 && fenceIndentOk(text, i) && !lineRest.includes("`")) {
      const bodyStart = nl === -1 ? text.length : nl + 1;
      const close = findFenceClose(text, bodyStart, run);
      const end = close === -1 ? text.length : close;
      flush();
      out.push({ code: true, text: text.slice(i, end) });
      i = end;
      continue;
    }
    const close = findInlineClose(text, j, run);
    if (close !== -1) {
      flush();
      out.push({ code: true, text: text.slice(i, close) });
      i = close;
    } else {
      plain += text.slice(i, j);
      i = j;
    }
  }
  flush();
  return out;
}

export function parseMessageContent(content: string): ParsedContent {
  const files: FileLink[] = [];
  const voices: VoiceLink[] = [];
  const parts = splitCodeSegments(stripAsrNotes(String(content ?? ""))).map((seg) => {
    if (seg.code) return seg.text;
    let t = seg.text.replace(VOICE_LINK, (whole, index, total, url) => {
      if (!safeUrl(url)) return whole;
      voices.push({ kind: "voice", index: Number(index), total: Number(total), url });
      return "";
    });
    t = t.replace(FILE_LINK, (whole, name, url) => {
      if (!safeUrl(url)) return whole;
      files.push({ kind: "file", name, url, isImage: IMAGE_NAME.test(name.trim()) });
      return "";
    });
    return t;
  });
  return {
    text: parts
      .join("")
      .replace(/\n{3,}/g, "\n\n")
      .trim(),
    files,
    voices,
  };
}

export function parseInlineMarkdown(text: string): InlinePiece[] {
  const out: InlinePiece[] = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push({ type: "text", value: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const ch = text[i];
    if (ch === "\\" && (text[i + 1] === "*" || text[i + 1] === "`" || text[i + 1] === "\\")) {
      plain += text[i + 1];
      i += 2;
      continue;
    }
    if (ch === "`") {
      const j = text.indexOf("`", i + 1);
      if (j > i + 1) {
        flush();
        out.push({ type: "code", value: text.slice(i + 1, j) });
        i = j + 1;
        continue;
      }
    } else if (ch === "*" && text[i + 1] === "*") {
      const j = text.indexOf("**", i + 2);
      if (j > i + 2) {
        flush();
        out.push({ type: "strong", value: text.slice(i + 2, j) });
        i = j + 2;
        continue;
      }
    }
    plain += ch;
    i++;
  }
  flush();
  return out;
}

const WORD = /@([\u4e00-\u9fffA-Za-z0-9_-]+)/g;

// Mentions as pieces: text, or {userId, name} for a resolved member.
export function mentionPieces(
  text: string,
  members: MemberRef[],
  mentionedIds: string[] = [],
  mentions: MentionRecord[] = [],
): MentionPiece[] {
  const out: MentionPiece[] = [];
  const byId = new Map(members.map((m) => [String(m.id), m]));
  if (mentions && mentions.length) {
    let pos = 0;
    for (const m of [...mentions].sort((a, b) => a.offset - b.offset)) {
      if (m.offset > pos) out.push(text.slice(pos, m.offset));
      out.push({ userId: String(m.userId), name: byId.get(String(m.userId))?.name ?? m.name });
      pos = Math.max(pos, m.offset + m.length);
    }
    if (pos < text.length) out.push(text.slice(pos));
    return out.filter((p) => p !== "");
  }
  const ids = (mentionedIds ?? []).map(String);
  const matches = (id: string, word: string) => {
    const member = byId.get(id);
    return Boolean(member && (member.name.toLowerCase() === word.toLowerCase() || member.id === word));
  };
  let pointer = 0;
  let pos = 0;
  for (const m of text.matchAll(WORD)) {
    const word = m[1];
    let found: MemberRef | undefined;
    if (ids.length) {
      if (pointer < ids.length && matches(ids[pointer], word)) found = byId.get(ids[pointer++]);
      else {
        const id = ids.find((x) => matches(x, word));
        if (id) found = byId.get(id);
      }
    }
    found ??=
      members.find((x) => x.name.toLowerCase() === word.toLowerCase()) ?? members.find((x) => String(x.id) === word);
    if (!found) continue;
    if (m.index! > pos) out.push(text.slice(pos, m.index));
    out.push({ userId: String(found.id), name: found.name });
    pos = m.index! + m[0].length;
  }
  if (pos < text.length) out.push(text.slice(pos));
  return out;
}

export function MarkdownText({ text }: { text: string }) {
  return (
    <>
      {parseInlineMarkdown(text).map((p, i) =>
        p.type === "strong" ? (
          <strong key={i}>{p.value}</strong>
        ) : p.type === "code" ? (
          <code key={i} className="inline-code">
            {p.value}
          </code>
        ) : (
          <span key={i}>{p.value}</span>
        ),
      )}
    </>
  );
}

export function renderMentions(
  text: string,
  members: MemberRef[],
  mentionedIds?: string[],
  mentions?: MentionRecord[],
): ReactNode {
  if (!text) return text;
  const pieces = mentionPieces(text, members, mentionedIds, mentions);
  if (!pieces.length) return text;
  return pieces.map((p, i) =>
    typeof p === "string" ? (
      <MarkdownText key={i} text={p} />
    ) : (
      <span key={i} className="mention" data-user-id={p.userId}>
        @{p.name}
      </span>
    ),
  );
}

// Mentions first, then inline markdown on the text between them.
export function renderMessageContent(
  text: string,
  members: MemberRef[],
  mentionedIds?: string[],
  mentions?: MentionRecord[],
): ReactNode {
  if (!text) return null;
  return renderMentions(text, members, mentionedIds, mentions);
}

export function markdownify(node: ReactNode): ReactNode {
  return typeof node === "string" ? <MarkdownText text={node} /> : node;
}

// The composer's editor as the text, mention ids and mention offsets that are sent.
export function extractMentionsFromEditor(root: Node | null, _members: MemberRef[] = []) {
  let raw = "";
  const found: { userId: string; name: string; at: number }[] = [];
  const walk = (node: Node, first: boolean) => {
    if (node.nodeType === 3) {
      raw += node.textContent ?? "";
      return;
    }
    if (node.nodeType !== 1) return;
    const el = node as HTMLElement;
    if (el.tagName === "BR") {
      raw += "\n";
      return;
    }
    if (el.classList.contains("mention")) {
      const id = el.getAttribute("data-user-id");
      const name = el.getAttribute("data-user-name") || (el.textContent ?? "").replace("@", "").trim();
      if (id) found.push({ userId: id, name, at: raw.length });
      raw += "@" + name;
      return;
    }
    if (!first && (el.tagName === "DIV" || el.tagName === "P") && raw && !raw.endsWith("\n")) raw += "\n";
    el.childNodes.forEach((c, i) => walk(c, i === 0));
  };
  if (root) root.childNodes.forEach((c, i) => walk(c, i === 0));
  const lead = raw.length - raw.trimStart().length;
  const content = raw.trim();
  const mentions = found.map((m) => ({
    userId: m.userId,
    name: m.name,
    offset: m.at - lead,
    length: m.name.length + 1,
  }));
  const mentionedIds = [...new Set(mentions.map((m) => m.userId))];
  return { content, mentionedIds, mentions };
}
