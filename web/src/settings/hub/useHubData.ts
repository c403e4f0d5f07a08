// What the hub shows from the server and the shell: the WeCom accounts and their connection
// states, this device's bots (and which device every bot runs on), and the official accounts.
import { api } from "../../api/client";
import { getDeviceIdentity, matchesDevice, type DeviceIdentity } from "../../device/identity";
import { useAsyncData } from "../../lib/useAsyncData";
import { readWecomStatus, type WecomAccount, type WecomStatus } from "./hubRules";
import type { HubBot } from "./BotPick";

import type { BotsAnswer, MpAccount } from "../../api/records";
const NO_STATUSES: Record<string, WecomStatus> = {};

// A failure stays a failure: saving over a list that was never read would drop its accounts.
async function loadWecom(): Promise<WecomAccount[]> {
  try {
    const accounts = (await api.getWecomAccounts()) as { accounts?: unknown } | null;
    return Array.isArray(accounts?.accounts) ? accounts.accounts : [];
  } catch (e) {
    console.error("[VelmoraHub] load failed:", e);
    throw e;
  }
}

async function loadBots(uid: string): Promise<{ bots: HubBot[]; deviceOf: Record<string, string> }> {
  try {
    const [answer, identity]: [BotsAnswer | null, DeviceIdentity | null] = await Promise.all([
      uid ? api.getBots(uid) : Promise.resolve({ devices: [] }),
      getDeviceIdentity(),
    ]);
    const devices = Array.isArray(answer?.devices) ? answer.devices : [];
    const mine = devices.find((d) => matchesDevice(d?.device_id, identity));
    const deviceOf: Record<string, string> = {};
    for (const d of devices)
      for (const b of Array.isArray(d?.bots) ? d.bots : []) deviceOf[String(b.bot_id)] = d.device_name || "其他设备";
    return { bots: Array.isArray(mine?.bots) ? mine.bots : [], deviceOf };
  } catch (e) {
    console.error("[VelmoraHub] load failed:", e);
    return { bots: [], deviceOf: {} };
  }
}

async function loadMps(uid: string): Promise<MpAccount[]> {
  try {
    const items: unknown = await api.getMpAccounts(uid);
    return Array.isArray(items) ? items : [];
  } catch (e) {
    console.warn("[VelmoraHub] 公众号列表读取失败（服务端接口可能还没上线）:", e);
    return [];
  }
}

async function loadStatuses(): Promise<Record<string, WecomStatus>> {
  try {
    return readWecomStatus((await api.getWecomStatus()) as Parameters<typeof readWecomStatus>[0]);
  } catch (e) {
    console.warn("[VelmoraHub] wecom status failed:", e);
    throw e;
  }
}

export function useHubData(uid: string) {
  const wecom = useAsyncData(loadWecom, "wecom", { fallback: "未知错误" });
  const bots = useAsyncData(() => loadBots(uid), uid);
  const mps = useAsyncData(() => loadMps(uid), uid);
  // A failed status read keeps the states from before it.
  const statuses = useAsyncData(loadStatuses, "status");
  const botList = bots.data?.bots ?? [];
  return {
    wecom: wecom.data ?? [],
    // Set while the accounts could not be read: the list shown is not the one stored.
    wecomError: wecom.data === undefined ? wecom.error : "",
    setWecom: (list: WecomAccount[]) => wecom.setData(list),
    bots: botList,
    deviceOf: bots.data?.deviceOf ?? {},
    botName: (id: string) => botList.find((b) => b.bot_id === id)?.name || id,
    mps: mps.data ?? [],
    setMps: mps.setData,
    reloadMps: mps.refresh,
    // Only the first load shows as loading; a reload keeps the list in place.
    loading: (!wecom.data && !wecom.error) || !bots.data || !mps.data,
    statuses: statuses.data ?? NO_STATUSES,
    refreshStatus: statuses.refresh,
  };
}

export type HubData = ReturnType<typeof useHubData>;
