// A bot's details: rename it, change its avatar, copy its id and token, reset the token,
// and reach its rights, its deletion and its DM.
import { useRef, useState } from "react";
import { api } from "../../api/client";
import type { ChangedBot } from "../../api/records";
import { bindingOf } from "../../bots/records";
import { messageOf } from "../../lib/errorText";
import { useAsyncData } from "../../lib/useAsyncData";
import { isMainBot } from "../../providers/models";
import { useStore } from "../../store/store";
import { AvatarImg, BotGlyph } from "../../widgets/AvatarImg";
import { Button } from "../../widgets/Button";
import { Modal } from "../../widgets/Modal";
import { toast } from "../../widgets/toast";
import { AvatarPickerModal } from "../profile/AvatarPickerModal";
import { stripBase } from "../profile/ProfileSection";
import { avatarOf } from "./BotCard";
import { openBotDm, refreshIds } from "./botActions";
import { maskToken, saveErrorText, type Bot } from "./botRules";
import { ResetTokenModal } from "./ResetTokenModal";

const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => undefined);

async function boundAgent(botId: string): Promise<{ id: string; name: string } | null> {
  const rec = bindingOf(await api.getBotAgentBinding(botId));
  return rec?.bound && rec?.agent_id && rec?.agent_name
    ? { id: String(rec.agent_id), name: String(rec.agent_name) }
    : null;
}

export function BotDetailModal({
  bot: selected,
  uid,
  identity,
  riskOk,
  onPatch,
  onSaved,
  onAskDelete,
  onClose,
}: {
  bot: Bot;
  uid: string;
  identity: unknown;
  riskOk: boolean;
  onPatch: (patch: Partial<Bot>) => void;
  onSaved: () => void;
  onAskDelete: () => void;
  onClose: () => void;
}) {
  const agent = useAsyncData(() => boundAgent(selected.bot_id), selected.bot_id).data ?? null;
  const [editName, setEditName] = useState(selected.name ?? "");
  const [editAvatar, setEditAvatar] = useState<string | null>(null);
  const [changed, setChanged] = useState(false);
  const [saveError, setSaveError] = useState("");
  const [picker, setPicker] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const [resetBusy, setResetBusy] = useState(false);
  const renameBase = useRef(selected.name ?? "");
  const main = isMainBot(selected.bot_id, identity);

  const rename = async () => {
    const n = editName.trim();
    if (!n || n === (selected.name ?? "")) return;
    try {
      const answer = await api.updateBot(selected.bot_id, { name: n });
      const name = answer?.name ?? answer?.data?.name ?? n;
      onPatch({ name });
      renameBase.current = name;
      setEditName(name);
      const st = useStore.getState();
      st.setDmChannels(st.dmChannels.map((c) => (c.friendId === selected.bot_id ? { ...c, friendName: name } : c)));
    } catch (e) {
      toast(`重命名失败：${messageOf(e) || "未知错误"}`, "error");
      setEditName(selected.name ?? "");
    }
  };
  const save = async () => {
    const body: { name?: string; avatar_url?: string } = {};
    if (editName.trim() && editName.trim() !== (selected.name ?? "")) body.name = editName.trim();
    if (editAvatar !== null) body.avatar_url = stripBase(editAvatar, api.baseUrl);
    try {
      const answer = await api.updateBot(selected.bot_id, body);
      const a: ChangedBot = answer?.data ?? answer ?? {};
      onPatch({ name: a.name ?? body.name ?? selected.name, avatar_url: a.avatar_url ?? "" });
      setChanged(false);
      setEditAvatar(null);
      onSaved();
    } catch (e) {
      setSaveError(saveErrorText(e));
    }
  };
  const resetToken = async () => {
    setResetBusy(true);
    try {
      const answer = await api.resetBotToken(selected.bot_id);
      const token = answer?.token ?? answer?.data?.token;
      if (token) onPatch({ token });
      await refreshIds(uid);
    } catch (e) {
      console.warn("[Bots] 重置 Token 失败：", (e as { message?: unknown } | null)?.message ?? "");
    } finally {
      setResetBusy(false);
      setResetOpen(false);
    }
  };

  return (
    <>
      <Modal isOpen onClose={onClose} title="机器人详情" size="md">
        <div data-testid="bot-detail">
          <div style={{ display: "flex", gap: 14, alignItems: "center", marginBottom: 14 }}>
            <Button
              kind="tile"
              className="avatar avatar-lg"
              style={{ border: 0, cursor: "pointer" }}
              title="更换头像"
              onClick={() => setPicker(true)}
            >
              <AvatarImg src={avatarOf(selected, editAvatar)} fallback={<BotGlyph size={28} />} />
            </Button>
            <div style={{ flex: 1 }}>
              <input
                className="field"
                aria-label="机器人名称"
                value={editName}
                onChange={(e) => setEditName(e.target.value)}
                onKeyDown={(e) => e.key === "Enter" && void rename()}
                onBlur={() => void rename()}
              />
              <div className="sec-row-desc">
                <span
                  className={`dot${selected.status === "active" ? " dot-online" : ""}`}
                  style={{ position: "static", display: "inline-block", marginRight: 4 }}
                />
                {selected.status === "active" ? "活跃" : "离线"}
              </div>
            </div>
          </div>
          <div className="kv">
            <span className="kv-k">机器人ID</span>
            <span className="kv-v mono">{selected.bot_id}</span>
            <Button kind="ghost" onClick={() => copy(selected.bot_id)}>
              复制
            </Button>
            <span className="kv-k">Agent Account</span>
            <span className="kv-v">{agent ? agent.name : "未绑定"}</span>
            <span />
            <span className="kv-k">Token</span>
            <span className="kv-v mono" data-testid="bot-token">
              {maskToken(selected.token)}
            </span>
            <Button kind="ghost" onClick={() => copy(String(selected.token ?? ""))}>
              复制
            </Button>
          </div>
          {saveError && <div className="msg-err">{saveError}</div>}
          <div className="modal-actions" style={{ flexWrap: "wrap" }}>
            {riskOk ? (
              <>
                <Button onClick={() => setResetOpen(true)}>重置Token</Button>
                <Button
                  onClick={() =>
                    useStore
                      .getState()
                      .openBotRiskDialog({ botId: selected.bot_id, name: selected.name || selected.bot_id })
                  }
                >
                  AI 权限
                </Button>
              </>
            ) : (
              <Button disabled title="非本机">
                AI 权限（非本机）
              </Button>
            )}
            {!main && (
              <Button kind="danger" onClick={onAskDelete}>
                删除机器人
              </Button>
            )}
            <Button onClick={() => void openBotDm(selected).then((ok) => ok && onClose())}>发送私信</Button>
            {changed && (
              <Button kind="primary" onClick={() => void save()}>
                保存更改
              </Button>
            )}
          </div>
        </div>
      </Modal>
      {resetOpen && (
        <ResetTokenModal
          name={selected.name}
          busy={resetBusy}
          onClose={() => setResetOpen(false)}
          onConfirm={() => void resetToken()}
        />
      )}
      <AvatarPickerModal
        isOpen={picker}
        onClose={() => setPicker(false)}
        onSelect={(u) => {
          setEditAvatar(u);
          setChanged(true);
        }}
      />
    </>
  );
}
