// The main agent "ostrel" and its bot "Ostrel" after every sign-in, the direct-message
// channel of each supervisor, and the presence loops of the user and the local bots.
import { useCallback, useEffect, useRef } from "react";
import { api, type RequestOptions } from "../api/client";
import type { BotBody, BotDevice, CreatedBot } from "../api/records";
import { API_BASE } from "../api/base";
import { type Invoke, invoke as shellInvoke } from "../shell/shell";
import {
  AgentCreateError,
  buildCreateFailureMessage,
  createAgentLocally,
  reasonOf,
  rollbackServerBot,
  type RollbackOutcome,
} from "../bots/botCreation";
import { refreshLocalBotIds, withConfigLock } from "../bots/localBots";
import { getDeviceIdentity, getMachineHash, matchesDevice } from "../device/identity";
import { looksConfigured } from "../providers/looksConfigured";
import { agentsList, mainAgentAlias, providersList } from "../providers/providers";
import { useStore } from "../store/store";
import { getLocalBotIds, subscribeLocalBotIds } from "../store/localBotCache";
import type { DmChannel, MemberEntry } from "../store/types";

export type { Invoke };
const defaultInvoke: Invoke = shellInvoke;

export const MAIN_BOT_NAME = "Ostrel";
export const MAIN_BOT_AVATAR = "/uploads/avatars/07d76e53-a7e8-4582-a2d9-8d04ed0b9fe2.png";
export const MAIN_AGENT_ID = "harrowen/ostrel";
export const RUNTIME_WAIT_MS = 10_000;
export const HEARTBEAT_MS = 30_000;
export const PRESENCE_MS = 60_000;

export const asId = (v: unknown): string =>
  typeof v === "string" ? v.trim() : typeof v === "number" && Number.isFinite(v) ? String(v) : "";
export const asRecord = (v: unknown): Record<string, unknown> =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

export async function readBotIdentity(invoke: Invoke = defaultInvoke): Promise<Record<string, unknown> | null> {
  const v = await invoke("read_pindle_config", { key: "bot-identity" });
  return v && typeof v === "object" && !Array.isArray(v) ? v : null;
}

// Every write of the identity record goes through the config lock (read, merge, write).
export function updateBotIdentity(
  invoke: Invoke,
  patch: (identity: Record<string, unknown>) => Record<string, unknown>,
) {
  return withConfigLock(async () => {
    let identity: Record<string, unknown> = {};
    try {
      identity = cloneIdentity((await readBotIdentity(invoke)) ?? {});
    } catch {
      identity = {};
    }
    const next = patch(identity);
    await invoke("write_pindle_config", { key: "bot-identity", value: next });
    await invoke("restrict_config_file", { key: "bot-identity" }).catch(() => undefined);
    return next;
  });
}

export async function waitForRuntimeReady(invoke: Invoke, ms = RUNTIME_WAIT_MS) {
  const started = Date.now();
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    await Promise.race([
      invoke("ensure_runtime_running"),
      new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("等待运行时超时")), ms))),
    ]);
  } catch (e) {
    console.warn(`[ensureMainAgent] 运行时未在 ${ms}ms 内就绪，继续创建主机器人：`, e);
  } finally {
    if (timer) clearTimeout(timer);
  }
  const waited = Date.now() - started;
  if (waited > 2000) console.log(`[ensureMainAgent] 等运行时用了 ${waited}ms`);
}

export function errorText(e: unknown): string {
  const parts: string[] = [];
  const o = asRecord(e);
  if (o.status !== undefined && o.status !== null && o.status !== "") parts.push(`status=${o.status}`);
  if (o.code !== undefined && o.code !== null && o.code !== "") parts.push(`code=${o.code}`);
  const message = typeof o.message === "string" ? o.message : typeof e === "string" ? e : "";
  if (message) parts.push(message);
  return parts.length ? parts.join(" ") : "未知错误";
}

// An answer's outline for the log: type names, the first element of a list, two levels of members.
export type ResponseShape = string | [string, ResponseShape] | { [key: string]: ResponseShape };

export function responseShape(value: unknown, depth = 0): ResponseShape {
  if (value === null) return "null";
  if (Array.isArray(value)) return ["array", value.length ? responseShape(value[0], depth + 1) : "empty"];
  if (typeof value === "object") {
    if (depth >= 2) return "object";
    const out: Record<string, ResponseShape> = {};
    for (const [k, v] of Object.entries(value as object)) out[k] = responseShape(v, depth + 1);
    return out;
  }
  return typeof value;
}

