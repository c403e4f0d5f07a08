// This device as the companion service knows it, asked of the native side once per page
// life, with fallbacks of the page's own when the native side cannot answer.
import { invoke, invokeUnserved } from "../shell/shell";
import type { DeviceIdentity } from "../shell/command-results";
export type { DeviceIdentity };

let raw: string | null = null;
let hash: string | null = null;
let identity: DeviceIdentity | null = null;
let deviceName: string | null = null;

export function forgetDeviceCachesForTests() {
  raw = hash = deviceName = null;
  identity = null;
}

function nav(): { platform: string; userAgent: string; hardwareConcurrency: number; language: string } {
  const n: Partial<Navigator> = (globalThis as { navigator?: Navigator }).navigator ?? {};
  return {
    platform: n.platform ?? "",
    userAgent: n.userAgent ?? "",
    hardwareConcurrency: n.hardwareConcurrency ?? 0,
    language: n.language ?? "",
  };
}

function store(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* storage is a convenience here */
  }
}

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function browserFallbackId(): string {
  const n = nav();
  const s: Partial<Screen> = (globalThis as { screen?: Screen }).screen ?? {};
  const text = [n.platform, n.hardwareConcurrency, `${s.width ?? 0}x${s.height ?? 0}`, n.language].join("|");
  const b64 = btoa(unescape(encodeURIComponent(text)));
  return `browser-${b64.slice(0, 16)}`;
}

export async function getMachineHashRaw(): Promise<string> {
  if (raw) return raw;
  try {
    const answer = await invoke("get_machine_hash");
    if (typeof answer === "string" && answer !== "") {
      raw = answer;
      store("machine_hash_raw", answer);
      return answer;
    }
  } catch {
    /* falls back below */
  }
  const old = stored("machine_hash_raw");
  if (old && !old.startsWith("machine_")) {
    raw = old;
    return old;
  }
  raw = browserFallbackId();
  store("machine_hash_raw", raw);
  console.log("[deviceId] browser fallback machineHashRaw:", raw);
  return raw;
}

export async function getMachineHash(): Promise<string> {
  if (hash) return hash;
  try {
    const answer = await invoke("get_device_identity");
    if (answer?.id) {
      hash = String(answer.id);
      store("machine_hash", hash);
      return hash;
    }
  } catch {
    /* falls back below */
  }
  console.warn(
    "[deviceId] get_device_identity 失败，退回裸值 —— 这个值不带 _ostrelai，创建机器人会落到原版设备下。请检查运行时是否正常。",
  );
  hash = await getMachineHashRaw();
  return hash;
}

export async function getDeviceIdentity(): Promise<DeviceIdentity> {
  if (identity) return identity;
  try {
    const answer = await invoke("get_device_identity");
    if (answer?.id) {
      identity = answer;
      return answer;
    }
  } catch {
    /* falls back below */
  }
  const id = await getMachineHash();
  identity = { base: id, id, name: await getDeviceName() };
  return identity;
}

export const matchesDevice = (deviceId: string | null | undefined, record: DeviceIdentity | null) =>
  Boolean(deviceId) && deviceId === record?.id;

export function nameFromUserAgent(ua: string): string {
  if (ua.includes("Windows")) return "Windows PC";
  if (ua.includes("Mac")) return "Mac";
  if (ua.includes("Linux")) return "Linux PC";
  if (ua.includes("Android")) return "Android Device";
  if (ua.includes("iPhone") || ua.includes("iPad")) return "iOS Device";
  return "Unknown Device";
}

export async function getDeviceName(): Promise<string> {
  if (deviceName) return deviceName;
  try {
    const answer = await invoke("get_device_name");
    if (typeof answer === "string" && answer !== "" && answer !== "Unknown Device") {
      deviceName = answer;
      return answer;
    }
  } catch {
    /* falls back below */
  }
  deviceName = nameFromUserAgent(nav().userAgent);
  return deviceName;
}

export function osFromNavigator(platform: string, ua: string): string {
  if (platform.includes("Win")) return "Windows";
  if (platform.includes("Mac")) return "macOS";
  if (platform.includes("Linux")) return "Linux";
  if (platform.includes("Android")) return "Android";
  if (platform.includes("iPhone") || platform.includes("iPad")) return "iOS";
  if (ua.includes("Windows")) return "Windows";
  if (ua.includes("Mac") && !ua.includes("iPhone")) return "macOS";
  if (ua.includes("Linux") && !ua.includes("Android")) return "Linux";
  if (ua.includes("Android")) return "Android";
  if (ua.includes("iPhone") || ua.includes("iPad")) return "iOS";
  return "Unknown";
}

export async function getOS(): Promise<string> {
  try {
    const answer = await invokeUnserved("get_os_name");
    if (typeof answer === "string" && answer) return answer;
  } catch {
    /* no native side answers it: the webview's texts decide */
  }
  const n = nav();
  return osFromNavigator(n.platform, n.userAgent);
}

export const getCachedMachineHash = () => hash ?? "";
