// One output's menu, at the pointer or the row: stepped with the arrow keys, run with
// Enter or Space; a disabled item says why instead.
import { Menu, MenuItem } from "../../widgets/Menu";
import { nextEnabledIndex, type MenuItem as OutputItem } from "./rules";

export interface OutputMenuState {
  id: string;
  x: number;
  y: number;
  focus: number;
}

export function OutputMenu({
  menu,
  items,
  onMenu,
  onClose,
  onRun,
  onDisabled,
}: {
  menu: OutputMenuState;
  items: OutputItem[];
  onMenu: (m: OutputMenuState) => void;
  onClose: () => void;
  onRun: (key: string) => void;
  onDisabled: (hint: string) => void;
}) {
  return (
    <Menu
      onClose={onClose}
      className="wk-menu"
      style={{ width: 196, left: menu.x, top: menu.y }}
      onKeyDown={(e) => {
        if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          onMenu({ ...menu, focus: nextEnabledIndex(items, menu.focus, e.key === "ArrowDown" ? 1 : -1) });
        } else if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          const it = items[menu.focus];
          if (it && !it.disabled) onRun(it.key);
        }
      }}
    >
      {items.map((it, i) => (
        <MenuItem
          key={it.key}
          className={`wk-menu-item${it.disabled ? " disabled" : ""}${menu.focus === i ? " focused" : ""}`}
          style={{ minHeight: 30 }}
          title={it.hint}
          onMouseEnter={() => !it.disabled && onMenu({ ...menu, focus: i })}
          onClick={() => (it.disabled ? onDisabled(it.hint || "这一项现在不能用") : onRun(it.key))}
        >
          <span className="wk-grow">{it.label}</span>
        </MenuItem>
      ))}
    </Menu>
  );
}
