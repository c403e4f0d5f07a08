// Where bearer and bot tokens may travel: https anywhere, plain http only to this machine.
const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]", "::1"]);

export function isSafeAddress(address: string): boolean {
  let u: URL;
  try {
    u = new URL(address.trim());
  } catch {
    return false;
  }
  return u.protocol === "https:" || (u.protocol === "http:" && LOOPBACK.has(u.hostname));
}

// A base address as given, trimmed and without its trailing slashes, if it is safe; else null.
export function safeBase(given: unknown): string | null {
  if (typeof given !== "string" || given.trim() === "") return null;
  return isSafeAddress(given) ? given.trim().replace(/\/+$/, "") : null;
}
