// The card menu of a recent batch: remake it, open it in the library, show it in the file manager.
import { errorText } from "../client";
import { Menu, MenuItem } from "../../widgets/Menu";
import { remakeRowHint, type MenuState } from "./recentController";
import type { Prefill } from "./remake";

export function MenuRow({
  testId,
  icon,
  label,
  disabled,
  hint,
  onRun,
  loading,
}: {
  testId: string;
  icon: string;
  label: string;
  disabled?: boolean;
  hint?: string;
  onRun: () => void;
  loading?: boolean;
}) {
  return (
    <MenuItem
      type="button"
      className="ds-menu-row"
      data-testid={testId}
      disabled={disabled}
      title={hint || undefined}
      onClick={onRun}
    >
      <span className="ds-menu-icon" aria-hidden>
        {loading ? "…" : icon}
      </span>
      <span>{label}</span>
    </MenuItem>
  );
}

export function RecentMenu({
  menu,
  onClose,
  onRemake,
  onOpenMaterial,
  reveal,
}: {
  menu: MenuState;
  onClose: () => void;
  onRemake: (prefill: Prefill, productMissing: boolean) => void;
  onOpenMaterial?: (category: string, folder: string) => void;
  reveal: (path: string) => Promise<unknown>;
}) {
  const detail = menu.detail;
  const revealPath = (detail?.items?.[0]?.absPath as string | undefined) || detail?.folderAbs || "";
  const canOpenLibrary = Boolean(detail?.category && detail?.folderRel);
  return (
    <Menu
      portal
      onClose={() => onClose()}
      className="ds-menu"
      style={{ left: menu.x, top: menu.y }}
      data-testid="recent-menu"
    >
      <MenuRow
        testId="menu-remake"
        icon="↺"
        label="重新制作"
        loading={menu.reading}
        disabled={menu.reading || !menu.analysis?.prefill}
        hint={remakeRowHint(menu)}
        onRun={() => {
          const a = menu.analysis;
          onClose();
          if (a?.prefill) onRemake(a.prefill, a.productMissing);
        }}
      />
      <MenuRow
        testId="menu-library"
        icon="▤"
        label="在素材库中打开"
        disabled={!canOpenLibrary || !onOpenMaterial}
        hint={
          canOpenLibrary
            ? onOpenMaterial
              ? "在素材库里打开这套成品"
              : "这个环境没有接上素材库"
            : "还没有保留进素材库（在结果页勾选后点「保留」才落盘）"
        }
        onRun={() => {
          onClose();
          onOpenMaterial?.(String(detail!.category), String(detail!.folderRel));
        }}
      />
      <MenuRow
        testId="menu-reveal"
        icon="⌕"
        label="在文件管理器中显示"
        disabled={!revealPath}
        hint={revealPath ? "在文件管理器中显示" : "这批判还没有落到磁盘上的文件"}
        onRun={() => {
          onClose();
          reveal(revealPath).catch((e) => console.warn("reveal failed", errorText(e)));
        }}
      />
    </Menu>
  );
}
