// Changing the password, by a code sent to a bound contact or with the old password; a
// new password also replaces the remembered sign-in's.
import { useState } from "react";
import { api } from "../../api/client";
import type { UserContact } from "../../api/records";
import { useBriefFlag } from "../../lib/useBriefFlag";
import { validatePassword } from "../../auth/password";
import { msg, useResendCountdown } from "./accountParts";
import { isFullCode, passwordCodeTarget } from "./accountRules";
import { rememberNewPassword } from "./rememberedSignIn";

export type PasswordMode = "code" | "old_password";

export function usePasswordChange(id: string) {
  const [open, setOpen] = useState(false);
  const [mode, setModeState] = useState<PasswordMode>("code");
  const [code, setCode] = useState("");
  const [oldPw, setOldPw] = useState("");
  const [newPw, setNewPw] = useState("");
  const [confirmPw, setConfirmPw] = useState("");
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const [contact, setContact] = useState<UserContact | null>(null);
  const [countdown, startCountdown, stopCountdown] = useResendCountdown();
  const [done, setDone] = useBriefFlag(2000);

  const show = async () => {
    setOpen(true);
    try {
      const c = await api.getUserContact(id);
      setContact(c?.data ?? c);
    } catch {
      setContact({ has_phone: false, has_email: false });
    }
  };
  const close = () => {
    setOpen(false);
    setModeState("code");
    setCode("");
    setOldPw("");
    setNewPw("");
    setConfirmPw("");
    setError("");
    stopCountdown();
  };
  const setMode = (m: PasswordMode) => {
    setModeState(m);
    setError("");
  };
  const target = passwordCodeTarget(contact);
  const sendCode = async () => {
    if (!target) return;
    setSending(true);
    setError("");
    try {
      await api.sendPasswordResetCode(id, target.method);
      startCountdown();
    } catch (e) {
      setError(msg(e, "发送验证码失败"));
    } finally {
      setSending(false);
    }
  };
  const submit = async () => {
    const rule = validatePassword(newPw);
    if (rule) return setError(rule);
    if (mode === "code" && !isFullCode(code)) return setError("请输入6位验证码");
    try {
      const body = mode === "code" ? { code, new_password: newPw } : { old_password: oldPw, new_password: newPw };
      await api.changePassword(id, body);
      await rememberNewPassword(newPw);
      close();
      setDone(true);
    } catch (e) {
      setError(msg(e, "修改密码失败"));
    }
  };

  return {
    open,
    done,
    show,
    close,
    mode,
    setMode,
    target,
    code,
    setCode,
    oldPw,
    setOldPw,
    newPw,
    setNewPw,
    confirmPw,
    setConfirmPw,
    error,
    sending,
    countdown,
    sendCode,
    submit,
  };
}

export type PasswordChange = ReturnType<typeof usePasswordChange>;
