// Where example pictures of templates and styles live: the base the shell put into the
// bridge (a deployment setting), else the built-in preview host. The page's policy
// admits pictures from that one origin only.
import { shellInternals } from "../bridge/shell";

export const BUILT_IN_PREVIEW_BASE = "https://preview.ostrel.app";

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

function acceptable(base: unknown): string | null {
  if (typeof base !== "string" || base.trim() === "") return null;
  let url: URL;
  try {
    url = new URL(base.trim());
  } catch {
    return null;
  }
  const ok = url.protocol === "https:" || (url.protocol === "http:" && LOOPBACK.has(url.hostname));
  return ok ? base.trim().replace(/\/+$/, "") : null;
}

export function previewBase(): string {
  return acceptable((shellInternals() as { previewBase?: unknown } | undefined)?.previewBase) ?? BUILT_IN_PREVIEW_BASE;
}
