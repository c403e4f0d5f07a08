// Which image model generates: read from the settings, the only one named, or a menu with
// automatic choice by priority first.
import { useState } from "react";
import { Button } from "../../widgets/Button";
import { Menu, MenuItem } from "../../widgets/Menu";
import type { GenerateController, GenState } from "./controller";
import { imageModelHint, imageModelLabel, NO_MODEL_TEXT } from "./rules";

export function ModelChoice({ ctl, s }: { ctl: GenerateController; s: GenState }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const opts = s.options;
  if (opts === null) return <div className="wk-hint">正在读取可用图片模型…</div>;
  if (opts.length === 0) return <div className="wk-error-text">{NO_MODEL_TEXT}</div>;
  if (opts.length === 1)
    return (
      <div className="wk-hint">
        图片模型：{opts[0].label ?? opts[0].model} {opts[0].hint}
      </div>
    );
  return (
    <div style={{ position: "relative" }}>
      {/* A press on the toggle is not outside the menu: the toggle's own click closes it. */}
      <Button
        shape="field"
        size="small"
        data-model-choice
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={() => setMenuOpen((v) => !v)}
      >
        {imageModelLabel(opts, s.choice)} ▾
      </Button>
      {menuOpen && (
        <Menu
          onClose={() => setMenuOpen(false)}
          keepOpenWithin="[data-model-choice]"
          label="图片模型"
          className="wk-menu"
          style={{ position: "absolute", top: 32, left: 0, width: 300 }}
        >
          <MenuItem className="wk-menu-item" onClick={() => (ctl.choose("auto"), setMenuOpen(false))}>
            <span className="wk-grow">自动（按优先级）</span>
            <span className="wk-menu-hint">当前：{opts[0].label ?? opts[0].model}</span>
          </MenuItem>
          {opts.map((o) => (
            <MenuItem key={o.model} className="wk-menu-item" onClick={() => (ctl.choose(o.model), setMenuOpen(false))}>
              <span className="wk-grow">{o.label ?? o.model}</span>
              <span className="wk-menu-hint">{o.hint}</span>
            </MenuItem>
          ))}
        </Menu>
      )}
      <div className="wk-hint">{imageModelHint(opts, s.choice)}</div>
    </div>
  );
}
