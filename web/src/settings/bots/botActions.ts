// What the bots section and the bot menu both do: open a bot's DM, delete a bot.
import { api } from "../../api/client";
import { bindingOf } from "../../bots/records";
import { messageOf } from "../../lib/errorText";
import { invoke } from "../../shell/shell";
import { refreshLocalBotIds } from "../../bots/localBots";
import { resolveLocalAlias } from "../../providers/models";
import { agentsList, mainAgentAlias } from "../../providers/providers";
import { restartRuntimeAndReconnect } from "../../runtime/restart";
import { useStore } from "../../store/store";
import { createDmWith, showDm } from "../openDm";
import { stripHarrowen, type Bot } from "./botRules";

export async function openBotDm(bot: Bot) {
  const st = useStore.getState();
  const me = st.serverUser;
  if (!me) return false;
  const existing = st.dmChannels.find((c) => c.friendId === bot.bot_id);
  try {
    const id =
      existing?.id ||
      (await createDmWith(me.id, bot.bot_id, {
        friendId: bot.bot_id,
        friendName: bot.name || bot.bot_id,
        avatar: bot.avatar_url || undefined,
        unreadCount: 0,
        member_count: 2,
      }));
    showDm(id);
    return true;
  } catch (e) {
    console.warn("[Bots] 打开私信失败：", e);
    return false;
  }
}

export async function readIdentityMap(): Promise<Record<string, unknown> | null> {
  try {
    return await invoke("read_pindle_config", { key: "bot-identity" });
  } catch {
    return null;
  }
}

// Mode 1's alias comes from the service's binding record; it is used only when this
// machine's identity map (or agent list) says the same, and never for the main agent.
export async function deletableAlias(
  bot: Bot,
  machineHash?: string,
): Promise<{ alias: string | null; reason?: string }> {
  let bindingAgentId = "";
  try {
    const rec = bindingOf(await api.getBotAgentBinding(bot.bot_id, machineHash));
    if (rec?.bound && rec?.agent_id) bindingAgentId = String(rec.agent_id);
  } catch {
    return { alias: null };
  }
  const fromService = stripHarrowen(bindingAgentId);
  if (!fromService) return { alias: null };
  if (fromService === mainAgentAlias) return { alias: null, reason: `主智能体「${mainAgentAlias}」不能删除` };
  try {
    const local = await resolveLocalAlias(
      { botId: bot.bot_id, bindingAgentId },
      { readIdentity: readIdentityMap, listAgents: agentsList },
    );
    if (local !== fromService) return { alias: null, reason: "本机记录与服务器绑定不一致，不删除本地 Agent" };
    const agents = await agentsList();
    if (!agents.some((a) => a.alias === local)) return { alias: null };
    if (local === mainAgentAlias) return { alias: null, reason: `主智能体「${mainAgentAlias}」不能删除` };
    return { alias: local };
  } catch {
    return { alias: null };
  }
}

export async function deleteBotWith(bot: Bot, mode: 0 | 1, alias: string | null, userId: string) {
  let agentGone = false;
  try {
    if (mode === 1 && alias && alias !== mainAgentAlias) {
      await invoke("agents_delete_with_refresh", { alias, keepWorkspace: false, purgeQuarantine: false });
      agentGone = true;
      await restartRuntimeAndReconnect();
    }
    await api.deleteBot(bot.bot_id);
  } catch (e) {
    const m = messageOf(e) || (typeof e === "string" && e) || "未知错误";
    throw new Error(agentGone ? `本地 Agent 已删除，但Ostrel机器人删除失败：${m}` : `删除失败：${m}`);
  }
  await refreshDms(userId);
}

// The DM list after a bot came or went; a failure leaves the list as it was.
export async function refreshDms(userId: string) {
  try {
    useStore.getState().setDmChannels(await api.getDMs(userId));
  } catch (e) {
    console.warn("[Bots] 私信列表刷新失败：", e);
  }
}

export async function refreshIds(userId: string) {
  try {
    await refreshLocalBotIds(userId);
  } catch (e) {
    console.warn("[Bots] 本机机器人刷新失败：", e);
  }
}
