import { CanvasEntry } from "./CanvasThumb";
import { ConnectionStatus } from "./ConnectionStatus";
import { MonitorEntry } from "./MonitorEntry";
import { NotificationBell } from "./NotificationBell";
import "./workbench.css";
import { Button } from "../widgets/Button";

export function TitleBarActions({
  rightOpen,
  onToggleRight,
  toggleTitle,
  toggleTestId,
  toggleExtraClass = "",
  runtimeEnabled = true,
  className = "",
}: {
  rightOpen: boolean;
  onToggleRight(): void;
  toggleTitle: string;
  toggleTestId?: string;
  toggleExtraClass?: string;
  runtimeEnabled?: boolean;
  className?: string;
}) {
  return (
    <div className={`titlebar-actions ${className}`}>
      <NotificationBell />
      <ConnectionStatus runtimeEnabled={runtimeEnabled} />
      <CanvasEntry rightOpen={rightOpen} onOpenRight={onToggleRight} />
      <MonitorEntry />
      <Button
        kind="plain"
        type="button"
        className={`titlebar-action ${toggleExtraClass}`}
        title={toggleTitle}
        data-testid={toggleTestId}
        onClick={onToggleRight}
      >
        {rightOpen ? "⇥" : "⇤"}
      </Button>
    </div>
  );
}
