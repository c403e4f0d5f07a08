// A composed poster's versions: the chosen one's picture, its folder, reworking it, exporting
// it at 1x or 2x, and showing it in the file manager.
import { useState } from "react";
import { WorkActionBar, useActionBarInset } from "../../widgets";
import { posterFolderLine, posterVersionLabel, posterVersionMeta, type PosterVersion } from "./posterRules";
import { Button } from "../../../widgets/Button";
import { Menu, MenuItem } from "../../../widgets/Menu";

export interface DesignPosterResultProps {
  versions: PosterVersion[];
  current: number;
  thumbUrl: string | null;
  thumbLoading: boolean;
  exporting: 1 | 2 | null;
  exportNotice: string;
  exportError: string;
  bgNotice: string;
  onSelect: (version: number) => void;
  onRerender: () => void;
  onExport: (scale: 1 | 2) => void;
  onReveal: () => void;
  onOpenMaterial: (folder: string) => void;
  exportDisabledReason: string | null;
  revealDisabledReason: string | null;
}

export function DesignPosterResult(p: DesignPosterResultProps) {
  const [menu, setMenu] = useState(false);
  const shown = p.versions.find((v) => v.version === p.current) ?? p.versions[p.versions.length - 1];
  const inset = useActionBarInset();
  if (!shown) return null;
  const label = posterVersionLabel(shown.version);
  const folderLine = posterFolderLine(shown.folderRel);
  const footer = p.exportError ? (
    <span className="pz-error" data-testid="poster-export-error">
      {p.exportError}
    </span>
  ) : p.exportNotice ? (
    <span data-testid="poster-export-notice">{p.exportNotice}</span>
  ) : p.bgNotice ? (
    <span>{p.bgNotice}</span>
  ) : null;
  return (
    <>
      <div className="wk-scroll" style={{ paddingBottom: inset.paddingBottom }} data-testid="poster-result">
        <div className="pz-versions">
          <span className="wk-label">版本</span>
          {p.versions.map((v) => (
            <Button
              key={v.version}
              shape="field"
              size="small"
              className={v.version === shown.version ? "pz-on" : undefined}
              aria-pressed={v.version === shown.version}
              onClick={() => p.onSelect(v.version)}
            >
              {posterVersionLabel(v.version)}
            </Button>
          ))}
          <span className="wk-hint" data-testid="poster-version-meta">
            {posterVersionMeta(shown)}
          </span>
        </div>
        <div className="pz-result-pic">
          {p.thumbUrl ? (
            <img src={p.thumbUrl} alt={`海报 ${label}`} />
          ) : (
            <div className="pz-result-placeholder">
              {p.thumbLoading ? "正在读这一版的 PNG…" : "这一版的 PNG 读不出来（文件可能被移动）"}
            </div>
          )}
        </div>
      </div>
      <WorkActionBar
        info={
          <Button
            kind="link"
            className="pz-link"
            title={`${folderLine}（点进素材库）`}
            onClick={() => p.onOpenMaterial(shown.folderRel)}
          >
            {folderLine}
          </Button>
        }
        footer={footer}
        onFooterHeightChange={inset.onFooterHeightChange}
      >
        <Button shape="field" onClick={p.onRerender}>
          改字重出
        </Button>
        <span className="pz-export">
          {/* A press on the toggle is not outside the menu: the toggle's own click closes it. */}
          <Button
            shape="field"
            data-poster-export
            aria-haspopup="menu"
            aria-expanded={menu}
            disabled={p.exporting !== null || Boolean(p.exportDisabledReason)}
            title={p.exportDisabledReason ?? "导出 PNG（1x / 2x）"}
            onClick={() => setMenu((m) => !m)}
          >
            {p.exporting !== null ? (
              <>
                <span className="pz-spin" /> 导出中…
              </>
            ) : (
              "导出 PNG"
            )}
          </Button>
          {menu && (
            <Menu
              className="pz-menu"
              label="导出 PNG"
              keepOpenWithin="[data-poster-export]"
              onClose={() => setMenu(false)}
            >
              {([1, 2] as const).map((scale) => (
                <MenuItem
                  key={scale}
                  className=""
                  onClick={() => {
                    setMenu(false);
                    p.onExport(scale);
                  }}
                >
                  导出 PNG {scale}x
                </MenuItem>
              ))}
            </Menu>
          )}
        </span>
        <Button
          shape="field"
          disabled={Boolean(p.revealDisabledReason)}
          title={p.revealDisabledReason ?? "在文件管理器中显示"}
          onClick={p.onReveal}
        >
          在文件管理器中显示
        </Button>
      </WorkActionBar>
    </>
  );
}
