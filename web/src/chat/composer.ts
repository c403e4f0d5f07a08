// The composer's rules without the editor: what may join the attachments, how a voice
// batch is limited, how the sent text is written, where uploads go, who a DM addresses.
import { buildAsrNote, bytesAsUtf8 } from "../relay/compose";

export const MAX_ATTACHMENTS = 6;
export const MAX_FILE_BYTES = 10 * 1024 * 1024;
export const MAX_VOICE_NOTES = 3;
export const MAX_VOICE_TOTAL_MS = 360_000;
export const MAX_MENTION_QUERY = 30;
export const DROP_REPEAT_MS = 800;

export const MIX_VOICE_FIRST = "语音与普通附件不能混在一批，请先移除语音";
export const MIX_FILES_FIRST = "语音与普通附件不能混在一批，请先移除附件";

export interface Pending {
  id: string;
  kind?: string;
  status?: string;
  durationMs?: number;
  [k: string]: unknown;
}

export function planAddFiles<F extends { name: string; size: number }>(
  files: F[],
  pending: Pending[],
): { accept: F[]; toasts: string[] } {
  if (pending.some((p) => p.kind === "voice")) return { accept: [], toasts: [MIX_VOICE_FIRST] };
  const free = MAX_ATTACHMENTS - pending.length;
  if (free <= 0) return { accept: [], toasts: [`一次最多选择 ${MAX_ATTACHMENTS} 个文件`] };
  const tooBig = files.filter((f) => f.size > MAX_FILE_BYTES);
  const toasts = tooBig.length ? [`已跳过超过 10MB 的文件：${tooBig.map((f) => f.name).join("、")}`] : [];
  return { accept: files.filter((f) => f.size <= MAX_FILE_BYTES).slice(0, free), toasts };
}

const voices = (pending: Pending[]) => pending.filter((p) => p.kind === "voice");
const totalMs = (pending: Pending[]) => voices(pending).reduce((n, p) => n + (Number(p.durationMs) || 0), 0);

// Before a recording starts (durationMs absent) or when one is captured.
export function voiceProblem(pending: Pending[], durationMs?: number): string | null {
  if (pending.some((p) => p.kind !== "voice")) return MIX_FILES_FIRST;
  if (voices(pending).length >= MAX_VOICE_NOTES) return `一批最多 ${MAX_VOICE_NOTES} 条语音`;
  const total = totalMs(pending);
  if (durationMs === undefined ? total >= MAX_VOICE_TOTAL_MS : total + durationMs > MAX_VOICE_TOTAL_MS)
    return "一批语音总时长不能超过 6 分钟";
  return null;
}

export interface Uploaded {
  kind: "voice" | "file";
  name: string;
  url: string;
  transcript?: string | null;
}

// The text, then one line per uploaded attachment; a voice note's transcript note on the
// line after its link. Voice numbers count the uploaded notes only.
export function buildMessageText(text: string, uploaded: Uploaded[]): string {
  const total = uploaded.filter((u) => u.kind === "voice").length;
  let k = 0;
  const lines: string[] = [];
  for (const u of uploaded) {
    if (u.kind === "voice") {
      k++;
      lines.push(`[语音 ${k}/${total}](${u.url})`);
      const note = u.transcript ? buildAsrNote(k, total, u.transcript) : null;
      if (note) lines.push(note);
    } else lines.push(`[文件: ${u.name}](${u.url})`);
  }
  if (!lines.length) return text;
  return text ? `${text}\n${lines.join("\n")}` : lines.join("\n");
}

export function uploadFailureToast(failed: number, total: number): string | null {
  if (failed === 0) return null;
  if (failed === total) return total === 1 ? "文件上传失败，请重试" : `${failed} 个文件全部上传失败`;
  return `${failed} 个文件上传失败，已跳过`;
}

const MIME: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  svg: "image/svg+xml",
  bmp: "image/bmp",
  mp4: "video/mp4",
  webm: "video/webm",
  mov: "video/quicktime",
  mp3: "audio/mpeg",
  wav: "audio/wav",
  ogg: "audio/ogg",
  pdf: "application/pdf",
  zip: "application/zip",
  "7z": "application/x-7z-compressed",
  rar: "application/x-rar-compressed",
  txt: "text/plain",
  md: "text/markdown",
  json: "application/json",
};
export function guessMime(name: string): string {
  const m = /\.([^./]+)$/.exec(name ?? "");
  return (m && MIME[m[1].toLowerCase()]) || "application/octet-stream";
}

