// "我的机器人": the user's bots by device, their details, and the ways to create one.
import { messageOf } from "../../lib/errorText";
import { useEffect, useState } from "react";
import { useCommandData } from "../../shell/useCommandData";
import { useAsyncData } from "../../lib/useAsyncData";
import { canEditBotRisk, isMainBot } from "../../providers/models";
import { useStore } from "../../store/store";
import { toast } from "../../widgets/toast";
import { subscribeSupervisorsChanged } from "../../bots/supervisors";
import { BotContextMenu } from "./BotContextMenu";
import { BotDetailModal } from "./BotDetailModal";
import { CURRENT_DEVICE_KEY, type Bot } from "./botRules";
import { deletableAlias, deleteBotWith, readIdentityMap, refreshDms, refreshIds } from "./botActions";
import { CreateBotFromTemplateModal } from "./CreateBotFromTemplateModal";
import { CreateBotManuallyModal } from "./CreateBotManuallyModal";
import { DeleteBotPanel } from "./DeleteBotPanel";
import { DeviceGroup } from "./DeviceGroup";
import { useBotList } from "./useBotList";
import "../account.css";
import { Button } from "../../widgets/Button";

export function BotsSection({ userId }: { userId?: string }) {
  const me = useStore((s) => s.serverUser);
  const uid = userId || me?.id || "";
  const list = useBotList(uid);
  const { groups, deviceOf, hash, deviceName, loadBots } = list;
  const identityData = useAsyncData(readIdentityMap, "identity");
  const identity = identityData.data ?? null;
  // A failed re-read after a change keeps the badges from before it.
  const supervisorsData = useCommandData("read_pindle_config", { key: "supervisors" });
  const supervisors = supervisorsData.data ?? null;
  const reloadSupervisors = supervisorsData.refresh;
  const [selected, setSelected] = useState<Bot | null>(null);
  const [del, setDel] = useState<{ alias: string | null; reason?: string } | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; bot: Bot; isCurrent: boolean } | null>(null);
  const [creating, setCreating] = useState<"template" | "manual" | null>(null);

  useEffect(() => {
    const off = subscribeSupervisorsChanged(() => void reloadSupervisors());
    return () => void off.then((unsubscribe) => unsubscribe());
  }, [reloadSupervisors]);

  const currentKey = hash || CURRENT_DEVICE_KEY;
  const afterCreate = async () => {
    const bots = await loadBots();
    await refreshIds(uid);
    await refreshDms(uid);
    void identityData.refresh();
    return bots;
  };

  const patchBot = (id: string, patch: Partial<Bot>) => {
    list.patchBot(id, patch);
    setSelected((s) => (s && s.bot_id === id ? { ...s, ...patch } : s));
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
      const rest = list.dropBot(bot.bot_id);
      setSelected(null);
      if (rest.length) {
        await loadBots();
        await refreshIds(uid);
      }
    } catch (e) {
      toast(messageOf(e) ?? "删除失败：未知错误", "error");
    }
    setDel(null);
  };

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
      {list.loaded && groups.length === 0 && (
        <div className="empty">
          <div>还没有机器人</div>
          <div>点击上方按钮创建你的第一个AI助手</div>
        </div>
      )}
      {groups.map((g) => (
        <DeviceGroup
          key={g.deviceId}
          group={g}
          identity={identity}
          supervisors={supervisors}
          onOpen={setSelected}
          onMenu={(x, y, bot, isCurrent) => setMenu({ x, y, bot, isCurrent })}
        />
      ))}

      {selected && (
        <BotDetailModal
          key={selected.bot_id}
          bot={selected}
          uid={uid}
          identity={identity}
          riskOk={canEditBotRisk(selected.bot_id, deviceOf, currentKey)}
          onPatch={(patch) => patchBot(selected.bot_id, patch)}
          onSaved={() => {
            setSelected(null);
            void loadBots();
          }}
          onAskDelete={() => void askDelete()}
          onClose={() => setSelected(null)}
        />
      )}
      {selected && del && (
        <DeleteBotPanel
          bot={selected}
          alias={del.alias}
          reason={del.reason}
          onCancel={() => setDel(null)}
          onConfirm={confirmDelete}
        />
      )}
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
