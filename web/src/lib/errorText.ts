// The text of a failure as the page shows it: an Error's message, a plain text, or the
// message or kind of a record the native side or the service answered.
export function errorText(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === "string" && e) return e;
  const record = e && typeof e === "object" ? (e as { message?: unknown; kind?: unknown }) : undefined;
  if (typeof record?.message === "string" && record.message) return record.message;
  if (typeof record?.kind === "string" && record.kind) return record.kind;
  return fallback;
}
