// Binding a phone number or an e-mail address: the value, the code, its countdown and the
// failure shown in the dialog.
import { useState } from "react";
import { api } from "../../api/client";
import { msg, useResendCountdown } from "./accountParts";

export type BindKind = "phone" | "email";

export function useBindFlow(id: string, afterBind: () => Promise<void>) {
  const [kind, setKind] = useState<BindKind | null>(null);
  const [value, setValue] = useState("");
  const [code, setCode] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [countdown, startCountdown, stopCountdown] = useResendCountdown();

  const close = () => {
    setKind(null);
    setValue("");
    setCode("");
    setError("");
    stopCountdown();
  };
  const sendCode = async () => {
    if (!kind) return;
    setError("");
    try {
      await api.sendVerificationCode(value, kind);
      startCountdown();
    } catch (e) {
      setError(msg(e, "发送验证码失败"));
    }
  };
  const submit = async () => {
    if (!kind) return;
    setBusy(true);
    try {
      if (kind === "phone") await api.bindPhone(id, value, code);
      else await api.bindEmail(id, value, code);
      await afterBind();
      close();
    } catch (e) {
      setError(msg(e, kind === "phone" ? "绑定手机失败" : "绑定邮箱失败"));
    } finally {
      setBusy(false);
    }
  };

  return { kind, open: setKind, value, setValue, code, setCode, error, busy, countdown, close, sendCode, submit };
}
