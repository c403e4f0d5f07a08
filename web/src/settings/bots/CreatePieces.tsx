// The parts both creation dialogs share: role and category choosers, the refusal dialog,
// the progress overlay and the run's state.
import { useEffect, useRef, useState } from "react";
import { loadCategories, type CategoryMeta } from "../../bots/categoryPackages";
import { aliasProblem } from "../../bots/botCreation";
import {
  phaseAdvice,
  runCreate,
  STEP_LABELS,
  subscribeCreateEvents,
  WAIT_NOTICE_MS,
  type CreateRunInput,
} from "../../bots/createRun";
import { api } from "../../api/client";
import type { NewBot } from "../../api/records";
import { messageOf } from "../../lib/errorText";
import { Modal } from "../../widgets/Modal";
import { toast } from "../../widgets/toast";
import {
  clearCategoryOnRoleChange,
  countSupervisorSlots,
  readSupervisorCount,
  resolveCategoryOrThrow,
  resolveRole,
  subscribeSupervisorsChanged,
  supervisorDisabledReason,
  supervisorsFull,
  type Role,
} from "../../bots/supervisors";
import { invoke } from "../../shell/shell";
import { canSubmit } from "../../bots/supervisors";
import { Button } from "../../widgets/Button";
import { useAsyncData } from "../../lib/useAsyncData";
import type { BotDraft } from "./useBotDraft";

export function BotRoleSelector({
  value,
  onChange,
  supervisorCount,
  disabled,
}: {
  value: Role;
  onChange: (r: Role) => void;
  supervisorCount: number;
  disabled?: boolean;
}) {
  const full = supervisorsFull(supervisorCount);
  const choices: [Role, string, string][] = [
    ["supervisor", "总管", "拆解任务、派单验收"],
    ["worker", "工人", "自己动手把活做完"],
  ];
  return (
    <div className="field-group">
      <span className="field-label">角色</span>
      <div className="status-choices">
        {choices.map(([r, label, desc]) => (
          <Button
            kind="tab"
            key={r}
            style={{ flex: 1, textAlign: "left" }}
            className={`status-choice${value === r ? " on" : ""}`}
            disabled={disabled || (r === "supervisor" && full)}
            onClick={() => onChange(r)}
            title={desc}
          >
            <div>{label}</div>
            <div className="field-note">{desc}</div>
          </Button>
        ))}
      </div>
      {full && <span className="field-note">{supervisorDisabledReason(supervisorCount)}</span>}
    </div>
  );
}

export function SupervisorCategorySelect({
  visible,
  value,
  onChange,
  disabled,
  onItems,
  isOpen,
}: {
  visible: boolean;
  value: string;
  onChange: (c: string) => void;
  disabled?: boolean;
  onItems?: (items: CategoryMeta[]) => void;
  isOpen: boolean;
}) {
  // Loaded each time the dialog opens; a retry or a reopen wins over an answer still out.
  const categories = useAsyncData(
    async () => {
      const { categories } = await loadCategories();
      return categories;
    },
    "categories",
    { fallback: "加载总管类别失败", enabled: isOpen },
  );
  const { data: items, error, loading, refresh: load } = categories;
  const shown = useRef<CategoryMeta[] | undefined>(undefined);
  useEffect(() => {
    if (!items || shown.current === items) return;
    shown.current = items;
    onItems?.(items);
  }, [items, onItems]);
  if (!visible) return null;
  return (
    <div className="field-group">
      <span className="field-label">总管类别</span>
      {loading && <span className="field-note">加载中…</span>}
      {!loading && error && (
        <span className="msg-err">
          {error}{" "}
          <Button kind="link" onClick={() => void load()}>
            重试
          </Button>
        </span>
      )}
      {!loading && !error && items && items.length === 0 && <span className="field-note">没有可用的总管类别</span>}
      {!loading && !error && items && items.length > 0 && (
        <>
          <select
            className="field"
            value={value}
            disabled={disabled}
            onChange={(e) => onChange(e.target.value)}
            data-testid="category-select"
          >
            <option value="">请选择总管</option>
            {items.map((c) => (
              <option key={c.category} value={c.category}>
                {c.name || c.category}
              </option>
            ))}
          </select>
          {value && <span className="field-note">{items.find((c) => c.category === value)?.desc}</span>}
        </>
      )}
    </div>
  );
}