export type DmResolution = {
  dmId: string | null;
  outcome: "ok" | "skipped" | "request_failed" | "no_dm_in_response";
  detail: string;
};

export async function resolveSupervisorDm({
  userId,
  botId,
  request = (path, init) => api.request(path, init),
}: {
  userId: string | null | undefined;
  botId: string | null | undefined;
  request?: (path: string, init: RequestOptions) => Promise<unknown>;
}): Promise<DmResolution> {
  if (!userId || !botId) return { dmId: null, outcome: "skipped", detail: "缺少 user_id / bot_id" };
  let answer: unknown;
  try {
    answer = await request("/api/dm/find-or-create", {
      method: "POST",
      body: JSON.stringify({ user_id: userId, target_id: botId }),
    });
  } catch (e) {
    return { dmId: null, outcome: "request_failed", detail: errorText(e) };
  }
  const dmId = asId(asRecord(asRecord(answer).data).dm_id);
  if (dmId) return { dmId, outcome: "ok", detail: "" };
  return {
    dmId: null,
    outcome: "no_dm_in_response",
    detail: ("响应里没有 data.dm_id；shape=" + JSON.stringify(responseShape(answer))).slice(0, 400),
  };
}

export async function ensureSupervisorDm({ userId, botId }: { userId: string; botId: string }): Promise<string | null> {
  const r = await resolveSupervisorDm({ userId, botId });
  if (r.outcome !== "ok")
    console.log(`[ensureMainAgent] 总管私聊未建立（${r.outcome}）${r.detail ? "：" + r.detail : ""}`);
  return r.dmId;
}

export const cloneIdentity = (identity: Record<string, unknown>): Record<string, unknown> =>
  JSON.parse(JSON.stringify(asRecord(identity)));
export function mergeDmIntoIdentity(
  identity: Record<string, unknown>,
  alias: string,
  dmId: string,
): Record<string, unknown> {
  const next = cloneIdentity(identity);
  next[alias] = { ...asRecord(next[alias]), dm_id: dmId, dm_linked: true };
  return next;
}

export async function rememberSupervisorDm({
  invoke = defaultInvoke,
  dmId,
  alias = mainAgentAlias,
}: {
  invoke?: Invoke;
  dmId: string;
  alias?: string;
}): Promise<{ ok: boolean; error?: string }> {
  if (!dmId) return { ok: false, error: "dm_id 为空，拒绝写入" };
  try {
    await updateBotIdentity(invoke, (identity) => mergeDmIntoIdentity(identity, alias, dmId));
    return { ok: true };
  } catch (e) {
    const error = reasonOf(e);
    console.warn("[ensureMainAgent] 记录总管私聊 id 失败（不影响机器人）：", error);
    return { ok: false, error };
  }
}

export async function logDmLink(
  invoke: Invoke,
  entry: { outcome: string; botId?: string | null; dmId?: string | null; detail?: string | null },
) {
  try {
    await invoke("log_dm_link", {
      outcome: entry.outcome,
      botId: entry.botId || null,
      dmId: entry.dmId || null,
      detail: entry.detail || null,
    });
  } catch {
    /* the log is best effort */
  }
}

export interface DmTarget {
  alias: string;
  botId: string;
  dmId: string;
  dmLinked: boolean;
}
export function planDmLinkTargets(identity: unknown, supervisors: unknown): DmTarget[] {
  const id = asRecord(identity);
  const aliases: string[] = [];
  const add = (a: unknown) => {
    const s = asId(a);
    if (s && !aliases.includes(s)) aliases.push(s);
  };
  add(mainAgentAlias);
  const slots = asRecord(supervisors).slots;
  for (const slot of Array.isArray(slots) ? slots : []) add(asRecord(slot).alias);
  for (const k of Object.keys(id)) add(k);
  return aliases.map((alias) => {
    const e = asRecord(id[alias]);
    return { alias, botId: asId(e.bot_id), dmId: asId(e.dm_id), dmLinked: e.dm_linked === true };
  });
}

