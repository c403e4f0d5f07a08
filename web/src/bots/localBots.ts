// The bots bound to this device, and the bot identity file (alias → bot id and token)
// that the page writes and the native relays read.
import { invoke } from "../shell/shell";
import { api } from "../api/client";
import { getMachineHash } from "../device/identity";
import { notifyIdentityReady, updateLocalBotIdsCache } from "../store/localBotCache";
import type { AgentDevice, BotDevice, BotRecord, HarrowenAgentEntry } from "../api/records";
import { isRecord } from "./records";

export const DEFAULT_BOT_AVATAR = "/ostrel_avatar.png";
const STORAGE_KEY = "local_bot_ids";

// Shared by reference: every holder sees the new content at once.
export const localBotIds: string[] = [];

function storedIds(): string[] | null {
  try {
    const raw = localStorage.getItem(STORAGE_KEY);
    if (!raw) return null;
    const parsed = JSON.parse(raw);
    return Array.isArray(parsed) && parsed.length > 0 ? parsed.map(String) : null;
  } catch (e) {
    console.warn("[localBots] local_bot_ids 读取失败:", e);
    return null;
  }
}

const writeIdsFile = (ids: string[]) => invoke("write_pindle_config", { key: "bot_ids", value: { bot_ids: ids } });

function replaceIds(ids: string[]) {
  localBotIds.splice(0, localBotIds.length, ...ids);
  updateLocalBotIdsCache(ids);
}

// At load (main window only): the storage copy moves into the file.
export function getInitialBotIds(): string[] {
  const ids = storedIds();
  if (ids) {
    void writeIdsFile(ids).catch(() => undefined);
    replaceIds(ids);
  }
  return [...localBotIds];
}

export async function loadLocalBotIds(): Promise<string[]> {
  try {
    const file = await invoke("read_pindle_config", { key: "bot_ids" });
    if (Array.isArray(file?.bot_ids) && file.bot_ids.length > 0) return file.bot_ids.map(String);
  } catch {
    /* the storage copy decides */
  }
  const ids = storedIds();
  if (ids) {
    void writeIdsFile(ids).catch(() => undefined);
    return ids;
  }
  return [];
}

export async function saveLocalBotIds(ids: string[]) {
  try {
    await writeIdsFile(ids);
  } catch {
    try {
      localStorage.setItem(STORAGE_KEY, JSON.stringify(ids));
    } catch {
      /* nowhere left to keep it */
    }
  }
}

export async function setLocalBotIds(ids: string[]) {
  replaceIds(ids);
  await saveLocalBotIds(ids);
}

export async function startLocalBots() {
  getInitialBotIds();
  const loaded = await loadLocalBotIds();
  if (loaded.length) replaceIds(loaded);
}

let lock: Promise<unknown> = Promise.resolve();
// Runs tasks one after another in call order; a failing task does not stop the chain.
export function withConfigLock<T>(task: () => Promise<T> | T): Promise<T> {
  const run = lock.then(() => task());
  lock = run.catch(() => undefined);
  return run;
}

export const deviceForBots = (devices: BotDevice[] | undefined, machineHash: string) =>
  (devices ?? []).find((d) => String(d?.device_id) === machineHash);
export const deviceForAgents = (devices: AgentDevice[] | undefined, machineHash: string) =>
  (devices ?? []).find((d) => String(d?.device_id) === machineHash) ?? (devices ?? [])[0];

export function pickDeviceGroups<D extends { device_id?: string }>(
  devices: D[] | undefined | null,
  machineHash: string | null | undefined,
): D[] {
  const hash = (machineHash ?? "").trim();
  if (!hash || !Array.isArray(devices)) return [];
  return devices.filter((d) => String(d?.device_id) === hash);
}

export function buildBotIdentity(
  existing: unknown,
  { bots, agents, apiBase }: { bots: BotRecord[]; agents: HarrowenAgentEntry[]; apiBase: string },
): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (existing && typeof existing === "object" && !Array.isArray(existing)) {
    for (const [k, v] of Object.entries(existing)) out[k] = v && typeof v === "object" ? { ...(v as object) } : v;
  }
  const byId = new Map((bots ?? []).map((b) => [String(b?.bot_id), b]));
  for (const agent of agents ?? []) {
    const botId = agent?.binding?.bot_id;
    if (!agent?.id || botId === undefined || botId === null || botId === "") continue;
    const token = String(byId.get(String(botId))?.token ?? "").trim();
    if (!token) continue;
    const alias = String(agent.id).replace(/^harrowen\//, "");
    const before = out[alias];
    out[alias] = { ...(isRecord(before) ? before : {}), bot_id: String(botId), token, api_url: apiBase };
  }
  return out;
}

async function readIdentity(): Promise<Record<string, unknown>> {
  try {
    const answer = await invoke("read_pindle_config", { key: "bot-identity" });
    return isRecord(answer) ? answer : {};
  } catch {
    return {};
  }
}

export async function writeBotIdentity(userId: string, machineHash: string) {
  try {
    const botsAnswer = await api.getBots(userId, machineHash);
    const bots = deviceForBots(botsAnswer?.devices, machineHash)?.bots ?? [];
    const agentsAnswer = await api.getHarrowenAgents(machineHash);
    const agents = deviceForAgents(agentsAnswer?.devices, machineHash)?.agents ?? [];
    await withConfigLock(async () => {
      const existing = await readIdentity();
      const next = buildBotIdentity(existing, { bots, agents, apiBase: api.baseUrl });
      await invoke("write_pindle_config", { key: "bot-identity", value: next });
      await invoke("restrict_config_file", { key: "bot-identity" }).catch(() => undefined);
    });
  } catch (e) {
    console.warn("[localBots] bot-identity 写入失败:", e);
  }
}

export async function refreshLocalBotIds(userId: string) {
  try {
    const hash = await getMachineHash();
    const answer = await api.getBots(userId, hash);
    const device = deviceForBots(answer?.devices, hash);
    const ids = (device?.bots ?? []).map((b) => String(b.bot_id));
    await setLocalBotIds(ids);
    await writeBotIdentity(userId, hash);
  } catch (e) {
    console.warn("[localBots] 刷新本机机器人失败:", e);
  } finally {
    notifyIdentityReady();
  }
}

export function supervisorBotIdFrom(identity: unknown, alias = "ostrel"): string | null {
  const a = String(alias ?? "").trim();
  if (!a) return null;
  const entry = isRecord(identity) ? identity[a] : undefined;
  const id = isRecord(entry) ? entry.bot_id : undefined;
  const text = id === undefined || id === null ? "" : String(id).trim();
  return text || null;
}

export async function readSupervisorBotId(): Promise<string | null> {
  try {
    return supervisorBotIdFrom(await invoke("read_pindle_config", { key: "bot-identity" }));
  } catch {
    return null;
  }
}

export function resolveBotAvatar(address: string | null | undefined): string {
  const a = (address ?? "").trim();
  if (!a || a.endsWith("/avatars/bot_avatars/ostrel_default.png") || a.endsWith("/ostrel_avatar.png"))
    return DEFAULT_BOT_AVATAR;
  return a;
}

export function botAvatarSrc(address: string | null | undefined, base: string): string {
  const a = resolveBotAvatar(address);
  if (a === DEFAULT_BOT_AVATAR) return DEFAULT_BOT_AVATAR;
  if (/^https?:\/\//i.test(a)) return a;
  return base.replace(/\/+$/, "") + (a.startsWith("/") ? a : `/${a}`);
}
