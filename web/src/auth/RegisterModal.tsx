import { useEffect, useRef, useState } from "react";
import { contract } from "../shell/shell";
import { api } from "../api/client";
import { getMachineHashRaw } from "../device/identity";
import { useStore } from "../store/store";
import { errorText, loadAccountData, PHONE_PATTERN } from "./login";
import { validatePassword } from "./password";
import { VerificationCodeInput } from "./VerificationCodeInput";
import { Button } from "../widgets/Button";

const drag = { [contract.dragRegionAttribute]: "" };
export const INVITE_CHECK_DELAY_MS = 400;

type InviteState = { state: "idle" | "checking" | "valid" | "invalid"; message?: string };

export function RegisterModal({
  isOpen,
  onClose,
  onSwitchToLogin,
}: {
  isOpen: boolean;
  onClose: () => void;
  onSwitchToLogin: () => void;
}) {
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [invite, setInvite] = useState("");
  const [agreed, setAgreed] = useState(true);
  const [inviteState, setInviteState] = useState<InviteState>({ state: "idle" });
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const seq = useRef(0);

  useEffect(() => {
    const normalised = invite.trim().toUpperCase();
    const mine = ++seq.current;
    if (normalised.length !== 6) {
      setInviteState({ state: "idle" });
      return;
    }
    const timer = setTimeout(async () => {
      setInviteState({ state: "checking" });
      try {
        const answer = await api.validateInviteCode(normalised);
        if (mine !== seq.current) return;
        setInviteState(
          answer?.valid
            ? { state: "valid", message: "邀请码有效" }
            : { state: "invalid", message: answer?.message || "邀请码无效或已失效" },
        );
      } catch {
        if (mine !== seq.current) return;
        setInviteState({ state: "invalid", message: "邀请码校验失败，请重试" });
      }
    }, INVITE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [invite]);

  if (!isOpen) return null;

  const submit = async () => {
    if (busy) return;
    const p = phone.trim();
    const inv = invite.trim().toUpperCase();
    const fail = (t: string) => setError(t);
    if (!p) return fail("请输入手机号");
    if (code.trim().length < 4) return fail("请输入完整的验证码");
    const bad = validatePassword(password);
    if (bad) return fail(bad);
    if (password !== confirm) return fail("两次密码不一致");
    if (!inv) return fail("请输入邀请码");
    if (inv.length !== 6) return fail("邀请码格式不正确");
    if (inviteState.state === "invalid") return fail(inviteState.message || "邀请码无效或已失效");
    if (!agreed) return fail("请同意服务条款");
    setError("");
    setBusy(true);
    try {
      const hash = await getMachineHashRaw().catch(() => "");
      const result = await api.register({
        phone: p,
        password,
        code: code.trim(),
        invite_code: inv,
        machine_hash: hash,
      });
      api.setToken(result.token);
      const user = { ...result.user, id: String(result.user?.id) };
      useStore.getState().setServerAuth(result.token, user);
      await loadAccountData(user.id);
      onClose();
    } catch (e) {
      setError(errorText(e, "注册失败"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="auth-overlay" data-testid="register">
      <div className="auth-drag" {...drag} />
      <div className="auth-card">
        <h2 className="auth-title">创建账户</h2>
        <p className="auth-sub">注册后即可使用 OstrelAI</p>
        {error && (
          <div className="auth-error" data-testid="register-error">
            {error}
          </div>
        )}
        <VerificationCodeInput
          label="手机号"
          placeholder="请输入手机号"
          targetValue={phone}
          onTargetChange={setPhone}
          targetPattern={PHONE_PATTERN}
          targetError="请输入正确的手机号"
          onSendCode={async () => {
            try {
              await api.sendVerificationCode(phone.trim(), "phone");
            } catch (e) {
              throw new Error(errorText(e, "发送验证码失败，请检查网络连接"));
            }
          }}
          codeValue={code}
          onCodeChange={setCode}
        />
        <div className="field-group">
          <label className="field-label">设置密码</label>
          <input
            className="field"
            type="password"
            placeholder="至少6位密码"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </div>
        <div className="field-group">
          <label className="field-label">确认密码</label>
          <input
            className="field"
            type="password"
            placeholder="再次输入密码"
            value={confirm}
            onChange={(e) => setConfirm(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && void submit()}
          />
        </div>
        <div className="field-group">
          <label className="field-label">
            邀请码 <span className="field-required">（必填）</span>
          </label>
          <input
            className="field field-upper"
            data-testid="register-invite"
            placeholder="请输入邀请码"
            maxLength={6}
            value={invite}
            onChange={(e) => setInvite(e.target.value)}
          />
          {inviteState.state === "valid" && (
            <div className="field-ok" data-testid="invite-state">
              {inviteState.message}
            </div>
          )}
          {inviteState.state === "invalid" && (
            <div className="field-error" data-testid="invite-state">
              {inviteState.message}
            </div>
          )}
        </div>
        <label className="switch-row">
          <input type="checkbox" checked={agreed} onChange={(e) => setAgreed(e.target.checked)} />
          我已阅读并同意 <span className="link-text">服务条款</span> 和 <span className="link-text">隐私政策</span>
        </label>
        <Button kind="primary" shape="dialog" className="auth-submit" disabled={busy} onClick={() => void submit()}>
          {busy ? "注册中..." : "注册"}
        </Button>
        <div className="auth-row auth-row-center">
          已有账户？
          <Button kind="link" onClick={onSwitchToLogin}>
            立即登录
          </Button>
        </div>
      </div>
    </div>
  );
}
