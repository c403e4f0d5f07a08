// The channel settings' profile and rules tabs.
import { api } from "../api/client";
import { useStore } from "../store/store";
import { Button } from "../widgets/Button";

export function ChannelProfilePane(props: {
  name: string;
  description: string;
  saving: boolean;
  onName(v: string): void;
  onDescription(v: string): void;
  onSave(): void;
}) {
  return (
    <>
      <div className="field-group">
        <label className="field-label">频道名称</label>
        <input className="field" value={props.name} onChange={(e) => props.onName(e.target.value)} />
      </div>
      <div className="field-group">
        <label className="field-label">主题规则描述</label>
        <textarea
          className="field field-area"
          rows={5}
          placeholder="描述此频道的主题和规则..."
          value={props.description}
          onChange={(e) => props.onDescription(e.target.value)}
        />
      </div>
      <Button kind="primary" shape="dialog" disabled={!props.name.trim() || props.saving} onClick={props.onSave}>
        {props.saving ? "保存中..." : "保存修改"}
      </Button>
    </>
  );
}

export function ChannelRulesPane({ channelId }: { channelId: string }) {
  const rule = useStore((s) => s.channelBotRules[channelId]);
  const allow = rule?.allowBotAtMembers !== false;
  return (
    <label className="rule-row">
      <div>
        <div>允许机器人 @ 其他机器人</div>
        <div className="muted">开启后，群聊中的机器人可以 @ 提及其他机器人</div>
      </div>
      <input
        type="checkbox"
        className="switch"
        data-testid="rule-bot-at"
        checked={allow}
        onChange={(e) => {
          useStore.getState().setChannelBotRule(channelId, { allowBotAtMembers: e.target.checked });
          void api.updateChannel(channelId, { allow_bot_at_members: e.target.checked }).catch(() => undefined);
        }}
      />
    </label>
  );
}
