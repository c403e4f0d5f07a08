// The dialog that binds a phone number or an e-mail address with a code sent to it.
import type { ReactNode } from "react";
import { Button } from "../../widgets/Button";
import { Modal } from "../../widgets/Modal";
import { canSubmitBind, codeDigits } from "./accountRules";

export function BindModal(p: {
  title: string;
  icon?: ReactNode;
  value: string;
  code: string;
  countdown: number;
  onValueChange: (v: string) => void;
  onCodeChange: (v: string) => void;
  onSendCode: () => void;
  canSend: boolean;
  inputType: string;
  inputPlaceholder: string;
  inputMaxLength?: number;
  onSubmit: () => void;
  onClose: () => void;
  error: string;
  submitting: boolean;
  fieldLabel: string;
  minutes: number;
}) {
  return (
    <Modal isOpen onClose={p.onClose} title={p.title} size="sm">
      <label className="field-group">
        <span className="field-label">{p.fieldLabel}</span>
        <input
          className="field"
          type={p.inputType}
          placeholder={p.inputPlaceholder}
          maxLength={p.inputMaxLength}
          value={p.value}
          onChange={(e) => p.onValueChange(e.target.value)}
        />
      </label>
      <label className="field-group">
        <span className="field-label">
          验证码 <span className="field-note">{p.minutes}分钟内有效</span>
        </span>
        <div style={{ display: "flex", gap: 8 }}>
          <input
            className="field"
            placeholder="6位验证码"
            value={p.code}
            onChange={(e) => p.onCodeChange(codeDigits(e.target.value))}
          />
          <Button disabled={!p.canSend} onClick={p.onSendCode}>
            {p.countdown > 0 ? `${p.countdown}s` : "获取验证码"}
          </Button>
        </div>
      </label>
      {p.error && <div className="msg-err">{p.error}</div>}
      <div className="modal-actions">
        <Button kind="ghost" onClick={p.onClose}>
          取消
        </Button>
        <Button kind="primary" disabled={!canSubmitBind(p.value, p.code) || p.submitting} onClick={p.onSubmit}>
          绑定
        </Button>
      </div>
    </Modal>
  );
}
