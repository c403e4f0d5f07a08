// The two ways of deleting a bot: the service bot alone, or with its local agent.
import { useState } from "react";
import type { Bot } from "./botRules";
import { Button } from "../../widgets/Button";

export function DeleteBotPanel({
  bot,
  alias,
  reason,
  allowMode1 = true,
  onCancel,
  onConfirm,
  style,
}: {
  bot: Bot;
  alias: string | null;
  reason?: string;
  allowMode1?: boolean;
  onCancel: () => void;
  onConfirm: (mode: 0 | 1) => Promise<void>;
  style?: React.CSSProperties;
}) {
  const [mode, setMode] = useState<0 | 1>(0);
  const [busy, setBusy] = useState(false);
  const mode1 = allowMode1 && Boolean(alias);
  return (
    <div
      className="modal"
      style={{ width: 340, boxSizing: "border-box", ...style }}
      data-testid="delete-bot"
      onMouseDown={(e) => e.stopPropagation()}
    >
      <div className="modal-head">
        <span className="modal-title">删除机器人</span>
      </div>
      <div className="sec-row-desc" style={{ marginBottom: 10 }}>
        此操作不可恢复，请选择删除方式：{bot.name ? `「${bot.name}」` : ""}
      </div>
      <label className={`radio-card${mode === 0 ? " on" : ""}`}>
        <input type="radio" checked={mode === 0} onChange={() => setMode(0)} />
        <div>
          <div className="sec-row-label">仅删除Ostrel机器人</div>
          <div className="sec-row-desc">保留绑定的 Harrowen Agent</div>
        </div>
      </label>
      <label
        className={`radio-card${mode === 1 ? " on" : ""}`}
        style={mode1 ? undefined : { opacity: 0.5, cursor: "not-allowed" }}
      >
        <input type="radio" checked={mode === 1} disabled={!mode1} onChange={() => setMode(1)} />
        <div>
          <div className="sec-row-label">删除Ostrel机器人及绑定的 Agent</div>
          <div className="sec-row-desc">
            {reason ? reason : alias ? `同时删除 Harrowen Agent: ${alias}` : "未绑定 Agent"}
          </div>
        </div>
      </label>
      <div className="modal-actions">
        <Button kind="ghost" disabled={busy} onClick={onCancel}>
          取消
        </Button>
        <Button
          kind="danger"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            try {
              await onConfirm(mode1 ? mode : 0);
            } finally {
              setBusy(false);
            }
          }}
        >
          {busy ? "删除中..." : "确定删除"}
        </Button>
      </div>
    </div>
  );
}
