// The supervisor table (up to five bots that hand work to workers), the rail built from
// it, the badges of supervisors in bot lists, the remembered active supervisor, roles and
// registration, and which agents the user's bots are bound to on this device.
import { useCallback, useEffect, useState } from "react";
import { type CommandArgs, type Invoke, invoke as shellInvoke, listen as shellListen } from "../shell/shell";
import { getLocalBotIds, subscribeIdentityReady, subscribeLocalBotIds } from "../store/localBotCache";
import { useStore } from "../store/store";
import type { DmChannel } from "../store/types";
import { errorText } from "../lib/errorText";
import { resolveBotAvatar } from "./localBots";
import type { BotBindings as BindingMap, BotRecord as BotRow, BotsAnswer } from "../api/records";

type Identity = Record<string, unknown>;
export type { Invoke };
const defaultInvoke: Invoke = shellInvoke;

export const MAIN_ALIAS = "ostrel";
export const MAX_SUPERVISORS = 5;
export const MAIN_PORTRAIT = "./assets/supervisor/normalized/supervisor-1.png";
export const ACTIVE_ALIAS_KEY = "pindle-workbench-supervisor-active-alias-v1";
const POSITION_NAMES = ["大总管", "二总管", "三总管", "四总管", "五总管"];
const EMPTY_ARIA = "空位，创建总管";

export interface SupervisorRecord {
  slot: number;
  alias: string;
  botId: string;
  name: string;
  label: string;
  portrait: string;
}

export interface RailSlot {
  slot: number;
  index: number;
  tableSlot: number;
  empty: boolean;
  label: string;
  displayLabel: string;
  barText: string;
  alias: string;
  botId: string;
  avatarUrl: string;
  portraitUrl: string;
  stageKind: "empty" | "portrait" | "avatar" | "placeholder";
}

export interface Rail {
  slots: RailSlot[];
  occupiedCount: number;
  stageCounts: { portrait: number; avatar: number; placeholder: number };
  source: "table" | "default";
  fallbackReason: string;
}

const text = (v: unknown) => (typeof v === "string" ? v.trim() : "");
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function supervisorPositionName(position: number): string {
  return Number.isInteger(position) && position >= 1 && position <= 5 ? POSITION_NAMES[position - 1] : "";
}

// The main supervisor's bot id is the one this device's identity file records for
// "ostrel"; no built-in id is ever taken for it.
export function defaultSupervisorTable(mainBotId = "") {
  return {
    version: 1,
    slots: [{ slot: 1, alias: MAIN_ALIAS, bot_id: mainBotId, name: "Ostrel", label: "大总管", portrait: "" }],
  };
}

export function parseSupervisorTable(raw: unknown): { ok: boolean; reason: string; slots: SupervisorRecord[] } {
  const fail = (reason: string) => ({ ok: false, reason, slots: [] as SupervisorRecord[] });
  if (raw === undefined || raw === null) return fail("missing");
  if (!isObject(raw)) return fail("invalid");
  if (!("version" in raw) && !("slots" in raw)) return fail("missing");
  if (raw.version !== 1 || !Array.isArray(raw.slots)) return fail("invalid");
  if (raw.slots.length === 0) return fail("empty");
  if (raw.slots.length > MAX_SUPERVISORS) return fail("invalid");
  const seen = new Set<number>();
  const out: SupervisorRecord[] = [];
  for (const e of raw.slots) {
    if (!isObject(e)) return fail("invalid");
    const slot = e.slot;
    if (typeof slot !== "number" || !Number.isInteger(slot) || slot < 1 || slot > 5 || seen.has(slot))
      return fail("invalid");
    seen.add(slot);
    const alias = text(e.alias);
    if (!alias) return fail("invalid");
    out.push({
      slot,
      alias,
      botId: text(e.bot_id),
      name: text(e.name),
      label: text(e.label),
      portrait: text(e.portrait),
    });
  }
  const first = out.find((r) => r.slot === 1);
  if (!first || first.alias !== MAIN_ALIAS) return fail("invalid");
  out.sort((a, b) => a.slot - b.slot);
  return { ok: true, reason: "", slots: out };
}

