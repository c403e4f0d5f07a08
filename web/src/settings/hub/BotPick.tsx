// The bot a hub account answers with, picked from this device's bots.
import { API_BASE } from "../../api/base";
import { botAvatarSrc } from "../../bots/localBots";
import { AvatarImg } from "../../widgets/AvatarImg";

export type HubBot = { bot_id: string; name?: string; avatar_url?: string };

export function BotPick({
  bots,
  value,
  onChange,
  testId,
}: {
  bots: HubBot[];
  value: string;
  onChange: (v: string) => void;
  testId: string;
}) {
  const chosen = bots.find((b) => b.bot_id === value);
  return (
    <div className="field-group">
      <label className="field-label">绑定Ostrel机器人（作为大脑）</label>
      <div className="password-row">
        {chosen && <AvatarImg className="bot-avatar" src={botAvatarSrc(chosen.avatar_url, API_BASE)} fallback={null} />}
        <select className="field" data-testid={testId} value={value} onChange={(e) => onChange(e.target.value)}>
          <option value="">选择机器人…</option>
          {bots.map((b) => (
            <option key={b.bot_id} value={b.bot_id}>
              {b.name || b.bot_id}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}
