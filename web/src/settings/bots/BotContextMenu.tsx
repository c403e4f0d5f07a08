// The right-click menu of a bot: the section's actions in short form.
import { useLayoutEffect, useRef, useState } from "react";
import { api } from "../../api/client";
import { bindingOf } from "../../bots/records";
import { messageOf } from "../../lib/errorText";
import { invoke, invokeUnserved } from "../../shell/shell";
import { useAsyncData } from "../../lib/useAsyncData";
import { AliasResolutionError, isMainBot, resolveLocalAlias } from "../../providers/models";
import { agentsList } from "../../providers/providers";
import { SwitchModelModal } from "../../providers/SwitchModelModal";
import { useStore } from "../../store/store";
import { Menu, MenuItem } from "../../widgets/Menu";
import { toast } from "../../widgets/toast";
import { clampMenu, stripHarrowen, type Bot } from "./botRules";
import { deletableAlias, deleteBotWith, openBotDm, readIdentityMap, refreshIds } from "./botActions";
import { DeleteBotPanel } from "./DeleteBotPanel";

export function BotContextMenu({
  x,
  y,
  bot,
  isCurrent,
  userId,
  riskDisabled,
  onClose,
}: {
  x: number;
  y: number;
  bot: Bot;
  isCurrent: boolean;
  userId: string;
  riskDisabled: boolean;
  onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 200, h: 260 });
  const identity = useAsyncData(readIdentityMap, "identity").data;
  const main = isMainBot(bot.bot_id, identity ?? null);
  const [switchAlias, setSwitchAlias] = useState<string | null>(null);
  const [del, setDel] = useState<{ alias: string | null; reason?: string } | null>(null);

  // Measured again whenever what the menu lists can change: the bot, whether it is the main
  // one (known once the identity is read) and the dialogs it opens.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || el.offsetWidth <= 0) return;
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    setSize((s) => (s.w === w && s.h === h ? s : { w, h }));
  }, [bot, main, isCurrent, riskDisabled, switchAlias, del]);
  const place = clampMenu({
    x,
    y,
    width: size.w,
    height: size.h,
    viewportW: window.innerWidth,
    viewportH: window.innerHeight,
  });
  const panel = clampMenu({
    x: place.left,
    y: place.top,
    width: 340,
    height: 320,
    viewportW: window.innerWidth,
    viewportH: window.innerHeight,
    preferRightOf: size.w + 10,
  });

  const switchModel = async () => {
    try {
      const rec = bindingOf(await api.getBotAgentBinding(bot.bot_id));
      if (!rec?.bound || !rec?.agent_id) {
        toast("该机器人未绑定 Agent，无法切换模型", "error");
        return onClose();
      }
      const alias = await resolveLocalAlias(
        { botId: bot.bot_id, bindingAgentId: rec.agent_id },
        { readIdentity: () => invoke("read_pindle_config", { key: "bot-identity" }), listAgents: agentsList },
      );
      setSwitchAlias(alias);
    } catch (e) {
      toast(e instanceof AliasResolutionError ? e.message : "获取 Agent 绑定信息失败", "error");
      onClose();
    }
  };
  const reset = async () => {
    try {
      const rec = bindingOf(await api.getBotAgentBinding(bot.bot_id));
      if (rec?.bound && rec?.agent_id)
        await invokeUnserved("clear_agent_sessions", { agentId: stripHarrowen(rec.agent_id) });
    } catch (e) {
      toast(`恢复初始化失败：${messageOf(e) || (typeof e === "string" ? e : "未知错误")}`, "error");
    }
    await refreshIds(userId);
    onClose();
  };
  const askDelete = async () => {
    if (main) {
      toast("主机器人「Ostrel」不可删除", "error");
      return onClose();
    }
    setDel(await deletableAlias(bot));
  };

  const item = (label: string, act: () => void, opts: { disabled?: boolean; danger?: boolean } = {}) => (
    <MenuItem className={`menu-item${opts.danger ? " menu-item-danger" : ""}`} disabled={opts.disabled} onClick={act}>
      {label}
      {opts.disabled && <span className="chip">非本机</span>}
    </MenuItem>
  );

  if (switchAlias) {
    return (
      <SwitchModelModal
        alias={switchAlias}
        onClose={onClose}
        onOpenModelConfig={() => useStore.getState().setUserSettingsOpen(true, "modelconfig")}
      />
    );
  }
  return (
    <>
      <Menu
        onClose={onClose}
        menuRef={ref}
        className="context-menu"
        data-testid="bot-menu"
        label={bot.name || "未命名"}
        style={{ left: place.left, top: place.top, position: "fixed", minWidth: 200 }}
      >
        <div style={{ padding: "6px 10px", borderBottom: "1px solid var(--overlay-a08)", marginBottom: 4 }}>
          <div className="sec-row-label">{bot.name || "未命名"}</div>
          <div className="sec-row-desc mono">{bot.bot_id}</div>
        </div>
        {item("复制ID", () => {
          void navigator.clipboard?.writeText(bot.bot_id).catch(() => undefined);
          onClose();
        })}
        {item("发送私信", () => void openBotDm(bot).finally(onClose))}
        {item("切换模型", () => void switchModel(), { disabled: !isCurrent })}
        {item(
          "AI 权限",
          () => {
            useStore.getState().openBotRiskDialog({ botId: bot.bot_id, name: bot.name || bot.bot_id });
            onClose();
          },
          { disabled: riskDisabled },
        )}
        {item("恢复初始化", () => void reset(), { disabled: !isCurrent })}
        {!main && item("删除机器人", () => void askDelete(), { danger: true })}
        {del && (
          <DeleteBotPanel
            bot={bot}
            alias={del.alias}
            reason={del.reason}
            allowMode1={isCurrent}
            at={panel}
            onCancel={onClose}
            onConfirm={async (mode) => {
              try {
                await deleteBotWith(bot, mode, del.alias, userId);
                await refreshIds(userId);
              } catch (e) {
                toast(messageOf(e) ?? "删除失败：未知错误", "error");
              }
              onClose();
            }}
          />
        )}
      </Menu>
    </>
  );
}
