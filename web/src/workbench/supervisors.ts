// Supervisor roles, badges and registration over the supervisor table.
import { invoke as shellInvoke, listen as shellListen } from "../bridge/shell";

type Json = any;
type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<any>;
const defaultInvoke: Invoke = (c, a) => shellInvoke(c, a ?? {});

export const MAX_SUPERVISORS = 5;
export type Role = "supervisor" | "worker";
export type Badge = "crown" | "shield" | "none";
const PRIMARY_ALIAS = "ostrel";
const PRIMARY_BOT_ID = "100001033";

export function countSupervisorSlots(table: Json): number {
  return table && Array.isArray(table.slots) ? table.slots.length : 0;
}
export const supervisorsFull = (count: number) => count >= MAX_SUPERVISORS;
export const supervisorDisabledReason = (count: number) => (supervisorsFull(count) ? `总管已满 ${MAX_SUPERVISORS} 位` : "");
export const resolveRole = (role: Role, count: number): Role => (role === "supervisor" && supervisorsFull(count) ? "worker" : role);
export const roleToWire = (role: string): Role => (role === "supervisor" ? "supervisor" : "worker");
export const needsCategory = (role: string) => role === "supervisor";
export const canSubmit = (role: string, category: string | null | undefined) => !needsCategory(role) || Boolean(category?.trim());
export const clearCategoryOnRoleChange = (role: string): string | null => (role === "supervisor" ? "" : null);
export function resolveCategoryOrThrow(role: string, category: string | null | undefined): string | null {
  if (!needsCategory(role)) return null;
  const c = category?.trim();
  if (!c) throw new Error("请选择总管类别");
  return c;
}

export async function readSupervisorCount(invoke: Invoke = defaultInvoke): Promise<number> {
  try {
    return countSupervisorSlots(await invoke("read_pindle_config", { key: "supervisors" }));
  } catch {
    return 0;
  }
}

export function subscribeSupervisorsChanged(cb: (payload: unknown) => void, listen = shellListen): () => void {
  let off: (() => void) | null = null;
  let gone = false;
  Promise.resolve(listen("supervisors:changed", (e: Json) => cb(e?.payload)))
    .then((u: any) => (gone ? u?.() : (off = u)))
    .catch(() => {});
  return () => {
    gone = true;
    off?.();
  };
}

const reasonText = (e: Json) =>
  (typeof e === "string" && e) || (e && typeof e.message === "string" && e.message) || (e && typeof e.kind === "string" && e.kind) || "未知错误";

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
  category?: string | null;
  invoke?: Invoke;
}): Promise<{ ok: true; slot: number; count: number } | { ok: false; skip: string; reason: string }> {
  if (role !== "supervisor") return { ok: false, skip: "not-supervisor", reason: "按工人创建，不写总管表" };
  if (!alias?.trim()) return { ok: false, skip: "no-alias", reason: "缺少机器人别名，无法登记总管" };
  const args: Record<string, unknown> = { alias, name: (name ?? "").trim(), botId: botId?.trim() || null };
  if (label?.trim()) args.label = label.trim();
  if (category?.trim()) args.category = category.trim();
  try {
    const answer = await invoke("supervisor_register", args);
    const slots: Json[] = Array.isArray(answer?.table?.slots) ? answer.table.slots : [];
    const mine = slots.find((s) => s?.alias === alias);
    return { ok: true, slot: mine?.slot ?? answer?.slot, count: slots.length };
  } catch (e) {
    return { ok: false, skip: "backend-error", reason: reasonText(e) };
  }
}

export const supervisorRegisterFailureMessage = (name: string | undefined, reason: string) =>
  `机器人「${name || "新机器人"}」已创建并可正常使用，但没有登记进总管表：${reason}。总管最多 ${MAX_SUPERVISORS} 位，可以先删掉一位总管后重试。`;

interface Slot {
  slot: number;
  alias: string;
  bot_id: string;
}

export function parseSlots(table: Json): Slot[] | null {
  let t = table;
  if (typeof t === "string") {
    try {
      t = JSON.parse(t);
    } catch {
      return null;
    }
  }
  if (!t || typeof t !== "object" || Array.isArray(t) || t.version !== 1 || !Array.isArray(t.slots)) return null;
  if (t.slots.length === 0 || t.slots.length > MAX_SUPERVISORS) return null;
  const seen = new Set<number>();
  const out: Slot[] = [];
  for (const s of t.slots) {
    if (!s || typeof s !== "object" || !Number.isInteger(s.slot) || s.slot < 1 || s.slot > 5 || seen.has(s.slot)) return null;
    const alias = String(s.alias ?? "").trim().toLowerCase();
    if (!alias) return null;
    seen.add(s.slot);
    out.push({ slot: s.slot, alias, bot_id: String(s.bot_id ?? "").trim().toLowerCase() });
  }
  const first = out.find((s) => s.slot === 1);
  if (!first || first.alias !== PRIMARY_ALIAS) return null;
  return out.sort((a, b) => a.slot - b.slot);
}

export const isPrimary = (alias: string, botId: string) => alias === PRIMARY_ALIAS || botId === PRIMARY_BOT_ID;

export function resolveBotBadge({ alias, botId }: { alias?: string; botId?: string }, table: Json): Badge {
  const a = String(alias ?? "").trim().toLowerCase();
  const b = String(botId ?? "").trim().toLowerCase();
  if (!a && !b) return "none";
  const slots = parseSlots(table);
  if (!slots) return isPrimary(a, b) ? "crown" : "none";
  const hit = slots.find((s) => (a && s.alias === a) || (b && s.bot_id === b));
  if (!hit) return "none";
  return hit.slot === 1 ? "crown" : "shield";
}

export const botBadgeGlyph = (b: Badge) => (b === "crown" ? "👑" : b === "shield" ? "🛡️" : "");
export const botBadgeLabel = (b: Badge) => (b === "crown" ? "主总管" : b === "shield" ? "总管" : "");

export function botAliasFromIdentity(botId: string, identity: Json): string {
  const id = String(botId ?? "").trim().toLowerCase();
  if (!id || !identity || typeof identity !== "object") return "";
  for (const [alias, v] of Object.entries(identity)) {
    if (v && typeof v === "object" && String((v as Json).bot_id ?? "").trim().toLowerCase() === id) return alias;
  }
  return "";
}