export type DmDecisionStatus = "write" | "unchanged" | "skipped_no_bot" | "request_failed" | "no_dm_in_response";
export interface DmDecision {
  alias: string;
  botId: string;
  status: DmDecisionStatus;
  dmId: string;
  detail: string;
}

export function decideDmLinks({
  identity,
  targets,
  resolved,
}: {
  identity: unknown;
  targets: DmTarget[];
  resolved: Record<string, DmResolution | undefined>;
}) {
  let nextIdentity = cloneIdentity(asRecord(identity));
  const decisions: DmDecision[] = [];
  for (const t of targets) {
    const base = { alias: t.alias, botId: t.botId };
    if (!t.botId) {
      decisions.push({
        ...base,
        status: "skipped_no_bot",
        dmId: "",
        detail: `bot-identity.json 里没有 ${t.alias}.bot_id`,
      });
      continue;
    }
    const r = resolved[t.alias];
    if (!r) {
      decisions.push({ ...base, status: "request_failed", dmId: "", detail: "缺少解析结果" });
      continue;
    }
    if (r.outcome !== "ok" || !r.dmId) {
      const status: DmDecisionStatus =
        r.outcome === "no_dm_in_response" || r.outcome === "request_failed" ? r.outcome : "skipped_no_bot";
      decisions.push({ ...base, status, dmId: "", detail: r.detail });
      continue;
    }
    if (t.dmLinked && t.dmId === r.dmId) {
      decisions.push({ ...base, status: "unchanged", dmId: r.dmId, detail: "" });
      continue;
    }
    decisions.push({ ...base, status: "write", dmId: r.dmId, detail: "" });
    nextIdentity = mergeDmIntoIdentity(nextIdentity, t.alias, r.dmId);
  }
  return { decisions, nextIdentity, writes: decisions.filter((d) => d.status === "write") };
}

export const withAliasDetail = (alias: string, detail?: string | null) =>
  detail ? `alias=${alias} ${detail}` : `alias=${alias}`;

export interface DmLinkResult {
  alias: string;
  outcome: string;
  botId: string;
  dmId: string;
  detail: string;
}
export function summarizeDmLinkOutcomes(results: { outcome: string }[]): string {
  if (!results.length) return "skipped_no_bot";
  if (results.some((r) => r.outcome === "written")) return "written";
  if (results.every((r) => r.outcome === "unchanged")) return "unchanged";
  return results.find((r) => r.outcome !== "written" && r.outcome !== "unchanged")!.outcome;
}

export async function syncAllSupervisorDms({
  userId,
  invoke = defaultInvoke,
}: {
  userId: string | null | undefined;
  invoke?: Invoke;
}): Promise<{ outcome: string; results: DmLinkResult[] }> {
  if (!userId) return { outcome: "skipped_no_user", results: [] };
  let identity: Record<string, unknown>;
  try {
    identity = (await readBotIdentity(invoke)) ?? {};
  } catch (e) {
    await logDmLink(invoke, { outcome: "read_failed", detail: reasonOf(e) });
    return { outcome: "read_failed", results: [] };
  }
  let supervisors: unknown = null;
  try {
    supervisors = await invoke("read_pindle_config", { key: "supervisors" });
  } catch {
    supervisors = null;
  }
  const targets = planDmLinkTargets(identity, supervisors);
  const resolved: Record<string, DmResolution> = {};
  for (const t of targets) {
    if (!t.botId) continue;
    try {
      resolved[t.alias] = await resolveSupervisorDm({ userId, botId: t.botId });
    } catch (e) {
      resolved[t.alias] = { dmId: null, outcome: "request_failed", detail: reasonOf(e) };
    }
  }
  const { decisions } = decideDmLinks({ identity, targets, resolved });
  const results: DmLinkResult[] = [];
  for (const d of decisions) {
    const result = (outcome: string, detail?: string | null): DmLinkResult => ({
      alias: d.alias,
      botId: d.botId,
      dmId: d.dmId,
      outcome,
      detail: withAliasDetail(d.alias, detail),
    });
    let r: DmLinkResult;
    if (d.status === "write") {
      try {
        const w = await rememberSupervisorDm({ invoke, dmId: d.dmId, alias: d.alias });
        r = result(w.ok ? "written" : "write_failed", w.error);
      } catch (e) {
        r = result("write_failed", reasonOf(e));
      }
    } else r = result(d.status, d.detail);
    results.push(r);
    await logDmLink(invoke, { outcome: r.outcome, botId: r.botId, dmId: r.dmId, detail: r.detail });
  }
  return { outcome: summarizeDmLinkOutcomes(results), results };
}