export function railSlotsFromPlaced(
  placed: { position: number; record: SupervisorRecord }[],
  avatars: Record<string, string> = {},
): RailSlot[] {
  const at = new Map<number, SupervisorRecord>();
  for (const p of placed) {
    if (!Number.isInteger(p.position) || p.position < 1 || p.position > 5 || at.has(p.position)) continue;
    at.set(p.position, p.record);
  }
  const slots: RailSlot[] = [];
  for (let position = 1; position <= 5; position++) {
    const r = at.get(position);
    if (!r) {
      slots.push({
        slot: position,
        index: position - 1,
        tableSlot: 0,
        empty: true,
        label: supervisorPositionName(position),
        displayLabel: "",
        barText: "＋",
        alias: "",
        botId: "",
        avatarUrl: "",
        portraitUrl: "",
        stageKind: "empty",
      });
      continue;
    }
    const label = r.label || supervisorPositionName(r.slot) || supervisorPositionName(position);
    const avatarUrl = (r.botId && avatars[r.botId]) || "";
    const portraitUrl = r.portrait || (r.slot === 1 && r.alias === MAIN_ALIAS ? MAIN_PORTRAIT : "");
    slots.push({
      slot: position,
      index: position - 1,
      tableSlot: r.slot,
      empty: false,
      label,
      displayLabel: r.label,
      barText: r.label,
      alias: r.alias,
      botId: r.botId,
      avatarUrl,
      portraitUrl,
      stageKind: portraitUrl ? "portrait" : avatarUrl ? "avatar" : "placeholder",
    });
  }
  return slots;
}

function railOf(slots: RailSlot[], source: Rail["source"], fallbackReason: string): Rail {
  const stageCounts = { portrait: 0, avatar: 0, placeholder: 0 };
  for (const s of slots) if (s.stageKind !== "empty") stageCounts[s.stageKind]++;
  return { slots, occupiedCount: slots.filter((s) => !s.empty).length, stageCounts, source, fallbackReason };
}

export function supervisorRailFromTable(raw: unknown, avatars: Record<string, string> = {}, mainBotId = ""): Rail {
  const parsed = parseSupervisorTable(raw);
  if (parsed.ok)
    return railOf(
      railSlotsFromPlaced(
        parsed.slots.map((record) => ({ position: record.slot, record })),
        avatars,
      ),
      "table",
      "",
    );
  const fallback = parseSupervisorTable(defaultSupervisorTable(mainBotId)).slots;
  return railOf(
    railSlotsFromPlaced(
      fallback.map((record) => ({ position: record.slot, record })),
      avatars,
    ),
    "default",
    parsed.reason,
  );
}

export function supervisorRailFromOrderedRecords(
  records: SupervisorRecord[],
  avatars: Record<string, string> = {},
): Rail {
  return railOf(
    railSlotsFromPlaced(
      records.slice(0, 5).map((record, i) => ({ position: i + 1, record })),
      avatars,
    ),
    "table",
    "",
  );
}

export function supervisorRailTitle(slots: RailSlot[], index: number): string {
  return slots[index]?.label || slots[0]?.label || "大总管";
}

export const supervisorEmptySlotAriaLabel = (label: string) => (label.trim() ? `${label} · ${EMPTY_ARIA}` : EMPTY_ARIA);

export function openMyBotsSettings(
  store: { setUserSettingsOpen?: (open: boolean, section?: string) => void } | null | undefined,
): boolean {
  if (!store || typeof store.setUserSettingsOpen !== "function") return false;
  store.setUserSettingsOpen(true, "bots");
  return true;
}

export const supervisorSlotIsEmpty = (slots: RailSlot[], index: number) => !slots[index] || slots[index].empty;

export function activateSupervisorBar(
  slots: RailSlot[],
  index: number,
  { onSelect, onCreateSupervisor }: { onSelect?: (i: number) => void; onCreateSupervisor?: () => void },
): "none" | "create" | "select" {
  if (!Number.isInteger(index) || index < 0 || index > 4) return "none";
  if (supervisorSlotIsEmpty(slots, index)) {
    onCreateSupervisor?.();
    return "create";
  }
  onSelect?.(index);
  return "select";
}

export const openSupervisorTab = (current: number, next: number) =>
  Number.isInteger(next) && next >= 0 && next <= 4 ? next : current;

export function supervisorStageHeight(available: number): number {
  const h = Math.round(Number.isFinite(available) ? available : 720) - 352;
  return Math.min(352, Math.max(238, h));
}

