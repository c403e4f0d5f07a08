import { useState, useSyncExternalStore } from "react";
import { toast } from "../../widgets/toast";
import type { ScopeState, SettingsAgentScope } from "./agentScope";

export function useScopeState(scope: SettingsAgentScope): ScopeState {
  return useSyncExternalStore(
    (l) => scope.subscribe(() => l()),
    () => scope.state,
  );
}

export const ScopeEmptyNote = () => (
  <div className="settings-empty">上面还没有选中智能体，所以这里没有内容可编辑。</div>
);

export function AgentScopeBar({ scope }: { scope: SettingsAgentScope }) {
  const state = useScopeState(scope);
  const [busy, setBusy] = useState(false);
  const note =
    state.phase === "empty"
      ? "对话与配置都需要一个智能体。先创建一个，回来这里就能选。"
      : state.phase === "no-bound"
        ? "没有可编辑的智能体：这些机器人都已删除。去「我的机器人」建一个，就能在这里编辑它的身份。"
        : state.phase === "ready" && !state.alias
          ? state.notice || "选一个智能体，下面的内容才会载入。"
          : state.phase === "error"
            ? state.notice
            : "";
  return (
    <div className="scope-bar" data-testid="scope-bar">
      <div className="scope-bar-row">
        <span className="scope-mark">🤖</span>
        <span className="scope-header" data-testid="scope-header">
          {scope.header()}
        </span>
        <select
          className="field field-sm scope-select"
          aria-label="选择要编辑的智能体"
          title="选择要编辑的智能体"
          data-testid="scope-select"
          disabled={busy || state.agents.length === 0}
          value={state.alias ?? ""}
          onChange={async (e) => {
            setBusy(true);
            const r = await scope.select(e.target.value);
            setBusy(false);
            if (r.message) toast(r.message, r.ok ? "success" : "error");
          }}
        >
          {!state.alias && <option value="">请选择…</option>}
          {state.agents.map((a) => (
            <option key={a.alias} value={a.alias}>
              {a.name || a.alias}
            </option>
          ))}
        </select>
        {busy && <span className="spinner" />}
      </div>
      {note && <div className="muted scope-note">{note}</div>}
    </div>
  );
}
