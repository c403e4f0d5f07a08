// One device's bots under its name and online state, newest first.
import { BotCard } from "./BotCard";
import { newestFirst, type Bot, type BotDeviceGroup } from "./botRules";

export function DeviceGroup({
  group: g,
  identity,
  supervisors,
  onOpen,
  onMenu,
}: {
  group: BotDeviceGroup;
  identity: unknown;
  supervisors: unknown;
  onOpen: (bot: Bot) => void;
  onMenu: (x: number, y: number, bot: Bot, isCurrent: boolean) => void;
}) {
  return (
    <div data-testid="device-group">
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
          {newestFirst(g.bots).map((b) => (
            <BotCard
              key={b.bot_id}
              bot={b}
              identity={identity}
              supervisors={supervisors}
              onOpen={() => onOpen(b)}
              onMenu={(x, y) => onMenu(x, y, b, g.isCurrent)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
