// Which local agent the agent-specific settings sections edit, with the guard that
// no write goes out for any other alias than the one shown.
export type ScopePhase = "loading" | "ready" | "empty" | "no-bound" | "error";

export interface ScopeAgent {
  alias: string;
  name?: string;
}

export interface ScopeState {
  phase: ScopePhase;
  agents: ScopeAgent[];
  alias: string | null;
  notice: string;
}

export interface KeyValue {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export const SCOPE_KEY = "ostrel.settings.agent";

// Browser storage, with memory behind it when storage is missing or throws.
export function browserKeyValue(): KeyValue {
  const memory = new Map<string, string>();
  const ls = () => {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  };
  return {
    get(key) {
      try {
        const v = ls()?.getItem(key);
        if (v !== null && v !== undefined) return v;
      } catch {
        /* falls back to memory */
      }
      return memory.has(key) ? memory.get(key)! : null;
    },
    set(key, value) {
      memory.set(key, value);
      try {
        ls()?.setItem(key, value);
      } catch {
        /* memory holds it */
      }
    },
    remove(key) {
      memory.delete(key);
      try {
        ls()?.removeItem(key);
      } catch {
        /* memory only */
      }
    },
  };
}

import { errorText } from "../../auth/login";

const errText = (e: unknown) => errorText(e, "未知错误");

export interface ScopeDeps {
  list: () => Promise<ScopeAgent[]>;
  totalBeforeFilter: () => Promise<number> | number;
  listNotice: () => string;
  storage: KeyValue;
  confirm: (message: string) => boolean | Promise<boolean>;
  reload: () => void | Promise<void>;
}

export type SelectResult =
  { ok: true; same?: true; message?: string } | { ok: false; reason: "not-found" | "dirty"; message: string };

export function createSettingsAgentScope(deps: ScopeDeps) {
  let state: ScopeState = { phase: "loading", agents: [], alias: null, notice: "" };
  const dirty = new Set<string>();
  const listeners = new Set<(s: ScopeState) => void>();
  const dirtyListeners = new Set<(d: boolean) => void>();
  const calls = { load: 0, select: 0, save: 0, reload: 0 };
  const set = (next: Partial<ScopeState>) => {
    state = { ...state, ...next };
    listeners.forEach((l) => l(state));
  };
  const clearDirty = () => {
    const was = dirty.size > 0;
    dirty.clear();
    if (was) dirtyListeners.forEach((l) => l(false));
  };
  const scope = {
    get state() {
      return state;
    },
    get alias() {
      return state.alias;
    },
    get dirty() {
      return dirty.size > 0;
    },
    get dirtySections() {
      return [...dirty];
    },
    calls,
    subscribe(l: (s: ScopeState) => void) {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
    subscribeDirty(l: (d: boolean) => void) {
      dirtyListeners.add(l);
      return () => void dirtyListeners.delete(l);
    },
    async load(): Promise<ScopeState> {
      calls.load++;
      set({ phase: "loading" });
      let agents: ScopeAgent[];
      try {
        agents = await deps.list();
      } catch (e) {
        set({ phase: "error", agents: [], alias: null, notice: `读取智能体列表失败：${errText(e)}` });
        return state;
      }
      if (agents.length === 0) {
        deps.storage.remove(SCOPE_KEY);
        clearDirty();
        let total = -1;
        try {
          total = await deps.totalBeforeFilter();
        } catch {
          total = -1;
        }
        set({ phase: total > 0 ? "no-bound" : "empty", agents: [], alias: null, notice: "" });
        return state;
      }
      const stored = deps.storage.get(SCOPE_KEY);
      if (stored && agents.some((a) => a.alias === stored)) {
        set({ phase: "ready", agents, alias: stored, notice: deps.listNotice() });
      } else if (stored) {
        deps.storage.remove(SCOPE_KEY);
        set({ phase: "ready", agents, alias: null, notice: `上次编辑的智能体「${stored}」已经不在了，请重新选择。` });
      } else {
        set({ phase: "ready", agents, alias: null, notice: deps.listNotice() });
      }
      return state;
    },
    async select(alias: string): Promise<SelectResult> {
      calls.select++;
      if (!state.agents.some((a) => a.alias === alias))
        return { ok: false, reason: "not-found", message: `智能体「${alias}」不在列表里。` };
      if (alias === state.alias) return { ok: true, same: true };
      if (dirty.size > 0) {
        const names = dirty.size ? [...dirty].join("、") : "未命名的区块";
        const ok = await deps.confirm(
          `「${state.alias ?? "未选择"}」还有未保存的修改（${names}）。切换会丢掉它们，继续？`,
        );
        if (!ok) return { ok: false, reason: "dirty", message: "已取消：有未保存的修改。先保存或撤销再切换。" };
      }
      clearDirty();
      set({ alias, notice: "" });
      deps.storage.set(SCOPE_KEY, alias);
      try {
        calls.reload++;
        await deps.reload();
      } catch (e) {
        return { ok: true, message: `已切换到「${alias}」，但内容没载入：${errText(e)}` };
      }
      return { ok: true };
    },
    header(): string {
      if (state.alias) {
        const a = state.agents.find((x) => x.alias === state.alias);
        return `正在编辑：${a?.name || state.alias}`;
      }
      if (state.phase === "empty") return "还没有智能体";
      if (state.phase === "no-bound") return "没有可编辑的智能体";
      if (state.phase === "error") return "读不到智能体列表";
      return "未选择智能体";
    },
    markDirty(section: string, on: boolean) {
      const before = dirty.size > 0;
      if (on) dirty.add(section);
      else dirty.delete(section);
      const after = dirty.size > 0;
      if (before !== after) dirtyListeners.forEach((l) => l(after));
    },
    assertAlias(alias: string) {
      if (!state.alias) throw new Error("还没有选择智能体：不发出任何写入。");
      if (alias !== state.alias)
        throw new Error(`界面显示「${state.alias}」，请求写「${alias}」—— 已拒绝，没有发出任何写入。`);
    },
    async save<T>(alias: string, write: () => Promise<T>): Promise<T> {
      scope.assertAlias(alias);
      calls.save++;
      return write();
    },
  };
  return scope;
}

export type SettingsAgentScope = ReturnType<typeof createSettingsAgentScope>;
