// Pieces the chat's context menus share: the header naming what was clicked, copying its id,
// and a danger item that closes the menu and asks before it acts.
import type { ReactNode } from "react";
import { showConfirm, type ConfirmRequest } from "../widgets/confirm";
import { MenuItem } from "../widgets/Menu";

export const copyText = (text: string) => void navigator.clipboard?.writeText(text).catch(() => undefined);

export function MenuIdHeader({ name, id }: { name: string; id: string }) {
  return (
    <div className="menu-header">
      <div className="menu-header-name">{name}</div>
      <div className="menu-header-id">{id}</div>
    </div>
  );
}

export function CopyIdItem({ id, hide, children }: { id: string; hide(): void; children: ReactNode }) {
  return <MenuItem onClick={() => (copyText(id), hide())}>{children}</MenuItem>;
}

// Asks `ask` (always as a danger) once the menu is closed, and runs `act` on a yes.
export function ConfirmItem({
  hide,
  ask,
  act,
  disabled,
  children,
}: {
  hide(): void;
  ask: () => Omit<ConfirmRequest, "danger">;
  act: () => Promise<unknown>;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <MenuItem
      danger
      disabled={disabled}
      onClick={async () => {
        hide();
        if (!(await showConfirm({ ...ask(), danger: true }))) return;
        await act();
      }}
    >
      {children}
    </MenuItem>
  );
}