// A UTF-8 name that was read as Latin-1 comes back; any other name stays.
export function repairName(name: string): string {
  if (!/[\u0080-\u00ff]/.test(name) || /[^\u0000-\u00ff]/.test(name)) return name;
  try {
    return bytesAsUtf8(name);
  } catch {
    return name;
  }
}

export function shortName(name: string, max = 8): string {
  if (name.length <= max) return name;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot) : "";
  const keep = Math.max(1, max - ext.length - 1);
  return name.slice(0, keep) + "…" + ext;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export const baseName = (path: string) => path.split(/[\\/]/).filter(Boolean).pop() || "file";

// The bots a DM send addresses: the only bot member, or the mentioned ones among several,
// or the 9-character peer when the member list could not be read.
export function dmBotTargets(
  members: { user_id?: string; member_id?: string; member_type?: string }[] | null,
  mentionedIds: string[],
  peerId: string | undefined,
): string[] {
  if (members === null) return peerId && peerId.length === 9 ? [peerId] : [];
  const bots = members.filter((m) => m.member_type === "bot").map((m) => String(m.user_id ?? m.member_id));
  if (bots.length === 1) return bots;
  return mentionedIds.filter((id) => bots.includes(id));
}

// The mention query at the caret, or null: the last at sign of the text node before the
// caret, at its start or after a blank, followed by at most 30 non-blank characters.
export function mentionQuery(beforeCaret: string): string | null {
  const at = beforeCaret.lastIndexOf("@");
  if (at < 0) return null;
  if (at > 0 && !/\s/.test(beforeCaret[at - 1])) return null;
  const q = beforeCaret.slice(at + 1);
  if (/\s/.test(q) || q.length > MAX_MENTION_QUERY) return null;
  return q;
}

export interface ComposerMember {
  id: string;
  name: string;
  memberType: string;
}
export function composerMember(m: {
  member_id?: string;
  user_id?: string;
  name?: string;
  username?: string;
  member_type?: string;
}): ComposerMember {
  return {
    id: String(m.member_id ?? m.user_id ?? ""),
    name: m.name && m.name !== "Unknown" ? m.name : m.username || "未知",
    memberType: m.member_type || "user",
  };
}

export function mentionCandidates(
  members: ComposerMember[],
  query: string,
): { member: ComposerMember; label: string }[] {
  const q = query.toLowerCase();
  const hits = members.filter((m) => m.name.toLowerCase().includes(q));
  const counts = new Map<string, number>();
  for (const m of members) counts.set(m.name, (counts.get(m.name) ?? 0) + 1);
  return hits.map((m) => ({
    member: m,
    label:
      (counts.get(m.name) ?? 0) > 1
        ? `${m.name} [${m.memberType === "bot" ? "机器人·" : ""}${m.id.slice(0, 6)}]`
        : m.name,
  }));
}

export interface UploadDeps {
  base: string;
  fetch(url: string, init: RequestInit): Promise<Response>;
  nativeFetch(url: string, init: RequestInit): Promise<Response>;
}

// Presign and PUT to object storage; the legacy upload when any step of that fails.
export async function uploadFileToOss(
  file: File,
  token: string | null,
  options: { kind?: string },
  deps: UploadDeps,
): Promise<string | null> {
  const auth: Record<string, string> = token ? { Authorization: `Bearer ${token}` } : {};
  const base = deps.base.replace(/\/+$/, "");
  try {
    let path = `${base}/api/oss/presign?filename=${encodeURIComponent(file.name)}`;
    if (options.kind) path += `&kind=${encodeURIComponent(options.kind)}`;
    const res = await deps.fetch(path, { headers: auth });
    if (res.ok) {
      const target = await res.json();
      if (target?.upload_url) {
        const given = target.headers && typeof target.headers === "object" ? target.headers : {};
        const headers = Object.keys(given).length
          ? given
          : { "Content-Type": target.content_type || "application/octet-stream" };
        const put = await deps.nativeFetch(target.upload_url, { method: "PUT", headers, body: file });
        if (put.ok) {
          const first = options.kind === "voice" ? target.signed_url : target.public_url;
          const second = options.kind === "voice" ? null : target.signed_url;
          return first || second || null;
        }
      }
    }
  } catch (e) {
    console.warn("[upload] 预签名上传失败，改走旧接口:", e);
  }
  try {
    const form = new FormData();
    form.append("file", file, file.name);
    const res = await deps.fetch(`${base}/api/upload/file`, { method: "POST", headers: auth, body: form });
    if (!res.ok) return null;
    const answer = await res.json();
    return answer?.files?.[0]?.url || answer?.url || null;
  } catch (e) {
    console.warn("[upload] 上传失败:", e);
    return null;
  }
}

