// The bots section's pure parts: device groups, menu placement, token masking.
import type { BotRecord, BotsAnswer } from "../../api/records";

export const CURRENT_DEVICE_KEY = "__current__";

// A bot row of the section is the service's bot record.
export type Bot = BotRecord;

export interface BotDeviceGroup {
  deviceId: string;
  deviceName: string;
  isCurrent: boolean;
  machineStatus: string;
  bots: Bot[];
}

export function groupBotsByDevice(
  answer: BotsAnswer | null | undefined,
  machineHash: string | null | undefined,
  deviceName: string | null | undefined,
) {
  const key = machineHash || CURRENT_DEVICE_KEY;
  const devices = Array.isArray(answer?.devices) ? answer.devices : [];
  const flat: Bot[] = [];
  const deviceOf: Record<string, string> = {};
  const groups: BotDeviceGroup[] = devices.map((d) => {
    const id = d?.device_id ? String(d.device_id) : key;
    const isCurrent = id === key || id === CURRENT_DEVICE_KEY;
    const bots: Bot[] = (Array.isArray(d?.bots) ? d.bots : []).map((b) => ({
      ...b,
      bot_id: String(b?.bot_id ?? ""),
    }));
    for (const b of bots) {
      flat.push(b);
      deviceOf[b.bot_id] = id;
    }
    return {
      deviceId: id,
      deviceName: isCurrent ? `本机 · ${d?.device_name || deviceName || ""}` : d?.device_name || "其他设备",
      isCurrent,
      machineStatus: d?.machine_status || "",
      bots,
    };
  });
  return { flat, deviceOf, groups: [...groups.filter((g) => g.isCurrent), ...groups.filter((g) => !g.isCurrent)] };
}

const timeOf = (t: unknown) => {
  if (typeof t === "number") return t;
  const n = Date.parse(String(t ?? ""));
  return Number.isFinite(n) ? n : 0;
};
export const newestFirst = (bots: Bot[]) => [...bots].sort((a, b) => timeOf(b.create_time) - timeOf(a.create_time));

export interface ClampArgs {
  x: number;
  y: number;
  width: number;
  height: number;
  viewportW: number;
  viewportH: number;
  margin?: number;
  preferRightOf?: number;
}

export function clampMenu({ x, y, width, height, viewportW, viewportH, margin = 8, preferRightOf }: ClampArgs) {
  const maxLeft = Math.max(margin, viewportW - width - margin);
  const maxTop = Math.max(margin, viewportH - height - margin);
  let want = x;
  let flipped = false;
  if (preferRightOf !== undefined) {
    if (x + preferRightOf + width + margin <= viewportW) want = x + preferRightOf;
    else {
      want = x - width - 10;
      flipped = true;
    }
  }
  const left = Math.min(Math.max(want, margin), maxLeft);
  const top = Math.min(Math.max(y, margin), maxTop);
  return { left, top, shiftedX: left !== want, shiftedY: top !== y, flipped };
}

// Shown like the native side masks keys; the copy button takes the whole token.
export function maskToken(token: string | null | undefined): string {
  const t = String(token ?? "");
  if (t.length <= 8) return "****";
  return `${t.slice(0, 4)}…${t.slice(-4)}`;
}

export const stripHarrowen = (id: string | null | undefined) =>
  String(id ?? "")
    .trim()
    .replace(/^harrowen\//, "");

export function saveErrorText(e: unknown): string {
  const record = e && typeof e === "object" ? (e as { message?: unknown; status?: unknown }) : undefined;
  const msg = (typeof record?.message === "string" && record.message) || (typeof e === "string" && e) || "保存失败";
  const status = record?.status;
  return status ? `${msg} (HTTP ${status})` : msg;
}