export function clampContextMenuPosition(
  x: number,
  y: number,
  width: number,
  height: number,
  winW: number,
  winH: number,
  margin = 8,
) {
  return {
    x: Math.max(margin, Math.min(x, winW - width - margin)),
    y: Math.max(margin, Math.min(y, winH - height - margin)),
  };
}

// active selection

export interface StringStore {
  get(): unknown;
  set(value: string): void;
}

export function createSupervisorStringStore(storage: Storage | null | undefined, key = ACTIVE_ALIAS_KEY): StringStore {
  let memory: string | null = null;
  return {
    get() {
      if (!storage) return memory;
      return storage.getItem(key);
    },
    set(value) {
      memory = value;
      try {
        storage?.setItem(key, value);
      } catch {
        /* kept in memory */
      }
    },
  };
}

let defaultStore: StringStore | null = null;
export function defaultSupervisorActiveStore(): StringStore {
  if (!defaultStore) {
    let storage: Storage | null = null;
    try {
      storage = globalThis.localStorage ?? null;
    } catch {
      storage = null;
    }
    defaultStore = createSupervisorStringStore(storage);
  }
  return defaultStore;
}

export function supervisorIndexForAlias(slots: RailSlot[], alias: string): number {
  const a = alias.trim();
  if (!a) return -1;
  return slots.findIndex((s) => !s.empty && s.alias.trim() === a);
}

export function readRawAlias(store: StringStore): { value?: unknown; error?: unknown } {
  try {
    return { value: store.get() };
  } catch (error) {
    return { error };
  }
}

export function restoreSupervisorActive(
  slots: RailSlot[],
  store: StringStore,
): { index: number; alias: string; fallback: string } {
  const raw = readRawAlias(store);
  if ("error" in raw && raw.error !== undefined) return { index: 0, alias: "", fallback: "read-error" };
  const v = raw.value;
  if (v === null || v === undefined) return { index: 0, alias: "", fallback: "missing" };
  if (typeof v !== "string") return { index: 0, alias: "", fallback: "not-string" };
  if (!v.trim()) return { index: 0, alias: "", fallback: "empty" };
  const index = supervisorIndexForAlias(slots, v);
  if (index < 0) return { index: 0, alias: v.trim(), fallback: "not-in-table" };
  return { index, alias: v.trim(), fallback: "" };
}

export const restoreSupervisorActiveIndex = (slots: RailSlot[], store: StringStore) =>
  restoreSupervisorActive(slots, store).index;

export function rememberSupervisorActiveIndex(slots: RailSlot[], index: number, store: StringStore): string {
  const alias = slots[index]?.empty ? "" : (slots[index]?.alias ?? "").trim();
  if (!alias) return "";
  try {
    store.set(alias);
  } catch {
    return "";
  }
  return alias;
}

export function applySupervisorSelection(slots: RailSlot[], current: number, next: number, store: StringStore): number {
  const valid = (i: number) => Number.isInteger(i) && i >= 0 && i <= 4;
  if (!valid(next)) return valid(current) ? current : 0;
  rememberSupervisorActiveIndex(slots, next, store);
  return next;
}

// table I/O

export async function readSupervisorTableRaw(invoke: Invoke = defaultInvoke): Promise<unknown> {
  try {
    return (await invoke("read_pindle_config", { key: "supervisors" })) ?? undefined;
  } catch {
    return undefined;
  }
}

async function readIdentity(invoke: Invoke): Promise<Identity | null> {
  try {
    const id = await invoke("read_pindle_config", { key: "bot-identity" });
    return isObject(id) ? id : null;
  } catch {
    return null;
  }
}

export async function readLocalBotAliasMap(
  invoke: Invoke = defaultInvoke,
): Promise<Record<string, { bot_id: string }> | null> {
  const id = await readIdentity(invoke);
  if (!id) return null;
  const out: Record<string, { bot_id: string }> = {};
  for (const [alias, e] of Object.entries(id)) {
    const bot = isObject(e) ? text(e.bot_id) : "";
    if (bot) out[alias] = { bot_id: bot };
  }
  return out;
}

export async function readLocalBotDmMap(
  invoke: Invoke = defaultInvoke,
): Promise<Record<string, { bot_id: string; dm_id: string }> | null> {
  const id = await readIdentity(invoke);
  if (!id) return null;
  const out: Record<string, { bot_id: string; dm_id: string }> = {};
  for (const [alias, e] of Object.entries(id)) {
    if (!isObject(e)) continue;
    out[alias] = { bot_id: text(e.bot_id), dm_id: text(e.dm_id) };
  }
  return out;
}

