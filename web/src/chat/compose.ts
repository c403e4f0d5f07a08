// Voice notes inside message text: "<!--asr:i/n:payload-->" after a voice marker.
// (Only the names the message views need.)

function utf8ToBase64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let raw = "";
  for (let i = 0; i < bytes.length; i += 32768) raw += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(raw);
}

export function encodeAsrPayload(text: string): string {
  const trimmed = text.trim();
  if (trimmed.includes("--") || /[\r\n]/.test(text) || trimmed.startsWith("b64:")) return "b64:" + utf8ToBase64(text);
  return trimmed;
}

export function buildAsrNote(index: number, total: number, text: string): string | null {
  if (!text || !text.trim()) return null;
  return `<!--asr:${index}/${total}:${encodeAsrPayload(text)}-->`;
}

const NOTE = /<!--asr:\s*(\d+)\s*\/\s*(\d+)\s*:([\s\S]*?)-->/g;

export function stripAsrNotes(text: string): string {
  return String(text ?? "").replace(NOTE, "");
}
