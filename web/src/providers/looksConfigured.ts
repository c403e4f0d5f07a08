// A provider the daemon can talk to: it names a base address and a model.
export interface ProviderRow {
  reference?: string;
  baseUrl?: string | null;
  model?: string | null;
  [extra: string]: unknown;
}

export function looksConfigured(p: ProviderRow | null | undefined): boolean {
  if (!p || typeof p !== "object") return false;
  const base = typeof p.baseUrl === "string" ? p.baseUrl.trim() : "";
  const model = typeof p.model === "string" ? p.model.trim() : "";
  return base !== "" && model !== "";
}
