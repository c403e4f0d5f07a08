import { useState } from "react";
import { useCountdown } from "../lib/useCountdown";
import { errorText } from "./login";
import { Button } from "../widgets/Button";

export function VerificationCodeInput({
  label,
  placeholder = "请输入",
  targetValue,
  onTargetChange,
  targetPattern,
  targetError = "输入格式不正确",
  onSendCode,
  codeValue,
  onCodeChange,
  codeType = "phone",
  testId,
}: {
  label: string;
  placeholder?: string;
  targetValue: string;
  onTargetChange: (v: string) => void;
  targetPattern?: RegExp;
  targetError?: string;
  onSendCode: () => Promise<void>;
  codeValue: string;
  onCodeChange: (v: string) => void;
  codeType?: "phone" | "email";
  testId?: string;
}) {
  const [left, setLeft] = useCountdown();
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const send = async () => {
    if (!targetValue.trim()) return setError(`请输入${label.includes("邮箱") ? "邮箱地址" : "手机号"}`);
    if (targetPattern && !targetPattern.test(targetValue.trim())) return setError(targetError);
    setError("");
    setSending(true);
    try {
      await onSendCode();
      setLeft(60);
    } catch (e) {
      setError(errorText(e, "发送失败"));
    } finally {
      setSending(false);
    }
  };
  return (
    <div className="field-group" data-testid={testId}>
      <label className="field-label">{label}</label>
      <input
        className="field"
        placeholder={placeholder}
        value={targetValue}
        onChange={(e) => onTargetChange(e.target.value)}
        maxLength={codeType === "phone" ? 11 : 100}
      />
      <div className="code-row">
        <input
          className="field"
          placeholder="请输入6位验证码"
          value={codeValue}
          inputMode="numeric"
          onChange={(e) => onCodeChange(e.target.value.replace(/\D/g, "").slice(0, 6))}
        />
        <Button
          type="button"
          shape="dialog"
          className="code-send"
          disabled={sending || left > 0}
          onClick={() => void send()}
        >
          {left > 0 ? `${left}s后重发` : "获取验证码"}
        </Button>
      </div>
      <div className="field-note">{codeType === "email" ? 15 : 5}分钟内有效</div>
      {error && <div className="field-error">{error}</div>}
    </div>
  );
}
