// The companion service's base address, decided once at page load: a stored
// "pindle-gateway" apiUrl wins, else the address the shell put into the page script
// (PINDLE_API when the program was started with it), else the public origin.
import { shellInternals } from "../shell/shell";
import { safeBase } from "../lib/safeAddress";

export const PUBLIC_ORIGIN = "https://pindle.quennet.com";
export const GATEWAY_KEY = "pindle-gateway";

// Bearer and bot tokens never travel in clear: plain http only to this machine.
export const acceptableBase = safeBase;

export function readStoredApiUrl(): string | null {
  try {
    const raw = globalThis.localStorage?.getItem(GATEWAY_KEY);
    if (!raw) return null;
    const record = JSON.parse(raw);
    const url = record && typeof record === "object" ? record.apiUrl : undefined;
    if (url === undefined || url === null || url === "") return null;
    const ok = acceptableBase(url);
    if (!ok) console.warn("[Config] 忽略不安全的服务地址（非本机的 http）:", url);
    return ok;
  } catch {
    return null;
  }
}

export function getApiBase(): string {
  const stored = readStoredApiUrl();
  if (stored) return stored;
  const fromShell = acceptableBase((shellInternals() as { companion?: unknown } | undefined)?.companion);
  return fromShell ?? PUBLIC_ORIGIN;
}

export let API_BASE = getApiBase();

// Tests and the settings view re-read it; the running page normally keeps its first value.
export function reloadApiBase(): string {
  API_BASE = getApiBase();
  return API_BASE;
}

export function wsUrl(base: string = API_BASE): string {
  return base.replace(/^http(s?):\/\//, (_m, s) => `ws${s}://`) + "/ws";
}
