// The two ways of deleting a bot: the service bot alone, or with its local agent. A dialog in
// the middle of the window, or, with `at`, beside the bot's menu (a click outside cancels).
import { useId, useState } from "react";
import type { Bot } from "./botRules";
import { Button } from "../../widgets/Button";
import { Dialog } from "../../widgets/Dialog";
import { useOpeningFocus } from "../../widgets/layers";

export function DeleteBotPanel({
  bot,
  alias,
  reason,
  allowMode1 = true,
  onCancel,
  onConfirm,
  at,
}: {
  bot: Bot;
  alias: string | null;
  reason?: string;
  allowMode1?: boolean;
  onCancel: () => void;
  onConfirm: (mode: 0 | 1) => Promise<void>;
  at?: { left: number; top: number };
}) {
  const [mode, setMode] = useState<0 | 1>(0);
  const [busy, setBusy] = useState(false);
  const titleId = useId();
  const cancel = useOpeningFocus<HTMLButtonElement>();
  const mode1 = allowMode1 && Boolean(alias);
  return (
    <Dialog
      onClose={onCancel}
      busy={busy}
      labelledBy={titleId}
      closeOnOutside={at !== undefined}
      beside={at !== undefined}
      backdropClassName={at ? "" : "modal-backdrop"}
      backdropStyle={at ? { position: "fixed", inset: 0, zIndex: 94 } : { zIndex: 95 }}
      className="modal"
      style={{
        width: 340,
        boxSizing: "border-box",
        ...(at && { position: "fixed", left: at.left, top: at.top, zIndex: 95 }),
      }}
      data-testid="delete-bot"
      onMouseDown={(e) => e.stopPropagation()}
    >
      <div className="modal-head">
        <span className="modal-title" id={titleId}>
          删除机器人
        </span>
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
      <label className={`radio-card${mode === 1 ? " on" : ""}`} aria-disabled={!mode1 || undefined}>
        <input type="radio" checked={mode === 1} disabled={!mode1} onChange={() => setMode(1)} />
        <div>
          <div className="sec-row-label">删除Ostrel机器人及绑定的 Agent</div>
          <div className="sec-row-desc">
            {reason ? reason : alias ? `同时删除 Harrowen Agent: ${alias}` : "未绑定 Agent"}
          </div>
        </div>
      </label>
      <div className="modal-actions">
        <Button ref={cancel} kind="ghost" disabled={busy} onClick={onCancel}>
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
    </Dialog>
  );
}
