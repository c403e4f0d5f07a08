// A card's context menu: rename, move, show in the file manager, copy the path, delete.
import { toast } from "../../widgets/toast";
import { Menu, MenuItem, MenuSeparator } from "../../widgets/Menu";
import { copyText, defaultReveal, errorText, type Asset } from "../client";
import { clampMenu } from "./rules";

export function AssetMenu({
  at,
  onClose,
  onRename,
  onMove,
  onDelete,
}: {
  at: { x: number; y: number; asset: Asset };
  onClose: () => void;
  onRename: (a: Asset) => void;
  onMove: (a: Asset) => void;
  onDelete: (a: Asset) => void;
}) {
  const pos = clampMenu(at.x, at.y, window.innerWidth, window.innerHeight);
  const reveal = async (a: Asset) => {
    try {
      await defaultReveal(a.absPath);
    } catch (e) {
      toast(`无法在文件管理器中显示：${errorText(e)}`, "error");
    }
  };
  const copy = async (a: Asset) =>
    (await copyText(a.absPath)) ? toast("路径已复制", "success") : toast("复制失败", "error");
  return (
    <Menu onClose={onClose} closeOnScroll className="wk-menu" style={{ width: 208, ...pos }} data-testid="asset-menu">
      {(
        [
          ["重命名", () => onRename(at.asset)],
          ["移动到…", () => onMove(at.asset)],
          ["在文件管理器中显示", () => void reveal(at.asset)],
          ["复制路径", () => void copy(at.asset)],
        ] as [string, () => void][]
      ).map(([label, run]) => (
        <MenuItem
          key={label}
          className="wk-menu-item"
          onClick={() => {
            onClose();
            run();
          }}
        >
          {label}
        </MenuItem>
      ))}
      <MenuSeparator className="wk-menu-sep" />
      <MenuItem
        className="wk-menu-item danger"
        onClick={() => {
          onClose();
          onDelete(at.asset);
        }}
      >
        删除
      </MenuItem>
    </Menu>
  );
}
