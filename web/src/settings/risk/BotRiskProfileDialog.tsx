// "AI 权限": one bot's risk level, saved at once and applied with a daemon restart.
import { useEffect, useState } from "react";
import { invoke } from "../../shell/shell";
import { agentsList } from "../../providers/providers";
import { resolveLocalAlias } from "../../providers/models";
import { markAllDisconnected } from "../../relay/agentConnections";
import { useStore } from "../../store/store";
import { Dialog } from "../../widgets/Dialog";
import { toast } from "../../widgets/toast";
import { useAsyncData } from "../../lib/useAsyncData";
import { errText, legacyListsNote, levelLabel, RISK_LEVELS, type RiskLive, type RiskProfile } from "./riskRules";
import "../account.css";
import { Button } from "../../widgets/Button";

export interface RiskTarget {
  botId: string;
  name: string;
  bindingAgentId?: string | null;
}

export const shellAliasDeps = () => ({
  readIdentity: () => invoke("read_pindle_config", { key: "bot-identity" }),
  listAgents: () => agentsList(),
});
export const resolveTargetAlias = (target: RiskTarget, deps = shellAliasDeps()) =>
  resolveLocalAlias({ botId: target.botId, bindingAgentId: target.bindingAgentId }, deps);
export const loadBotRisk = (alias: string) => invoke("risk_profile_get", { alias });
export const saveBotRisk = (
  alias: string,
  level: string,
  lists: { allowedTools?: unknown; deniedAll?: unknown; excludedTools?: unknown },
) =>
  invoke("risk_profile_save", {
    alias,
    patch: { level, allowedTools: lists.allowedTools, deniedAll: lists.deniedAll, excludedTools: lists.excludedTools },
  });
export const applyBotRisk = (alias: string) => invoke("risk_profile_apply", { alias });

interface LevelState {
  profile: RiskProfile | null;
  // The level picked, and the one the profile file holds.
  level: string | null;
  fileLevel: string | null;
}
function levelState(profile: RiskProfile | null): LevelState {
  const lv = profile && !profile.missing && profile.level ? String(profile.level) : null;
  return { profile, level: lv, fileLevel: lv };
}

export function BotRiskProfileDialog() {
  const target = useStore((s) => s.botRiskTarget) as RiskTarget | null;
  const close = useStore((s) => s.closeBotRiskDialog);
  const [saving, setSaving] = useState(false);
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState("");

  // One read per bot: an answer for a bot the dialog no longer shows is dropped, so a level is
  // never saved under another bot's alias.
  const key = target ? `${target.botId}/${target.bindingAgentId ?? ""}` : "";
  const risk = useAsyncData(
    async () => {
      const alias: string = await resolveTargetAlias(target!);
      const answer = await loadBotRisk(alias);
      return {
        key,
        alias,
        profile: (answer?.profile ?? null) as RiskProfile | null,
        live: (answer?.live ?? null) as RiskLive | null,
      };
    },
    key,
    { enabled: Boolean(target) },
  );
  // What was read for the bot shown before never shows for the next one.
  const read = risk.data?.key === key ? risk.data : undefined;
  const loading = risk.loading;
  const alias = read?.alias ?? null;
  const live = read?.live ?? null;
  // The user's changes belong to the read they were made on: a new read starts from what it found.
  const [edits, setEdits] = useState<{ of: unknown } & Partial<LevelState>>({ of: undefined });
  const { profile, level, fileLevel } = { ...levelState(read?.profile ?? null), ...(edits.of === read ? edits : {}) };
  const edit = (change: Partial<LevelState>) => setEdits((e) => ({ ...(e.of === read ? e : {}), ...change, of: read }));
  useEffect(() => setError(""), [key]);
  const shownError = error || risk.error;

  if (!target) return null;

  const pick = async (next: string) => {
    const before = level;
    edit({ level: next });
    setSaving(true);
    setError("");
    try {
      if (!alias) throw new Error("还没有解析出这个机器人的本地标识，不能保存");
      const answer = await saveBotRisk(alias, next, profile ?? {});
      const p = answer?.profile ?? answer;
      edit(p && typeof p === "object" ? { profile: p, fileLevel: next } : { fileLevel: next });
    } catch (e) {
      edit({ level: before });
      setError(errText(e));
    } finally {
      setSaving(false);
    }
  };
  const apply = async () => {
    if (!level) return setError("先选一档");
    if (!alias) return setError("还没有解析出这个机器人的本地标识，不能保存");
    setApplying(true);
    setError("");
    try {
      await saveBotRisk(alias, level, profile ?? {});
      const answer = await applyBotRisk(alias);
      if (answer?.applied) toast("已保存并重启，已生效", "success");
      else toast("重启完成，但回读不一致", "error");
      // The apply restarted the daemon itself: only the chat links are renewed here.
      try {
        markAllDisconnected();
      } catch {
        /* nothing to renew */
      }
      await risk.refresh();
    } catch (e) {
      setError(errText(e));
    } finally {
      setApplying(false);
    }
  };
  const liveLevel = live?.liveLevel ?? null;
  const pending = live?.pending === true || (level !== null && liveLevel && level !== liveLevel);
  const note = legacyListsNote(profile);
  return (
    <Dialog
      onClose={close}
      backdropClassName="modal-backdrop"
      backdropStyle={{ zIndex: 90 }}
      backdropTestId="bot-risk-dialog"
      className="modal"
      style={{ width: 460 }}
      label={`AI 权限 · ${target.name}`}
    >
      <div className="modal-head">
        <span className="modal-title">🛡️ AI 权限 · {target.name}</span>
        <Button kind="close" aria-label="关闭" onClick={close}>
          ✕
        </Button>
      </div>
      <div className="sec-row-desc" style={{ marginBottom: 12 }}>
        只影响这个机器人，其他机器人各自有权限。{alias ? `（${alias}）` : ""}
      </div>
      {loading && <div className="empty">正在读取这个机器人的权限…</div>}
      {shownError && (
        <div className="msg-err" style={{ marginBottom: 8 }}>
          {shownError}
        </div>
      )}
      {!loading && profile?.missing && (
        <div className="notice">该机器人还没有设置权限档（未设置）。选一档保存后才会生效。</div>
      )}
      {!loading && pending && (
        <div className="notice" data-testid="risk-pending">
          <div style={{ flex: 1 }}>
            <div className="sec-row-label">有未生效的改动</div>
            <div className="sec-row-desc">
              文件里是「{fileLevel ? levelLabel(fileLevel) : "未设置"}」，运行中的 AI 还是「
              {liveLevel ? levelLabel(liveLevel) : "未知"}」。
            </div>
          </div>
          <Button kind="primary" disabled={applying} onClick={() => void apply()}>
            {applying ? "重启中…" : "立即重启并生效"}
          </Button>
        </div>
      )}
      {!loading &&
        RISK_LEVELS.map((l) => (
          <label key={l.id} className={`radio-card${level === l.id ? " on" : ""}`}>
            <input
              type="radio"
              name="risk-level"
              checked={level === l.id}
              disabled={saving || !alias}
              onChange={() => void pick(l.id)}
            />
            <div>
              <div className="sec-row-label">{l.label}</div>
              <div className="sec-row-desc">{l.desc}</div>
            </div>
          </label>
        ))}
      {note && <div className="sec-row-desc">{note}</div>}
      <div className="sec-row-desc" style={{ marginTop: 8 }}>
        {saving ? "正在写入…" : "选档即保存。改动需重启 AI 运行时才生效。"}
      </div>
    </Dialog>
  );
}