export async function subscribeSupervisorsChanged(
  callback: (table?: unknown) => void,
  listen = shellListen,
): Promise<() => void> {
  return listen("supervisors:changed", (e: { payload?: unknown }) => callback(e?.payload));
}

export function supervisorAvatarMap(dmChannels: DmChannel[], base = ""): Record<string, string> {
  const out: Record<string, string> = {};
  for (const d of dmChannels) {
    const peer = (d.friendId ?? "").trim();
    if (!peer || peer in out) continue;
    const a = resolveBotAvatar(d.avatar);
    out[peer] = /^https?:\/\//i.test(a) || a.startsWith("/") || !base ? a : `${base.replace(/\/+$/, "")}/${a}`;
  }
  return out;
}

// local-bot check

export interface LocalBotEntry {
  botId?: string;
  alias?: string;
}

export function normalizeLocalBotTable(table: unknown): { ids: Set<string>; aliases: Set<string> } | null {
  if (!Array.isArray(table)) return null;
  const ids = new Set<string>();
  const aliases = new Set<string>();
  for (const e of table) {
    if (typeof e === "string" && e.trim()) ids.add(e.trim().toLowerCase());
    else if (isObject(e)) {
      if (text(e.botId)) ids.add(text(e.botId).toLowerCase());
      if (text(e.alias)) aliases.add(text(e.alias).toLowerCase());
    }
  }
  return { ids, aliases };
}

export function localBotTableFrom(localBotIds: string[], identity: unknown): (string | LocalBotEntry)[] {
  const out: (string | LocalBotEntry)[] = [...localBotIds.map(String)];
  if (isObject(identity)) {
    for (const [alias, e] of Object.entries(identity)) {
      const bot = isObject(e) ? text(e.bot_id) : "";
      out.push(bot ? { botId: bot, alias } : { alias });
    }
  }
  return out;
}

export function checkSupervisorsAgainstLocalBots({
  supervisors,
  localBots,
  ready,
}: {
  supervisors: SupervisorRecord[];
  localBots: unknown;
  ready: boolean;
}) {
  const skip = (skipReason: string) => ({
    display: supervisors,
    hidden: [] as SupervisorRecord[],
    checked: false,
    skipReason,
  });
  if (supervisors.length === 0) return skip("no-table");
  if (!ready) return skip("not-ready");
  const table = normalizeLocalBotTable(localBots);
  if (!table) return skip("unreadable");
  if (table.ids.size === 0 && table.aliases.size === 0) return skip("empty-bots");
  const display: SupervisorRecord[] = [];
  const hidden: SupervisorRecord[] = [];
  const main = supervisors.find((s) => s.slot === 1 && s.alias === MAIN_ALIAS);
  if (main) display.push(main);
  for (const s of supervisors) {
    if (s === main) continue;
    const mine = (s.botId && table.ids.has(s.botId.toLowerCase())) || table.aliases.has(s.alias.toLowerCase());
    (mine ? display : hidden).push(s);
  }
  return { display, hidden, checked: true, skipReason: hidden.length ? "not-in-local-bots" : "" };
}

// badges

export type Badge = "crown" | "shield" | "none";

export function parseSlots(table: unknown): { slot: number; alias: string; botId: string }[] | null {
  let raw = table;
  if (typeof raw === "string") {
    try {
      raw = JSON.parse(raw);
    } catch {
      return null;
    }
  }
  const parsed = parseSupervisorTable(raw);
  if (!parsed.ok) return null;
  return parsed.slots.map((s) => ({ slot: s.slot, alias: s.alias.toLowerCase(), botId: s.botId.toLowerCase() }));
}

// Primary by its alias, or by the main bot id this device's identity file records.
export function isPrimary(alias: string, botId: string, mainBotId = ""): boolean {
  const a = alias.trim().toLowerCase();
  const b = botId.trim().toLowerCase();
  const main = mainBotId.trim().toLowerCase();
  return a === MAIN_ALIAS || (main !== "" && b === main);
}

