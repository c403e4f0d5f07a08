// "我的机器人": the user's bots by device, their details, and the ways to create one.
import { useCallback, useEffect, useRef, useState } from "react";
import { AvatarImg, BotGlyph } from "../../widgets/AvatarImg";
import { api } from "../../api/client";
import { invoke } from "../../bridge/shell";
import { botAvatarSrc } from "../../bots/localBots";
import { getDeviceName, getMachineHash } from "../../device/identity";
import { canEditBotRisk, isMainBot } from "../../providers/models";
import { useStore } from "../../store/store";
import { toast } from "../../widgets/toast";
import {
  botAliasFromIdentity,
  botBadgeGlyph,
  botBadgeLabel,
  resolveBotBadge,
  subscribeSupervisorsChanged,
} from "../../bots/supervisors";
import { AvatarPickerModal } from "../profile/AvatarPickerModal";
import { stripBase } from "../profile/ProfileSection";
import { BotContextMenu } from "./BotContextMenu";
import {
  CURRENT_DEVICE_KEY,
  groupBotsByDevice,
  maskToken,
  newestFirst,
  saveErrorText,
  type Bot,
  type BotDeviceGroup,
} from "./botRules";
import { deletableAlias, deleteBotWith, openBotDm, readIdentityMap, refreshIds } from "./botActions";
import { CreateBotFromTemplateModal } from "./CreateBotFromTemplateModal";
import { CreateBotManuallyModal } from "./CreateBotManuallyModal";
import { DeleteBotPanel } from "./DeleteBotPanel";
import { Modal } from "../../widgets/Modal";
import "../../widgets/account.css";
import { Button } from "../../widgets/Button";

type Json = any;
const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => undefined);

