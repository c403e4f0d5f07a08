// One bot's card in its device's group: avatar, name, supervisor badge and id.
import { api } from "../../api/client";
import { botAvatarSrc } from "../../bots/localBots";
import { botAliasFromIdentity, botBadgeGlyph, botBadgeLabel, resolveBotBadge } from "../../bots/supervisors";
import { AvatarImg, BotGlyph } from "../../widgets/AvatarImg";
import type { Bot } from "./botRules";
import { Button } from "../../widgets/Button";

export const avatarOf = (b: Bot, override?: string | null) => {
  const a = override ?? b.avatar_url;
  return a ? botAvatarSrc(a, api.baseUrl) : null;
};

export function BotCard({
  bot: b,
  identity,
  supervisors,
  onOpen,
  onMenu,
}: {
  bot: Bot;
  identity: unknown;
  supervisors: unknown;
  onOpen: () => void;
  onMenu: (x: number, y: number) => void;
}) {
  const badge = resolveBotBadge({ alias: botAliasFromIdentity(b.bot_id, identity), botId: b.bot_id }, supervisors);
  return (
    <Button
      kind="tile"
      className="card as-box"
      data-testid="bot-card"
      onClick={onOpen}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(e.clientX, e.clientY);
      }}
    >
      <span className="avatar">
        <AvatarImg src={avatarOf(b)} fallback={<BotGlyph />} />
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
    </Button>
  );
}