export function PermissionDeniedDialog({
  isOpen,
  onClose,
  message,
}: {
  isOpen: boolean;
  onClose: () => void;
  message?: string;
}) {
  return (
    <Modal isOpen={isOpen} onClose={onClose} title="暂无创建权限" size="sm">
      <div>{message || "您还没有创建此类机器人的权限，请联系您的Ostrel顾问。"}</div>
      <div className="modal-actions">
        <Button kind="primary" onClick={onClose}>
          确定
        </Button>
      </div>
    </Modal>
  );
}

export function CreateProgress({
  name,
  phase,
  waited,
  onKeepWaiting,
  onCloseWindow,
}: {
  name: string;
  phase: number;
  waited: boolean;
  onKeepWaiting: () => void;
  onCloseWindow: () => void;
}) {
  return (
    <div className="overlay-progress" data-testid="create-progress">
      <div className="sec-row-label">正在创建机器人「{name}」</div>
      <div className="bars">
        {STEP_LABELS.map((l, i) => {
          const n = i + 1;
          const done = phase > n || phase === 5;
          return <span key={l} title={l} className={`bar${done ? " done" : phase === n ? " now" : ""}`} />;
        })}
      </div>
      <div className="sec-row-desc">{phase === 5 ? "完成" : STEP_LABELS[Math.max(0, Math.min(3, phase - 1))]}</div>
      {waited && (
        <div className="notice" style={{ maxWidth: 380 }}>
          <div>
            已等待 60 秒…如果长时间没有反应，可以关闭本窗口，稍后在机器人列表里查看
            <div className="modal-actions">
              <Button kind="ghost" onClick={onKeepWaiting}>
                仍然等待
              </Button>
              <Button onClick={onCloseWindow}>关闭窗口</Button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}

// Role, supervisor count and the run with its overlay state, for one dialog.
export function useCreateDialog(isOpen: boolean, onClose: () => void) {
  const [role, setRoleRaw] = useState<Role>("worker");
  const [count, setCount] = useState(0);
  const [category, setCategory] = useState("");
  const [categoryItems, setCategoryItems] = useState<CategoryMeta[]>([]);
  const [creating, setCreating] = useState(false);
  const [phase, setPhase] = useState(0);
  const [waited, setWaited] = useState(false);
  const [keepWaiting, setKeepWaiting] = useState(false);
  const [message, setMessage] = useState("");
  const [denied, setDenied] = useState<string | null>(null);
  const ended = useRef(false);

  useEffect(() => {
    if (!isOpen) return;
    setRoleRaw("worker");
    invoke("read_pindle_config", { key: "supervisors" })
      .then((t) => setCount(countSupervisorSlots(t)))
      .catch(() => setCount(0));
    const off = subscribeSupervisorsChanged(() => void readSupervisorCount().then(setCount));
    return () => void off.then((unsubscribe) => unsubscribe());
  }, [isOpen]);
  useEffect(() => {
    setRoleRaw((r) => resolveRole(r, count));
  }, [count]);
  const setRole = (r: Role) => {
    const next = resolveRole(r, count);
    setRoleRaw(next);
    const c = clearCategoryOnRoleChange(next);
    if (c === null) setCategory("");
  };

  const run = async (
    input: Omit<CreateRunInput, "role" | "category" | "categoryItems">,
    onSuccess: CreateBotModalProps["onSuccess"],
    reset: () => void,
  ) => {
    const problem = aliasProblem(input.alias);
    if (problem) return setMessage(problem);
    const r = resolveRole(role, count);
    let cat: string | null;
    try {
      cat = resolveCategoryOrThrow(r, category);
    } catch (e) {
      return setMessage(messageOf(e) || "请选择总管类别");
    }
    ended.current = false;
    setCreating(true);
    setMessage("");
    setPhase(1);
    let failedText = "";
    const end = () => {
      if (ended.current) return;
      ended.current = true;
      setCreating(false);
      off();
    };
    const timer = setTimeout(() => setWaited(true), WAIT_NOTICE_MS);
    const off = subscribeCreateEvents(input.alias, {
      onCreating: () => setMessage("正在创建，AI 连接会短暂中断…"),
      onCreated: () => setPhase((p) => Math.max(p, 3)),
      onFailed: (ph) => {
        failedText = `创建失败。${phaseAdvice(ph)}`;
        setMessage(failedText);
        end();
      },
    });
    try {
      const result = await runCreate(
        { ...input, role: r, category: cat, categoryItems },
        {
          onPhase: (p) => setPhase((cur) => Math.max(cur, p)),
          onNoKnowledge: () => setDenied("该分类未开通"),
          notify: (m, t) => toast(m, t),
          onSuccess,
        },
      );
      if (result.ok) {
        reset();
        setMessage("");
        onClose();
      } else {
        setMessage(failedText ? `${failedText}\n\n${result.message}` : result.message);
      }
    } finally {
      clearTimeout(timer);
      setWaited(false);
      setKeepWaiting(false);
      end();
    }
  };

  return {
    role,
    setRole,
    count,
    category,
    setCategory,
    categoryItems,
    setCategoryItems,
    creating,
    phase,
    waited: waited && !keepWaiting,
    keepWaiting: () => setKeepWaiting(true),
    closeWindow: () => {
      ended.current = true;
      setCreating(false);
      onClose();
    },
    // Closed by the user: not while a creation runs, and the form forgotten by `reset`.
    close: (reset: () => void) => {
      if (creating) return;
      reset();
      onClose();
    },
    message,
    setMessage,
    denied,
    setDenied,
    run,
  };
}

export const agentIdInput = (v: string) => v.replace(/[^A-Za-z0-9_-]/g, "");
export const uploadedAvatar = async (f: File): Promise<string> => {
  try {
    const a: { url?: unknown } | null = await api.uploadBotAvatar(f, f.name);
    return String(a?.url ?? "");
  } catch {
    return await new Promise((resolve) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result ?? ""));
      r.onerror = () => resolve("");
      r.readAsDataURL(f);
    });
  }
};