export function BotsSection({ userId }: { userId?: string }) {
  const me = useStore((s) => s.serverUser);
  const uid = userId || me?.id || "";
  const [flat, setFlat] = useState<Bot[]>([]);
  const [groups, setGroups] = useState<BotDeviceGroup[]>([]);
  const [deviceOf, setDeviceOf] = useState<Record<string, string>>({});
  const [identity, setIdentity] = useState<Json>(null);
  const [supervisors, setSupervisors] = useState<Json>(null);
  const [hash, setHash] = useState("");
  const [deviceName, setDeviceName] = useState("");
  const [loaded, setLoaded] = useState(false);
  const [selected, setSelected] = useState<Bot | null>(null);
  const [agent, setAgent] = useState<{ id: string; name: string } | null>(null);
  const [editName, setEditName] = useState("");
  const [editAvatar, setEditAvatar] = useState<string | null>(null);
  const [changed, setChanged] = useState(false);
  const [saveError, setSaveError] = useState("");
  const [picker, setPicker] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const [resetBusy, setResetBusy] = useState(false);
  const [del, setDel] = useState<{ alias: string | null; reason?: string } | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; bot: Bot; isCurrent: boolean } | null>(null);
  const [creating, setCreating] = useState<"template" | "manual" | null>(null);
  const renameBase = useRef("");

  const loadBots = useCallback(
    async (h = hash, dn = deviceName): Promise<Bot[]> => {
      if (!uid) return [];
      try {
        // Every device's bots: the hash only tells which group is this device.
        const answer: Json = await api.getBots(uid);
        const g = groupBotsByDevice(answer?.data ?? answer, h, dn);
        setFlat(g.flat);
        setGroups(g.groups);
        setDeviceOf(g.deviceOf);
        return g.flat;
      } catch (e) {
        console.warn("[Bots] 读取机器人失败：", e);
        return [];
      } finally {
        setLoaded(true);
      }
    },
    [uid, hash, deviceName],
  );

  useEffect(() => {
    readIdentityMap().then(setIdentity);
    invoke("read_pindle_config", { key: "supervisors" }).then(setSupervisors, () => setSupervisors(null));
    const off = subscribeSupervisorsChanged(
      () => void invoke("read_pindle_config", { key: "supervisors" }).then(setSupervisors, () => undefined),
    );
    void Promise.all([getMachineHash().catch(() => ""), getDeviceName().catch(() => "")]).then(([h, n]) => {
      setHash(h);
      setDeviceName(n);
      void loadBots(h, n);
    });
    return () => void off.then((unsubscribe) => unsubscribe());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [uid]);

  const currentKey = hash || CURRENT_DEVICE_KEY;
  const afterCreate = async () => {
    const list = await loadBots();
    await refreshIds(uid);
    try {
      useStore.getState().setDmChannels(await api.getDMs(uid));
    } catch (e) {
      console.warn("[Bots] 私信列表刷新失败：", e);
    }
    readIdentityMap().then(setIdentity);
    return list;
  };

  const openDetail = (b: Bot) => {
    setSelected(b);
    setEditName(b.name ?? "");
    renameBase.current = b.name ?? "";
    setEditAvatar(null);
    setChanged(false);
    setSaveError("");
    setAgent(null);
    api.getBotAgentBinding(b.bot_id).then(
      (r: Json) => {
        const rec = r?.data ?? r;
        setAgent(
          rec?.bound && rec?.agent_id && rec?.agent_name
            ? { id: String(rec.agent_id), name: String(rec.agent_name) }
            : null,
        );
      },
      () => setAgent(null),
    );
  };
  const patchBot = (id: string, patch: Partial<Bot>) => {
    const fix = (b: Bot) => (b.bot_id === id ? { ...b, ...patch } : b);
    setFlat((l) => l.map(fix));
    setGroups((gs) => gs.map((g) => ({ ...g, bots: g.bots.map(fix) })));
    setSelected((s) => (s && s.bot_id === id ? { ...s, ...patch } : s));
  };
  const rename = async () => {
    if (!selected) return;
    const n = editName.trim();
    if (!n || n === (selected.name ?? "")) return;
    try {
      const answer: Json = await api.updateBot(selected.bot_id, { name: n });
      const name = answer?.name ?? answer?.data?.name ?? n;
      patchBot(selected.bot_id, { name });
      renameBase.current = name;
      setEditName(name);
      const st = useStore.getState();
      st.setDmChannels(st.dmChannels.map((c) => (c.friendId === selected.bot_id ? { ...c, friendName: name } : c)));
    } catch (e: Json) {
      toast(`重命名失败：${(e && e.message) || "未知错误"}`, "error");
      setEditName(selected.name ?? "");
    }
  };
  const save = async () => {
    if (!selected) return;
    const body: Json = {};
    if (editName.trim() && editName.trim() !== (selected.name ?? "")) body.name = editName.trim();
    if (editAvatar !== null) body.avatar_url = stripBase(editAvatar, api.baseUrl);
    try {
      const answer: Json = await api.updateBot(selected.bot_id, body);
      const a = answer?.data ?? answer ?? {};
      patchBot(selected.bot_id, { name: a.name ?? body.name ?? selected.name, avatar_url: a.avatar_url ?? "" });
      setChanged(false);
      setEditAvatar(null);
      setSelected(null);
      void loadBots();
    } catch (e) {
      setSaveError(saveErrorText(e));
    }
  };
  const resetToken = async () => {
    if (!selected) return;
    setResetBusy(true);
    try {
      const answer: Json = await api.resetBotToken(selected.bot_id);
      const token = answer?.token ?? answer?.data?.token;
      if (token) patchBot(selected.bot_id, { token });
      await refreshIds(uid);
    } catch (e) {
      console.warn("[Bots] 重置 Token 失败：", (e as Json)?.message ?? "");
    } finally {
      setResetBusy(false);
      setResetOpen(false);
    }
  };
  const askDelete = async () => {
    if (!selected) return;
    if (isMainBot(selected.bot_id, identity)) return toast("主机器人「Ostrel」不可删除", "error");
    setDel(await deletableAlias(selected, hash || undefined));
  };
  const confirmDelete = async (mode: 0 | 1) => {
    const bot = selected;
    if (!bot) return;
    try {
      await deleteBotWith(bot, mode, del?.alias ?? null, uid);
      const rest = flat.filter((b) => b.bot_id !== bot.bot_id);
      setFlat(rest);
      setSelected(null);
      if (rest.length) {
        await loadBots();
        await refreshIds(uid);
      } else setGroups([]);
    } catch (e: Json) {
      toast(e?.message ?? "删除失败：未知错误", "error");
    }
    setDel(null);
  };

  const avatarOf = (b: Bot, override?: string | null) => {
    const a = override ?? b.avatar_url;
    return a ? botAvatarSrc(a, api.baseUrl) : null;
  };
  const main = selected ? isMainBot(selected.bot_id, identity) : false;
  const riskOk = selected ? canEditBotRisk(selected.bot_id, deviceOf, currentKey) : false;

  return (
    <div className="sec" data-testid="bots-section">
      <h2 className="sec-title">我的机器人</h2>
      <p className="sec-sub">管理和配置你的AI助手，你可以任选一种方式来创建你的机器人。</p>
      <div style={{ display: "flex", gap: 10, marginBottom: 8 }}>
        <Button
          kind="primary"
          title="如果你并不熟悉harrowen的操作，推荐选择模板方式，帮你一键搞定各种设置，创建你需要的机器人。"
          onClick={() => setCreating("template")}
        >
          模板创建机器人
        </Button>
        <Button
          title="如果你熟悉harrowen的操作，可以自主设置机器人的名称、Agent ID 和身份设定。"
          onClick={() => setCreating("manual")}
        >
          自主创建机器人
        </Button>
      </div>
      {loaded && groups.length === 0 && (
        <div className="empty">
          <div>还没有机器人</div>
          <div>点击上方按钮创建你的第一个AI助手</div>
        </div>
      )}
      {groups.map((g) => (
        <div key={g.deviceId} data-testid="device-group">
          <div className="device-head">
            <span>{g.deviceName}</span>
            <span
              className={`field-note device-status${g.machineStatus === "online" ? " device-status-online" : ""}`}
              data-testid="device-status"
            >
              {g.machineStatus === "online" ? "● 在线" : "○ 离线"}
            </span>
            <span className="field-note">{g.bots.length} 个</span>
          </div>
          {g.bots.length === 0 ? (
            <div className="empty">暂无机器人</div>
          ) : (
            <div className="cards cards-3">
              {newestFirst(g.bots).map((b) => {
                const badge = resolveBotBadge(
                  { alias: botAliasFromIdentity(b.bot_id, identity), botId: b.bot_id },
                  supervisors,
                );
                const src = avatarOf(b);
                return (
                  <div
                    key={b.bot_id}
                    className="card"
                    data-testid="bot-card"
                    onClick={() => openDetail(b)}
                    onContextMenu={(e) => {
                      e.preventDefault();
                      setMenu({ x: e.clientX, y: e.clientY, bot: b, isCurrent: g.isCurrent });
                    }}
                  >
                    <span className="avatar">
                      <AvatarImg src={src} fallback={<BotGlyph />} />
                    </span>
                    <div className="card-main">
                      <div className="card-name">
                        {b.name || "未命名"}
                        {badge !== "none" && (
                          <span className="chip" title={botBadgeLabel(badge)}>
                            {botBadgeGlyph(badge)} {botBadgeLabel(badge)}
                          </span>
                        )}
                      </div>
                      <div className="card-sub mono">{b.bot_id}</div>
                    </div>
                  </div>
                );
              })}
            </div>
          )}
        </div>
      ))}

      {selected && (
        <Modal isOpen onClose={() => setSelected(null)} title="机器人详情" size="md">
          <div data-testid="bot-detail">
            <div style={{ display: "flex", gap: 14, alignItems: "center", marginBottom: 14 }}>
              <button
                className="avatar avatar-lg"
                style={{ border: 0, cursor: "pointer" }}
                title="更换头像"
                onClick={() => setPicker(true)}
              >
                <AvatarImg src={avatarOf(selected, editAvatar)} fallback={<BotGlyph size={28} />} />
              </button>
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
                <Button kind="danger" onClick={() => void askDelete()}>
                  删除机器人
                </Button>
              )}
              <Button onClick={() => void openBotDm(selected).then((ok) => ok && setSelected(null))}>发送私信</Button>
              {changed && (
                <Button kind="primary" onClick={() => void save()}>
                  保存更改
                </Button>
              )}
            </div>
          </div>
        </Modal>
      )}
      {selected && del && (
        <div className="modal-backdrop" style={{ zIndex: 95 }}>
          <DeleteBotPanel
            bot={selected}
            alias={del.alias}
            reason={del.reason}
            onCancel={() => setDel(null)}
            onConfirm={confirmDelete}
          />
        </div>
      )}
      {selected && resetOpen && (
        <Modal isOpen onClose={() => !resetBusy && setResetOpen(false)} title="重置 Token" size="sm">
          <div>
            重置后，{selected.name} 的旧 Token 将立即失效， 机器人需要用新 Token 才能发消息。绑定的 Harrowen Agent
            不受影响。
          </div>
          <div style={{ marginTop: 8 }}>确定要重置吗？</div>
          <div className="modal-actions">
            <Button kind="ghost" disabled={resetBusy} onClick={() => setResetOpen(false)}>
              取消
            </Button>
            <Button kind="danger" disabled={resetBusy} onClick={() => void resetToken()}>
              {resetBusy ? "重置中..." : "确定重置"}
            </Button>
          </div>
        </Modal>
      )}
      <AvatarPickerModal
        isOpen={picker}
        onClose={() => setPicker(false)}
        onSelect={(u) => {
          setEditAvatar(u);
          setChanged(true);
        }}
      />
      {menu && (
        <BotContextMenu
          x={menu.x}
          y={menu.y}
          bot={menu.bot}
          isCurrent={menu.isCurrent}
          userId={uid}
          riskDisabled={!canEditBotRisk(menu.bot.bot_id, deviceOf, currentKey)}
          onClose={() => {
            setMenu(null);
            void loadBots();
          }}
        />
      )}
      <CreateBotFromTemplateModal
        isOpen={creating === "template"}
        onClose={() => setCreating(null)}
        onSuccess={afterCreate}
        userId={uid}
        machineHash={hash}
        deviceName={deviceName}
      />
      <CreateBotManuallyModal
        isOpen={creating === "manual"}
        onClose={() => setCreating(null)}
        onSuccess={afterCreate}
        userId={uid}
        machineHash={hash}
        deviceName={deviceName}
      />
    </div>
  );
}
