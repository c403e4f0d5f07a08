// The text of a failure as the page shows it: an Error's message, a plain text, or the
// message or kind of a record the native side or the service answered. A blank message
// gives way to the kind, so "busy" still shows when the message is only spaces.
export function errorText(e: unknown, fallback = ""): string {
  if (typeof e === "string") return e || fallback;
  const record = e && typeof e === "object" ? (e as { message?: unknown; kind?: unknown }) : undefined;
  if (typeof record?.message === "string" && record.message.trim()) return record.message;
  if (e instanceof Error && e.message) return e.message;
  if (typeof record?.kind === "string" && record.kind.trim()) return record.kind;
  if (typeof e === "number" || typeof e === "boolean" || typeof e === "bigint") return String(e);
  return fallback;
}

// Only what an Error or a plain text says, else "": for places that read no record's fields.
export const thrownText = (e: unknown): string => (e instanceof Error ? e.message : typeof e === "string" ? e : "");

// The `message` a thrown record carries when it is a text, else nothing: for places that
// fall back on their own wording.
export function messageOf(e: unknown): string | undefined {
  const message = e && typeof e === "object" ? (e as { message?: unknown }).message : undefined;
  return typeof message === "string" ? message : undefined;
}