export async function syncSupervisorDm({
  userId,
  invoke = defaultInvoke,
}: {
  userId: string | null | undefined;
  invoke?: Invoke;
}): Promise<string> {
  return (await syncAllSupervisorDms({ userId, invoke })).outcome;
}

// the main agent
const bindFailure = (head: string, rollback: RollbackOutcome, botId: string) =>
  rollback.kind === "rolled-back"
    ? `${head}\n\n服务器上的机器人已自动删除（${rollback.attempts} 次尝试），可以直接重试。`
    : `${head}\n\n服务器上的机器人未清理成功（bot id ${botId}，${rollback.reason}），请到网页端手动删除后重试。`;

interface MainBotSteps {
  userId: string;
  invoke: Invoke;
  localStep?: (botId: string, botName: string) => Promise<string | null>;
  bindHead: string;
}

// Create the service bot, (maybe) the local agent, bind, record; a later step's failure
// keeps the bot and is returned as the text of what was left undone.
async function createServerBotAndBind({
  userId,
  invoke,
  localStep,
  bindHead,
}: MainBotSteps): Promise<{ botId: string; leftUndone: string | null }> {
  const device = await getDeviceIdentity();
  const body: BotBody = { user_id: userId, name: MAIN_BOT_NAME, avatar_url: MAIN_BOT_AVATAR, device_name: device.name };
  if (device.id) body.machine_hash = device.id;
  const created: CreatedBot | null = await api.createBot(body);
  const botId = asId(created?.bot_id ?? created?.data?.bot_id);
  const token = asId(created?.token ?? created?.data?.token);
  const leftUndone = localStep ? await localStep(botId, MAIN_BOT_NAME) : null;
  try {
    await api.bindHarrowenAgent({
      agent_id: MAIN_AGENT_ID,
      bot_id: botId,
      uid: userId,
      machine_hash: device.id || "",
      device_name: device.name,
    });
  } catch (e) {
    // A bound-less bot whose agent exists stays only when the agent step succeeded.
    const rollback = await rollbackServerBot({ botId, botName: MAIN_BOT_NAME, deleteBot: (id) => api.deleteBot(id) });
    throw new Error(bindFailure(`${bindHead}${reasonOf(e)}`, rollback, botId));
  }
  await updateBotIdentity(invoke, (identity) => {
    identity[mainAgentAlias] = { ...asRecord(identity[mainAgentAlias]), bot_id: botId, token, api_url: API_BASE };
    return identity;
  });
  const dm = await ensureSupervisorDm({ userId, botId });
  if (dm) await rememberSupervisorDm({ invoke, dmId: dm });
  // The new bot is this device's from now on: the relay must know it at once.
  await refreshLocalBotIds(userId).catch((e: unknown) => console.warn("[ensureMainAgent] 刷新本机机器人失败：", e));
  return { botId, leftUndone };
}

export async function createMainAgent({
  userId,
  providerRef,
  invoke = defaultInvoke,
}: {
  userId: string;
  providerRef: string;
  invoke?: Invoke;
}) {
  return createServerBotAndBind({
    userId,
    invoke,
    bindHead: `主机器人「${MAIN_BOT_NAME}」本地已创建，但服务器绑定失败：`,
    localStep: async (botId, botName) => {
      try {
        await createAgentLocally({ alias: mainAgentAlias, invoke, displayName: botName, modelProvider: providerRef });
        return null;
      } catch (e) {
        if (e instanceof AgentCreateError && e.created) {
          console.warn("[ensureMainAgent] 本地 agent 已创建，后续步骤失败，保留机器人继续绑定:", e.message);
          return e.message;
        }
        const rollback = await rollbackServerBot({ botId, botName, deleteBot: (id) => api.deleteBot(id) });
        throw new Error(
          buildCreateFailureMessage({ botName, alias: mainAgentAlias, botId, reason: reasonOf(e), rollback }),
        );
      }
    },
  });
}

export async function attachServerBotOnly({ userId, invoke = defaultInvoke }: { userId: string; invoke?: Invoke }) {
  return createServerBotAndBind({
    userId,
    invoke,
    bindHead: `主机器人「${MAIN_BOT_NAME}」服务器创建成功，但绑定本地 agent 失败：`,
  });
}

