// New and remove project dialogs, and the agent and route menus of the project pane.
import { useState } from "react";
import { useSelectedOnShow, WorkDialog } from "../widgets";
import { Menu, MenuItem, MenuSeparator } from "../../widgets/Menu";
import { NO_VIDEO_MODEL_TEXT, type MenuGroup } from "../rules/video";
import { Button } from "../../widgets/Button";
import type { WorkProject } from "../client";

export function NewProjectDialog({
  initialName,
  busy,
  error,
  onCancel,
  onCreate,
}: {
  initialName: string;
  busy: boolean;
  error: string;
  onCancel: () => void;
  onCreate: (name: string, format: string) => void;
}) {
  const [name, setName] = useState(initialName);
  const [format, setFormat] = useState("landscape");
  const ref = useSelectedOnShow();
  const submit = () => !busy && name.trim() && onCreate(name.trim(), format);
  return (
    <WorkDialog
      onClose={onCancel}
      className="wk-dialog"
      style={{ width: 460 }}
      label="新建项目"
      data-testid="new-project-dialog"
    >
      <div className="wk-dialog-head">新建项目</div>
      <div className="wk-dialog-body">
        <label className="wk-field">
          <span className="wk-label">项目名字</span>
          <input
            ref={ref}
            className="wk-input"
            maxLength={60}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && submit()}
          />
          <span className="wk-hint">
            磁盘目录名会按同一套规则清洗（<span className="wk-code">/ \ : * ? " &lt; &gt; |</span> 去掉）；重名自动加
            -2/-3，不会覆盖
          </span>
        </label>
        <div className="wk-field">
          <span className="wk-label">格式</span>
          <div className="wk-choices">
            <Button
              kind="tab"
              className={`wk-choice${format === "landscape" ? " on" : ""}`}
              onClick={() => setFormat("landscape")}
            >
              横版 16:9
            </Button>
            <Button
              kind="tab"
              className={`wk-choice${format === "portrait" ? " on" : ""}`}
              onClick={() => setFormat("portrait")}
            >
              竖版 9:16
            </Button>
          </div>
        </div>
        {error && <div className="wk-error-text">{error}</div>}
      </div>
      <div className="wk-dialog-foot">
        <span className="wk-grow" />
        <Button shape="field" onClick={onCancel}>
          取消
        </Button>
        <Button kind="primary" shape="field" disabled={busy || !name.trim()} onClick={submit}>
          {busy ? "正在创建…" : "创建"}
        </Button>
      </div>
    </WorkDialog>
  );
}

export function RemoveProjectDialog({
  project,
  busy,
  error,
  onCancel,
  onConfirm,
}: {
  project: WorkProject;
  busy: boolean;
  error: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <WorkDialog onClose={onCancel} className="wk-dialog" style={{ width: 440 }} label="从列表移除项目">
      <div className="wk-dialog-head">从列表移除「{project.name}」？</div>
      <div className="wk-dialog-body">
        <div>只从列表移除。文件仍在 {project.absPath}，不会删除。</div>
        {error && <div className="wk-error-text">{error}</div>}
      </div>
      <div className="wk-dialog-foot">
        <span className="wk-grow" />
        <Button shape="field" onClick={onCancel}>
          取消
        </Button>
        <Button kind="danger" shape="field" disabled={busy} onClick={onConfirm}>
          {busy ? "正在移除…" : "移除"}
        </Button>
      </div>
    </WorkDialog>
  );
}

function placeBelowOrAbove(anchor: DOMRect, height: number) {
  return anchor.bottom + height <= window.innerHeight - 8 ? anchor.bottom + 4 : Math.max(8, anchor.top - height - 4);
}

export function AssigneeMenu({
  anchor,
  options,
  value,
  onPick,
  onClose,
}: {
  anchor: DOMRect;
  options: { alias: string; name: string }[];
  value: string | null;
  onPick: (alias: string) => void;
  onClose: () => void;
}) {
  const height = Math.min(320, options.length * 44 + 8);
  return (
    <Menu
      onClose={onClose}
      className="wk-menu"
      label="选择要派单的机器人"
      style={{
        left: anchor.left,
        top: placeBelowOrAbove(anchor, height),
        width: Math.max(220, anchor.width),
        maxHeight: 320,
        overflowY: "auto",
      }}
    >
      {options.map((o) => (
        <MenuItem key={o.alias} className="wk-menu-item" style={{ minHeight: 40 }} onClick={() => onPick(o.alias)}>
          <span className="wk-grow">
            {o.name}
            <div className="wk-menu-hint">{o.alias}</div>
          </span>
          {o.alias === value && "✓"}
        </MenuItem>
      ))}
    </Menu>
  );
}

export function RouteMenu({
  anchor,
  groups,
  value,
  autoHint,
  onPick,
  onClose,
}: {
  anchor: DOMRect;
  groups: MenuGroup[];
  value: string;
  autoHint?: string;
  onPick: (v: string) => void;
  onClose: () => void;
}) {
  const rows = groups.reduce((n, g) => n + g.items.length + (g.title ? 1 : 0), 0);
  const height = Math.min(360, rows * 36 + 12);
  const hasVideo = groups.some((g) => g.kind === "video");
  return (
    <Menu
      onClose={onClose}
      className="wk-menu"
      label="制作与模型"
      style={{
        left: anchor.left,
        top: placeBelowOrAbove(anchor, height),
        width: Math.max(260, anchor.width),
        maxHeight: 360,
        overflowY: "auto",
      }}
    >
      {groups.map((g, i) => (
        <div key={g.kind}>
          {i > 0 && <MenuSeparator className="wk-menu-sep" />}
          {g.title && <div className="wk-menu-title">{g.title}</div>}
          {g.items.map((it) => (
            <MenuItem
              key={it.value || "auto"}
              className="wk-menu-item"
              style={{ minHeight: 36 }}
              onClick={() => onPick(it.value)}
            >
              <span className="wk-grow">
                {it.label}
                {(g.kind === "auto" ? autoHint : it.hint) && (
                  <div className="wk-menu-hint">{g.kind === "auto" ? autoHint : it.hint}</div>
                )}
              </span>
              {it.value === value && "✓"}
            </MenuItem>
          ))}
          {g.kind === "auto" && !hasVideo && (
            <div className="wk-menu-hint" style={{ padding: "4px 10px" }}>
              {NO_VIDEO_MODEL_TEXT}
            </div>
          )}
        </div>
      ))}
    </Menu>
  );
}