// The fields and buttons both create dialogs share: role, supervisor category, name, agent
// id and identity, the run's message, then cancel and create.
export function BotFields({
  d,
  isOpen,
  draft: { name, setName, alias, setAlias, soul, setSoul },
  aliasExample,
  identityLabel,
  identityPlaceholder,
  onCancel,
  onCreate,
}: {
  d: ReturnType<typeof useCreateDialog>;
  isOpen: boolean;
  draft: BotDraft;
  aliasExample: string;
  identityLabel: string;
  identityPlaceholder: string;
  onCancel: () => void;
  onCreate: () => void;
}) {
  return (
    <>
      <BotRoleSelector value={d.role} onChange={d.setRole} supervisorCount={d.count} disabled={d.creating} />
      <SupervisorCategorySelect
        isOpen={isOpen}
        visible={d.role === "supervisor"}
        value={d.category}
        onChange={d.setCategory}
        onItems={d.setCategoryItems}
        disabled={d.creating}
      />
      <label className="field-group">
        <span className="field-label">机器人名称</span>
        <input
          className="field"
          placeholder="请输入机器人名称"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </label>
      <label className="field-group">
        <span className="field-label">
          Agent ID <span className="field-note">（拼音/英文，不含标点）</span>
        </span>
        <input
          className="field"
          placeholder={`如：${aliasExample}`}
          value={alias}
          onChange={(e) => setAlias(agentIdInput(e.target.value))}
        />
      </label>
      <label className="field-group">
        <span className="field-label">{identityLabel}</span>
        <textarea
          className="textarea"
          rows={4}
          placeholder={identityPlaceholder}
          value={soul}
          onChange={(e) => setSoul(e.target.value)}
        />
      </label>
      {d.message && (
        <div className="msg-err" data-testid="create-message">
          {d.message}
        </div>
      )}
      <div className="modal-actions">
        <Button kind="ghost" onClick={onCancel}>
          取消
        </Button>
        <Button
          kind="primary"
          disabled={!name.trim() || !alias.trim() || d.creating || !canSubmit(d.role, d.category)}
          onClick={onCreate}
        >
          {d.creating ? "创建中..." : "创建并绑定"}
        </Button>
      </div>
    </>
  );
}

// The creation's progress over the dialog, while a run is on.
export function CreatingOverlay({ d, name }: { d: ReturnType<typeof useCreateDialog>; name: string }) {
  if (!d.creating) return null;
  return (
    <CreateProgress
      name={name}
      phase={d.phase}
      waited={d.waited}
      onKeepWaiting={d.keepWaiting}
      onCloseWindow={d.closeWindow}
    />
  );
}

// What opens either way to create a bot, and what it is told once the bot is made.
export interface CreateBotModalProps {
  isOpen: boolean;
  onClose: () => void;
  onSuccess: (bot: NewBot | null | undefined) => Promise<unknown>;
  userId: string;
  machineHash?: string;
  deviceName?: string;
}