// Returns what a later step left undone (the bot exists and is bound), or null.
export async function ensureMainAgent({
  userId,
  invoke = defaultInvoke,
}: {
  userId: string;
  invoke?: Invoke;
}): Promise<{ leftUndone: string | null }> {
  let identity: Record<string, unknown> | null = null;
  try {
    identity = await readBotIdentity(invoke);
  } catch {
    identity = null;
  }
  let botId = asId(asRecord(asRecord(identity)[mainAgentAlias]).bot_id);
  if (!botId) {
    // A new data root, or the first sign-in racing the identity refresh: the service may
    // already bind a bot to this device's main agent. Ask it before making a second one.
    await refreshLocalBotIds(userId).catch((e: unknown) => console.warn("[ensureMainAgent] 刷新本机机器人失败：", e));
    identity = await readBotIdentity(invoke).catch(() => null);
    botId = asId(asRecord(asRecord(identity)[mainAgentAlias]).bot_id);
  }
  const agents = await agentsList().catch(() => []);
  const hasAgent = (agents ?? []).some((a) => a?.alias === mainAgentAlias);
  if (botId && hasAgent) {
    const dm = await ensureSupervisorDm({ userId, botId });
    if (dm) await rememberSupervisorDm({ invoke, dmId: dm });
    return { leftUndone: null };
  }
  let providerRef = "";
  if (!hasAgent) {
    const providers = await providersList().catch(() => []);
    providerRef = asId((providers ?? []).find((p) => looksConfigured(p))?.reference);
    if (!providerRef) throw new Error("还没有可用的模型。请打开「设置 → 模型配置」添加一个，然后重新登录。");
  }
  await waitForRuntimeReady(invoke, RUNTIME_WAIT_MS);
  const r = hasAgent
    ? await attachServerBotOnly({ userId, invoke })
    : await createMainAgent({ userId, providerRef, invoke });
  return { leftUndone: r.leftUndone };
}

function sendHeartbeat() {
  const u = useStore.getState().serverUser;
  if (!u || !useStore.getState().serverToken) return;
  void api.heartbeat(String(u.id), useStore.getState().userStatus).catch((e) => console.warn("[heartbeat] 失败:", e));
}

// presence
export function useHeartbeat() {
  const user = useStore((s) => s.serverUser);
  const token = useStore((s) => s.serverToken);
  const status = useStore((s) => s.userStatus);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const stopHeartbeat = useCallback(() => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
  }, []);
  const startHeartbeat = useCallback(() => {
    stopHeartbeat();
    sendHeartbeat();
    timer.current = setInterval(sendHeartbeat, HEARTBEAT_MS);
  }, [stopHeartbeat]);
  const signedIn = Boolean(user && token);
  const userId = user ? String(user.id) : null;
  // Started again on a new user, token or status, so the new status is sent at once.
  useEffect(() => {
    if (signedIn) startHeartbeat();
    else stopHeartbeat();
    return stopHeartbeat;
  }, [signedIn, userId, token, status, startHeartbeat, stopHeartbeat]);
  return { sendHeartbeat, startHeartbeat, stopHeartbeat };
}

let cachedDeviceId: string | null = null;
async function deviceId(): Promise<string> {
  if (cachedDeviceId) return cachedDeviceId;
  try {
    cachedDeviceId = (await getDeviceIdentity()).id || (await getMachineHash());
  } catch {
    cachedDeviceId = await getMachineHash().catch(() => "");
  }
  return cachedDeviceId ?? "";
}

export function presenceIds({
  devices,
  dmChannels,
  members,
}: {
  devices: BotDevice[];
  dmChannels: DmChannel[];
  members: MemberEntry[];
}): string[] {
  const ids: string[] = [];
  const add = (id: unknown) => {
    const s = asId(id);
    if (s && !ids.includes(s)) ids.push(s);
  };
  for (const d of devices ?? []) for (const b of d?.bots ?? []) add(b?.bot_id);
  for (const c of dmChannels ?? []) if (/^\d{9}$/.test(asId(c?.friendId))) add(c.friendId);
  for (const m of members ?? []) {
    const id = asId(m?.id ?? m?.user_id ?? m?.member_id);
    if (m?.memberType === "bot" || m?.member_type === "bot" || /^\d{9}$/.test(id)) add(id);
  }
  return ids;
}