// Drop events: a path whose size the shell gave above 10 MiB is skipped before any read.
export function planDrop(paths: string[], sizes: (number | null | undefined)[] | undefined) {
  const read: string[] = [];
  const skipped: string[] = [];
  paths.forEach((p, i) => {
    const size = sizes?.[i];
    if (typeof size === "number" && size > MAX_FILE_BYTES) skipped.push(baseName(p));
    else read.push(p);
  });
  return { read, skipped };
}

// DM, group chat or community channel: the store's lists decide; the service's id shapes
// only for a channel in none of them.
export function channelKindOf(
  channelId: string,
  lists: {
    dmChannels: { id: string }[];
    groupChannels: { id: string }[];
    servers: { channels: { id: string; channels?: unknown[] }[] }[];
  },
): "dm" | "group" | "community" {
  if (lists.dmChannels.some((d) => d.id === channelId)) return "dm";
  if (lists.groupChannels.some((g) => g.id === channelId)) return "group";
  const inTree = (list: { id: string; channels?: unknown[] }[]): boolean =>
    list.some((c) => c.id === channelId || (Array.isArray(c.channels) && inTree(c.channels as { id: string }[])));
  if (lists.servers.some((s) => inTree(s.channels ?? []))) return "community";
  if (/^\d{6}(\d{3})?99\d/.test(channelId)) return "dm";
  if (/^\d{6}95\d/.test(channelId)) return "group";
  return "community";
}

export const EMOJI_GROUPS: [string, string[]][] = [
  [
    "表情",
    [
      ..."😀😃😄😁😆😅😂🤣😊😇🙂🙃😉😌😍🥰😘😋😛😜🤪🤨🧐🤓😎🥳😏😒😞😔😟😕🙁😣😖😫😩🥺😢😭😤😠😡🤯😳🥵🥶😱😨😰😥😓🤗🤔🤭🤫🤥😶😐😑😬🙄😯😦😧😮😲🥱😴🤤😪😵🤐🥴🤢🤮🤧😷🤒🤕",
    ],
  ],
  ["手势", [..."👍👎👌✌🤞🤟🤘🤙👈👉👆👇☝✋🤚🖐🖖👋🤝🙏💪👏🙌👐🤲✍💅🤳"]],
  ["动物", [..."🐶🐱🐭🐹🐰🦊🐻🐼🐨🐯🦁🐮🐷🐸🐵🐔🐧🐦🐤🦆🦅🦉🐺🐗🐴🦄🐝🐛🦋🐌🐞🐢🐍🐙🦑🦀🐠🐟🐬🐳🦈🐊"]],
  ["食物", [..."🍏🍎🍐🍊🍋🍌🍉🍇🍓🍈🍒🍑🥭🍍🥥🥝🍅🥑🥦🥒🌶🌽🥕🥐🍞🧀🍳🥓🍔🍟🍕🌭🥪🌮🍜🍣🍱🍙🍚🍰🎂🍩🍪🍫🍬☕🍵🍺🍻🥤"]],
  [
    "物品",
    [
      ..."⌚📱💻⌨🖥🖨🖱💾💿📷📹🎥📞☎📺📻⏰⌛💡🔦🕯💸💵💰💳💎🔧🔨🛠🔩⚙🧲🔫💣🔪🛡🔮📿💈🔭🔬📡💊💉🧬🧪🌡🧹🧺🧻🚽🛁🔑🗝🚪🛋🛏🧸🖼🛍🎁🎈🎉🎊✉📦📝📁📅📌📎✂🔒🔓",
    ],
  ],
];
