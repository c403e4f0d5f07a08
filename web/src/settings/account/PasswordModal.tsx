// The dialog that changes the password, by a code or with the old password.
import { Button } from "../../widgets/Button";
import { Modal } from "../../widgets/Modal";
import { canChangePassword, codeDigits } from "./accountRules";
import type { PasswordChange } from "./usePasswordChange";

export function PasswordModal({ pw }: { pw: PasswordChange }) {
  const { mode, target } = pw;
  return (
    <Modal isOpen onClose={pw.close} title="修改密码" size="sm">
      <div className="tabs">
        {(["code", "old_password"] as const).map((m) => (
          <Button kind="tab" key={m} className={`tab${mode === m ? " on" : ""}`} onClick={() => pw.setMode(m)}>
            {m === "code" ? "验证码修改" : "原密码修改"}
          </Button>
        ))}
      </div>
      {mode === "code" &&
        (target ? (
          <>
            <div className="sec-row-desc" style={{ marginBottom: 8 }}>
              验证码将发送至<span className="chip">{target.label}</span>
            </div>
            <div className="field-group" style={{ flexDirection: "row" }}>
              <input
                className="field"
                placeholder="6位验证码"
                value={pw.code}
                onChange={(e) => pw.setCode(codeDigits(e.target.value))}
              />
              <Button disabled={pw.sending || pw.countdown > 0} onClick={() => void pw.sendCode()}>
                {pw.sending ? "发送中..." : pw.countdown > 0 ? `${pw.countdown}s` : "发送验证码"}
              </Button>
            </div>
          </>
        ) : (
          <div className="msg-err" style={{ marginBottom: 8 }}>
            未绑定手机或邮箱，请先绑定联系方式
          </div>
        ))}
      {mode === "old_password" && (
        <label className="field-group">
          <span className="field-label">当前密码</span>
          <input className="field" type="password" value={pw.oldPw} onChange={(e) => pw.setOldPw(e.target.value)} />
        </label>
      )}
      <label className="field-group">
        <span className="field-label">新密码</span>
        <input className="field" type="password" value={pw.newPw} onChange={(e) => pw.setNewPw(e.target.value)} />
      </label>
      <label className="field-group">
        <span className="field-label">确认新密码</span>
        <input
          className="field"
          type="password"
          value={pw.confirmPw}
          onChange={(e) => pw.setConfirmPw(e.target.value)}
        />
      </label>
      {pw.confirmPw && pw.confirmPw !== pw.newPw && <div className="msg-err">两次输入的密码不一致</div>}
      {pw.error && <div className="msg-err">{pw.error}</div>}
      <div className="modal-actions">
        <Button kind="ghost" onClick={pw.close}>
          取消
        </Button>
        <Button
          kind="primary"
          disabled={!canChangePassword(mode, mode === "code" ? pw.code : pw.oldPw, pw.newPw, pw.confirmPw)}
          onClick={() => void pw.submit()}
        >
          确认修改
        </Button>
      </div>
    </Modal>
  );
}