// Presence reads the signed-in user from the store when it runs.
const localBots = async (uid: string): Promise<string[]> => {
  try {
    const id = await deviceId();
    const answer = await api.getBots(uid);
    const device = (answer?.devices ?? []).find((d) =>
      matchesDevice(String(d?.device_id ?? ""), { base: id, id, name: "" }),
    );
    const out: string[] = [];
    for (const b of device?.bots ?? []) {
      const bid = asId(b?.bot_id);
      try {
        const binding = await api.getBotAgentBinding(bid, id);
        if (binding?.bound && binding?.agent_id) out.push(bid);
      } catch {
        /* not counted */
      }
    }
    return out;
  } catch {
    return [];
  }
};
// `local`: the bots bound on this machine. The service learns they are online only from
// the sync that follows, so its answer for them is taken as "online" in the same write:
// a profile card would otherwise read 离线 for a bot that is answering.
const refresh = async (uid: string, local: readonly string[] = []) => {
  try {
    const st = useStore.getState();
    const answer = await api.getBots(uid);
    const ids = presenceIds({
      devices: answer?.devices ?? [],
      dmChannels: st.dmChannels,
      members: st.members,
    });
    if (!ids.length) return;
    const r = await api.batchGetOnlineStatus([], ids);
    const map: Record<string, string> = {};
    const data = asRecord(r?.data ?? r);
    for (const id of ids) map[id] = data[id] === "online" || local.includes(id) ? "online" : "offline";
    useStore.getState().setBotOnlineStatuses(map);
  } catch (e) {
    console.warn("[presence] 状态刷新失败:", e);
  }
};
const syncToServer = async () => {
  const u = useStore.getState().serverUser;
  if (!u) return;
  const uid = String(u.id);
  const bots = await localBots(uid);
  await refresh(uid, bots);
  if (!bots.length) return;
  const map: Record<string, string> = {};
  for (const b of bots) map[b] = "online";
  useStore.getState().setBotOnlineStatuses(map);
  const device = await getDeviceIdentity().catch(() => ({ name: "" }));
  await api
    .syncBotStatus({ machine_hash: await deviceId(), uid, bot_ids: bots, device_name: device.name })
    .catch((e: unknown) => console.warn("[presence] bot/sync 失败:", e));
};
const reportOffline = async () => {
  const u = useStore.getState().serverUser;
  if (!u) return;
  const bots = await localBots(String(u.id));
  const map: Record<string, string> = {};
  for (const b of bots) map[b] = "offline";
  useStore.getState().setBotOnlineStatuses(map);
  await api.botOffline(await deviceId(), String(u.id)).catch(() => undefined);
};

export function useBotPresence() {
  const user = useStore((s) => s.serverUser);
  const synced = useRef(false);
  const userId = user ? String(user.id) : null;
  useEffect(() => {
    if (userId === null) {
      synced.current = false;
      return;
    }
    synced.current = false;
    void syncToServer().then(() => (synced.current = true));
    const t = setInterval(() => void syncToServer(), PRESENCE_MS);
    // A bot that becomes this device's after the sign-in's round (the main bot a fresh data
    // root makes during its first sign-in, a bot made in the settings) is reported at once:
    // it would read 离线 until the next round a minute later while it answers.
    const known = new Set(getLocalBotIds());
    const stopWatching = subscribeLocalBotIds(() => {
      const fresh = getLocalBotIds().filter((id) => !known.has(id));
      if (!fresh.length) return;
      for (const id of fresh) known.add(id);
      void syncToServer();
    });
    const unload = () => {
      const u = useStore.getState().serverUser;
      if (!u || !cachedDeviceId) return;
      // Text, not JSON: a JSON beacon would need a preflight no beacon can make.
      const body = new Blob([JSON.stringify({ machine_hash: cachedDeviceId, uid: String(u.id) })], {
        type: "text/plain",
      });
      try {
        navigator.sendBeacon?.(API_BASE + "/api/bot/offline", body);
      } catch {
        /* fire and forget */
      }
    };
    window.addEventListener("pagehide", unload);
    return () => {
      clearInterval(t);
      stopWatching();
      window.removeEventListener("pagehide", unload);
    };
  }, [userId]);
  return { syncToServer, reportOffline };
}
