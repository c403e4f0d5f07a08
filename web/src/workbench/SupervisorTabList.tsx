import { focusByKey } from "../widgets/focus";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Menu, MenuItem } from "../widgets/Menu";
import {
  activateSupervisorBar,
  botBadgeGlyph,
  clampContextMenuPosition,
  supervisorEmptySlotAriaLabel,
  type RailSlot,
} from "../bots/supervisors";
import { Button } from "../widgets/Button";
import { AvatarImg } from "../widgets/AvatarImg";

interface Props {
  slots: RailSlot[];
  activeIndex: number;
  stageHeight: number;
  onSelect(index: number): void;
  onCreateSupervisor(): void;
  onRenameLabel(tableSlot: number, label: string): Promise<{ ok: boolean }>;
}

const MENU_W = 140;
const MENU_H = 56;

export function SupervisorTabList({
  slots,
  activeIndex,
  stageHeight,
  onSelect,
  onCreateSupervisor,
  onRenameLabel,
}: Props) {
  const tabs = useRef<(HTMLButtonElement | null)[]>([]);
  const [menu, setMenu] = useState<{ index: number; x: number; y: number } | null>(null);
  const [editing, setEditing] = useState<{ index: number; text: string } | null>(null);
  const [shown, setShown] = useState<Record<number, string>>({});

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener("blur", close);
    window.addEventListener("scroll", close, true);
    return () => {
      window.removeEventListener("blur", close);
      window.removeEventListener("scroll", close, true);
    };
  }, [menu]);

  const activate = (i: number) => activateSupervisorBar(slots, i, { onSelect, onCreateSupervisor });
  const openMenu = (i: number, x: number, y: number) => {
    if (slots[i]?.empty) return;
    const p = clampContextMenuPosition(x, y, MENU_W, MENU_H, window.innerWidth, window.innerHeight);
    setMenu({ index: i, ...p });
  };
  // Enter and Space press the tab as a click does.
  const onKey = (i: number, e: KeyboardEvent<HTMLButtonElement>) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      focusByKey(tabs.current[(i + (e.key === "ArrowDown" ? 1 : 4)) % 5]);
    } else if ((e.key === "F10" && e.shiftKey) || e.key === "ContextMenu") {
      e.preventDefault();
      const r = e.currentTarget.getBoundingClientRect();
      openMenu(i, r.left + 8, r.bottom + 4);
    }
  };
  // The typed text shows while the rename is in flight; afterwards the table decides
  // (the new label, or the old one read back after a failure).
  const confirm = async () => {
    if (!editing) return;
    const { index } = editing;
    const slot = slots[index];
    const label = editing.text.trim();
    setEditing(null);
    setShown((s) => ({ ...s, [index]: label }));
    try {
      await onRenameLabel(slot.tableSlot, label);
    } catch {
      /* the table read back shows the old text */
    }
    setShown((s) => {
      const next = { ...s };
      delete next[index];
      return next;
    });
  };

  return (
    <div className="sv-tabs" role="tablist" aria-orientation="vertical">
      {slots.map((s, i) => {
        const active = i === activeIndex;
        const bar = shown[i] ?? s.barText;
        return (
          <div key={i} className="sv-tab-wrap">
            {editing?.index === i ? (
              <div className="sv-tab sv-tab-editing">
                <input
                  autoFocus
                  className="sv-label-input"
                  placeholder="标签（可留空）"
                  aria-label={`修改「${s.label}」的标签`}
                  value={editing.text}
                  onChange={(e) => setEditing({ index: i, text: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") void confirm();
                    if (e.key === "Escape") setEditing(null);
                  }}
                />
                <Button kind="plain" type="button" onClick={() => void confirm()}>
                  确定
                </Button>
                <Button kind="plain" type="button" onClick={() => setEditing(null)}>
                  取消
                </Button>
              </div>
            ) : (
              <Button
                kind="tab"
                ref={(el) => void (tabs.current[i] = el)}
                role="tab"
                tabIndex={active ? 0 : -1}
                aria-selected={active}
                aria-label={s.empty ? supervisorEmptySlotAriaLabel(s.label) : s.label}
                data-testid={`sv-tab-${i}`}
                className={`sv-tab as-box${active ? " active" : ""}${s.empty ? " empty" : ""}`}
                onClick={() => activate(i)}
                onKeyDown={(e) => onKey(i, e)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  openMenu(i, e.clientX, e.clientY);
                }}
              >
                <span className="sv-bar-text">{s.empty ? "＋" : bar || s.label}</span>
                {!s.empty && <span className="sv-badge">{botBadgeGlyph(s.tableSlot === 1 ? "crown" : "shield")}</span>}
              </Button>
            )}
            <div className="sv-panel" style={{ height: active ? stageHeight : 0 }}>
              {active && <Stage slot={s} onCreate={() => activate(i)} />}
            </div>
          </div>
        );
      })}
      {menu && (
        <>
          <div className="sv-menu-backdrop" />
          <Menu
            onClose={() => setMenu(null)}
            className="sv-menu"
            label="标签操作"
            style={{ left: menu.x, top: menu.y }}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                const i = menu.index;
                setMenu(null);
                focusByKey(tabs.current[i]);
              }
            }}
          >
            <MenuItem
              type="button"
              className=""
              autoFocus
              onClick={() => {
                const i = menu.index;
                setMenu(null);
                setEditing({ index: i, text: slots[i].displayLabel });
              }}
            >
              修改标签
            </MenuItem>
          </Menu>
        </>
      )}
    </div>
  );
}

function Stage({ slot, onCreate }: { slot: RailSlot; onCreate(): void }) {
  if (slot.stageKind === "empty") {
    return (
      <Button
        kind="tile"
        type="button"
        className="sv-stage-add"
        aria-label={supervisorEmptySlotAriaLabel(slot.label)}
        onClick={onCreate}
      >
        ＋
      </Button>
    );
  }
  const placeholder = (
    <div className="sv-placeholder" role="img" aria-label={`${slot.label}还没有全身像`}>
      {slot.label.slice(0, 1)}
    </div>
  );
  if (slot.stageKind === "portrait")
    return <AvatarImg className="sv-portrait" src={slot.portraitUrl} alt={slot.label} fallback={placeholder} />;
  if (slot.stageKind === "avatar")
    return <AvatarImg className="sv-avatar" src={slot.avatarUrl} alt={slot.label} fallback={placeholder} />;
  return placeholder;
}