export function resolveBotBadge(
  { alias = "", botId = "" }: { alias?: string; botId?: string },
  table: unknown,
  mainBotId = "",
): Badge {
  const a = String(alias ?? "")
    .trim()
    .toLowerCase();
  const b = String(botId ?? "")
    .trim()
    .toLowerCase();
  if (!a && !b) return "none";
  const slots = parseSlots(table);
  if (!slots) return isPrimary(a, b, mainBotId) ? "crown" : "none";
  const hit = slots.find((s) => (a && s.alias === a) || (b && s.botId === b));
  if (!hit) return "none";
  return hit.slot === 1 ? "crown" : "shield";
}

export const botBadgeGlyph = (b: Badge) => (b === "crown" ? "👑" : b === "shield" ? "🛡️" : "");
export const botBadgeLabel = (b: Badge) => (b === "crown" ? "主总管" : b === "shield" ? "总管" : "");

export function botAliasFromIdentity(botId: string, identity: unknown): string {
  const id = String(botId ?? "")
    .trim()
    .toLowerCase();
  if (!id || !isObject(identity)) return "";
  for (const [alias, e] of Object.entries(identity)) {
    if (isObject(e) && text(e.bot_id).toLowerCase() === id) return alias;
  }
  return "";
}

// roles and registration

export type Role = "supervisor" | "worker";
export const ROLE_FIELD_LABEL = "角色";
export const ROLES = [
  { id: "supervisor" as const, label: "总管", hint: "拆解任务、派单验收" },
  { id: "worker" as const, label: "工人", hint: "自己动手把活做完" },
];

export function countSupervisorSlots(table: unknown): number {
  const parsed = parseSupervisorTable(table);
  return parsed.ok ? parsed.slots.length : 0;
}
export const supervisorsFull = (count: number) => count >= MAX_SUPERVISORS;
export const supervisorDisabledReason = (count: number) =>
  supervisorsFull(count) ? `总管已满 ${MAX_SUPERVISORS} 位` : "";
export const resolveRole = (role: string, count: number): Role =>
  role === "supervisor" && !supervisorsFull(count) ? "supervisor" : "worker";
export const roleToWire = (role: string): Role => (role === "supervisor" ? "supervisor" : "worker");
export const needsCategory = (role: string) => role === "supervisor";
export const canSubmit = (role: string, category: string | null | undefined) =>
  !needsCategory(role) || Boolean((category ?? "").trim());
export const clearCategoryOnRoleChange = (role: string): string | null => (role === "supervisor" ? "" : null);
export function resolveCategoryOrThrow(role: string, category: string | null | undefined): string | null {
  if (!needsCategory(role)) return null;
  const c = (category ?? "").trim();
  if (!c) throw new Error("请选择总管类别");
  return c;
}

export function slotOfAlias(table: unknown, alias: string, fallback: number | null = null): number | null {
  const parsed = parseSupervisorTable(table);
  const hit = parsed.slots.find((s) => s.alias === alias.trim());
  return hit ? hit.slot : fallback;
}

const trimmedError = (e: unknown) => errorText(e).trim();

export async function registerSupervisor({
  alias,
  role,
  name,
  botId,
  label,
  category,
  invoke = defaultInvoke,
}: {
  alias: string;
  role: string;
  name?: string;
  botId?: string | null;
  label?: string;
  category?: string;
  invoke?: Invoke;
}) {
  if (role !== "supervisor") return { ok: false as const, skip: "not-supervisor", reason: "按工人创建，不写总管表" };
  const a = (alias ?? "").trim();
  if (!a) return { ok: false as const, skip: "no-alias", reason: "缺少机器人别名，无法登记总管" };
  const args: CommandArgs["supervisor_register"] = {
    alias: a,
    name: (name ?? "").trim(),
    botId: (botId ?? "").trim() || null,
  };
  if ((label ?? "").trim()) args.label = (label ?? "").trim();
  if ((category ?? "").trim()) args.category = (category ?? "").trim();
  try {
    const answer = await invoke("supervisor_register", args);
    const table = answer?.table;
    const slot = slotOfAlias(table, a, typeof answer?.slot === "number" ? answer.slot : null);
    return { ok: true as const, slot, count: countSupervisorSlots(table) };
  } catch (e) {
    return { ok: false as const, skip: "backend-error", reason: trimmedError(e) || "未知错误" };
  }
}

export const supervisorRegisterFailureMessage = (botName: string, reason: string) =>
  `机器人「${(botName ?? "").trim() || "新机器人"}」已创建并可正常使用，但没有登记进总管表：${reason}。总管最多 5 位，可以先删掉一位总管后重试。`;

