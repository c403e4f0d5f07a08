// One WeCom account: its connection state, the bot that answers on it, and its delete button.
import { API_BASE } from "../../api/base";
import { botAvatarSrc } from "../../bots/localBots";
import { Button } from "../../widgets/Button";
import { SECRET_MASK as MASK } from "../mask";
import { statusOf, statusView, type WecomAccount, type WecomStatus } from "./hubRules";
import type { HubBot } from "./BotPick";
import { AvatarImg } from "../../widgets/AvatarImg";

export function WecomRow({
  account: a,
  statuses,
  bots,
  botName,
  deviceOf,
  onDelete,
}: {
  account: WecomAccount;
  statuses: Record<string, WecomStatus>;
  bots: HubBot[];
  botName: (id: string) => string;
  deviceOf: Record<string, string>;
  onDelete: () => void;
}) {
  const v = statusView(statusOf(statuses, a.accountId));
  const bot = bots.find((b) => b.bot_id === a.boundBotId);
  return (
    <div className="settings-card model-row" data-testid="wecom-row">
      <div className="model-row-main">
        <div className="model-row-title">
          <span className={`dot dot-${v.color}`} />
          {a.name}
          {bot ? (
            <AvatarImg
              className="bot-avatar"
              src={botAvatarSrc(bot.avatar_url, API_BASE)}
              fallback={<span className="avatar-letter">{a.name?.[0] || "企"}</span>}
            />
          ) : (
            <span className="avatar-letter">{a.name?.[0] || "企"}</span>
          )}
          <span>{bot?.name || (a.boundBotId ? botName(a.boundBotId) : "未绑定机器人")}</span>
          <span className="muted small">{deviceOf[a.boundBotId] ?? ""}</span>
          <span className="chip">{v.label}</span>
        </div>
        <div className="muted small mono">
          Bot ID {a.botId || "—"} · Secret {a.secret ? MASK : "—"}
        </div>
      </div>
      <Button kind="danger" shape="dialog" onClick={onDelete}>
        删除
      </Button>
    </div>
  );
}