export async function readSupervisorCount(invoke: Invoke = defaultInvoke): Promise<number> {
  try {
    return countSupervisorSlots(await invoke("read_pindle_config", { key: "supervisors" }));
  } catch {
    return 0;
  }
}

export function withSupervisorLabel(table: unknown, slot: number, label: string): unknown {
  if (!isObject(table) || !Array.isArray(table.slots)) return table;
  return { ...table, slots: table.slots.map((s: unknown) => (isObject(s) && s.slot === slot ? { ...s, label } : s)) };
}

export const slotName = (slot: number) =>
  Number.isInteger(slot) && slot >= 1 && slot <= 5 ? `${slot} 号位` : "这个位置";
export const supervisorLabelErrorMessage = (slot: number, error: unknown) =>
  `标签没改成（${slotName(slot)}）：${trimmedError(error) || "未知错误"}。已保留原来的标签。`;

export async function updateSupervisorLabel({
  slot,
  label,
  invoke = defaultInvoke,
}: {
  slot: number;
  label: string;
  invoke?: Invoke;
}) {
  try {
    const answer = await invoke("supervisor_set_label", { slot, label });
    return { ok: true as const, table: answer?.table ?? (isObject(answer) && "slots" in answer ? answer : undefined) };
  } catch (e) {
    return { ok: false as const, error: supervisorLabelErrorMessage(slot, e) };
  }
}

// bound agents

export const stripAgentPrefix = (id: string) => String(id ?? "").replace(/^(ostrelai|harrowen)\//, "");

export interface BoundDeps {
  getMachineHash(): Promise<string>;
  getBots(user: string, machineHash?: string): Promise<BotsAnswer | null | undefined>;
  getBatchBotBindings(botIds: string[]): Promise<BindingMap | null | undefined>;
}

export async function resolveBoundAgents(userId: string | null | undefined, deps: BoundDeps) {
  const aliasSet = new Set<string>();
  if (!userId) return { aliasSet, degraded: false, reason: "" };
  let bots: BotRow[];
  try {
    const hash = await deps.getMachineHash();
    const answer = await deps.getBots(userId, hash);
    const devices = Array.isArray(answer?.devices) ? answer.devices : [];
    const mine = devices.find((d) => String(d?.device_id ?? "") === hash);
    bots = Array.isArray(mine?.bots) ? mine.bots : [];
  } catch (e) {
    return { aliasSet, degraded: true, reason: `读不到本机机器人列表：${trimmedError(e)}` };
  }
  try {
    const ids = bots.map((b) => String(b?.bot_id ?? "")).filter(Boolean);
    const bindings = ids.length ? await deps.getBatchBotBindings(ids) : {};
    for (const id of ids) {
      const b = bindings?.[id];
      if (b?.bound && b.agent_id) aliasSet.add(stripAgentPrefix(String(b.agent_id)));
    }
  } catch (e) {
    return { aliasSet, degraded: true, reason: `读不到机器人绑定关系：${trimmedError(e)}` };
  }
  return { aliasSet, degraded: false, reason: "" };
}

export function filterByBound<T extends { alias?: string; disabled?: boolean; enabled?: boolean }>(
  rows: T[],
  bound: { aliasSet: Set<string>; degraded: boolean },
) {
  // An agent row says "disabled" either way: `enabled: false` (the agent list) or `disabled: true`.
  const off = (r: T) => r.disabled === true || r.enabled === false;
  const kept = rows.filter((r) => !off(r) && (bound.degraded || bound.aliasSet.has(String(r.alias ?? ""))));
  return { rows: kept, degraded: bound.degraded };
}

export function buildWorkerLabels(
  bots: BotRow[],
  bindings: BindingMap | null | undefined,
  preferred: Record<string, string> = {},
): Record<string, string> {
  const out: Record<string, string> = {};
  const byId = new Map<string, BotRow>();
  for (const b of bots) if (b?.bot_id) byId.set(String(b.bot_id), b);
  for (const [botId, bot] of byId) {
    const bind = bindings?.[botId];
    if (!bind?.bound || !bind.agent_id) continue;
    const alias = stripAgentPrefix(String(bind.agent_id));
    const name = text(bot?.name);
    if (name && !(alias in out)) out[alias] = name;
  }
  for (const [alias, botId] of Object.entries(preferred)) {
    const bot = byId.get(botId);
    const bind = bindings?.[botId];
    if (bot && text(bot.name) && bind?.bound && stripAgentPrefix(String(bind.agent_id ?? "")) === alias)
      out[alias] = text(bot.name);
  }
  return out;
}

type WorkerLabelDeps = {
  getBots(): Promise<BotsAnswer | BotRow[] | null | undefined>;
  getBatchBotBindings(botIds: string[]): Promise<BindingMap | null | undefined>;
  getPreferred?: () => Promise<Record<string, string>>;
};

// Rejects when the bots or their bindings cannot be read, so a cache can tell a failed load
// from a user with no named workers.
export async function readWorkerLabels(deps: WorkerLabelDeps): Promise<Record<string, string>> {
  const answer = await deps.getBots();
  const listed = Array.isArray(answer) ? undefined : answer?.devices;
  const devices = Array.isArray(listed) ? listed : Array.isArray(answer) ? [{ bots: answer }] : [];
  const seen = new Set<string>();
  const bots: BotRow[] = [];
  for (const d of devices) {
    for (const b of Array.isArray(d?.bots) ? d.bots : []) {
      const id = String(b?.bot_id ?? "");
      if (!id || seen.has(id)) continue;
      seen.add(id);
      bots.push(b);
    }
  }
  const bindings = bots.length ? await deps.getBatchBotBindings(bots.map((b) => String(b.bot_id))) : {};
  let preferred: Record<string, string> = {};
  try {
    preferred = (await deps.getPreferred?.()) ?? {};
  } catch {
    preferred = {};
  }
  return buildWorkerLabels(bots, bindings, preferred);
}

export async function loadWorkerLabels(deps: WorkerLabelDeps): Promise<Record<string, string>> {
  try {
    return await readWorkerLabels(deps);
  } catch {
    return {};
  }
}

// the rail hook

export function useSupervisorRail(invoke: Invoke = defaultInvoke) {
  const dmChannels = useStore((s) => s.dmChannels);
  const [raw, setRaw] = useState<unknown>(undefined);
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [localIds, setLocalIds] = useState<string[]>(() => getLocalBotIds());
  const [identityReady, setIdentityReady] = useState(false);

  useEffect(() => {
    let live = true;
    const reread = () =>
      void readSupervisorTableRaw(invoke).then((t) => {
        if (live) setRaw(t);
      });
    const rereadIdentity = () =>
      void readIdentity(invoke).then((id) => {
        if (live) setIdentity(id);
      });
    reread();
    rereadIdentity();
    let off: (() => void) | undefined;
    subscribeSupervisorsChanged(() => {
      reread();
      rereadIdentity();
    }).then(
      (u) => (live ? (off = u) : u()),
      () => undefined,
    );
    const offIds = subscribeLocalBotIds(() => {
      setLocalIds(getLocalBotIds());
      rereadIdentity();
    });
    const offReady = subscribeIdentityReady(() => {
      setIdentityReady(true);
      rereadIdentity();
    });
    return () => {
      live = false;
      off?.();
      offIds();
      offReady();
    };
  }, [invoke]);

  const avatars = supervisorAvatarMap(dmChannels);
  const mainBotId = isObject(identity) ? text((identity[MAIN_ALIAS] as BotRow | undefined)?.bot_id) : "";
  const parsed = parseSupervisorTable(raw);
  const check = checkSupervisorsAgainstLocalBots({
    supervisors: parsed.slots,
    localBots: localBotTableFrom(localIds, identity),
    ready: localIds.length > 0 || identityReady,
  });
  const rail = check.checked
    ? supervisorRailFromOrderedRecords(check.display, avatars)
    : supervisorRailFromTable(raw, avatars, mainBotId);

  const renameLabel = useCallback(
    async (slot: number, label: string): Promise<{ ok: boolean; error?: string }> => {
      const before = raw;
      setRaw((t: unknown) => withSupervisorLabel(t, slot, label));
      const answer = await updateSupervisorLabel({ slot, label, invoke });
      if (answer.ok) {
        setRaw(answer.table !== undefined ? answer.table : await readSupervisorTableRaw(invoke));
        return { ok: true };
      }
      // Read the table again: a second rename in flight must not get its old text back.
      const fresh = await readSupervisorTableRaw(invoke);
      setRaw(fresh !== undefined ? fresh : before);
      return { ok: false, error: answer.error };
    },
    [raw, invoke],
  );

  return { ...rail, renameLabel, hidden: check.hidden };
}
