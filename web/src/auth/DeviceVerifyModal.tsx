import { useEffect, useRef, useState, useEffectEvent } from "react";
import { api } from "../api/client";
import type { DeviceChallenge, SignedIn } from "../api/records";
import { errorText } from "./login";
import { useCountdown } from "../lib/useCountdown";
import { Button } from "../widgets/Button";

export type Challenge = DeviceChallenge;

// The cancel delay after a verification that can no longer succeed.
export const GIVE_UP_MS = 2000;

export function verifyFailure(message: string, attempts: number): { text: string; giveUp: boolean; attempts: number } {
  if (message.includes("超时") || message.includes("过期"))
    return { text: "验证超时，请重新登录", giveUp: true, attempts };
  if (message.includes("作废") || message.includes("次数过多"))
    return { text: "验证尝试次数过多，请重新登录", giveUp: true, attempts };
  const m = message.match(/剩余\D*?(-?\d+)\s*次/);
  if (m) {
    const left = Number(m[1]);
    if (left <= 0) return { text: "验证尝试次数过多，请重新登录", giveUp: true, attempts: left };
    return { text: message, giveUp: false, attempts: left };
  }
  return { text: message, giveUp: false, attempts };
}

export function DeviceVerifyModal({
  challenge,
  onSuccess,
  onCancel,
}: {
  challenge: Challenge;
  onSuccess: (r: SignedIn) => void;
  onCancel: () => void;
}) {
  const methods = challenge.available_methods ?? [];
  const [method, setMethod] = useState(challenge.default_method || "phone");
  const [cells, setCells] = useState(["", "", "", "", "", ""]);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [attempts, setAttempts] = useState(3);
  const [left, setLeft] = useCountdown();
  const refs = useRef<(HTMLInputElement | null)[]>([]);
  const current = methods.find((m) => m.type === method);

  const send = async (type: string) => {
    setLeft(60);
    const target = methods.find((m) => m.type === type)?.target;
    if (!target) return;
    try {
      await api.sendVerificationCode(target, type === "email" ? "email" : "phone");
    } catch (e) {
      setError(errorText(e, "发送验证码失败，请检查网络"));
    }
  };
  // The first code goes out once, by the method the challenge starts with.
  const sendFirst = useEffectEvent(() => void send(method));
  useEffect(() => sendFirst(), []);

  const submit = async (code: string) => {
    if (busy || done) return;
    if (code.length < 6) return setError("请输入 6 位验证码");
    setBusy(true);
    setError("");
    try {
      const result = await api.verifyDevice({ challenge_token: challenge.challenge_token, code, method });
      setDone(true);
      setError("");
      setTimeout(() => onSuccess(result), 800);
    } catch (e) {
      setCells(["", "", "", "", "", ""]);
      refs.current[0]?.focus();
      const f = verifyFailure(errorText(e, "验证失败"), attempts);
      setAttempts(f.attempts);
      setError(f.text);
      if (f.giveUp) setTimeout(onCancel, GIVE_UP_MS);
    } finally {
      setBusy(false);
    }
  };

  const fill = (next: string[]) => {
    setCells(next);
    if (next.every((c) => c !== "")) setTimeout(() => void submit(next.join("")), 150);
  };

  return (
    <div className="auth-overlay auth-overlay-top" data-testid="device-verify">
      <div className="auth-card">
        <h2 className="auth-title">新设备登录验证</h2>
        <p className="auth-sub">检测到您在新设备上登录，为保障账户安全，请验证身份</p>
        {methods.length > 1 && (
          <div className="field-group">
            <label className="field-label">验证方式</label>
            <div className="tabs">
              {methods.map((m) => (
                <Button
                  kind="tab"
                  key={m.type}
                  className={`tab${m.type === method ? " tab-active" : ""}`}
                  onClick={() => {
                    if (m.type === method) return;
                    setMethod(m.type);
                    setCells(["", "", "", "", "", ""]);
                    setError("");
                    setTimeout(() => refs.current[0]?.focus(), 100);
                    void send(m.type);
                  }}
                >
                  {m.type === "email" ? "邮箱" : "短信"}
                </Button>
              ))}
            </div>
          </div>
        )}
        <p className="auth-note">验证码已发送至 {current?.masked_target ?? current?.target ?? ""}</p>
        <div className="code-cells">
          {cells.map((c, i) => (
            <input
              key={i}
              ref={(el) => {
                refs.current[i] = el;
              }}
              className="code-cell"
              data-testid={`code-cell-${i}`}
              value={c}
              inputMode="numeric"
              maxLength={1}
              autoFocus={i === 0}
              onChange={(e) => {
                const d = e.target.value.replace(/\D/g, "").slice(-1);
                const next = [...cells];
                next[i] = d;
                if (d && i < 5) refs.current[i + 1]?.focus();
                if (d && i === 5) fill(next);
                else setCells(next);
              }}
              onKeyDown={(e) => {
                if (e.key === "Backspace" && !cells[i] && i > 0) refs.current[i - 1]?.focus();
              }}
              onPaste={(e) => {
                e.preventDefault();
                const digits = e.clipboardData.getData("text").replace(/\D/g, "").slice(0, 6);
                if (!digits) return;
                const next = ["", "", "", "", "", ""].map((_, k) => digits[k] ?? "");
                setCells(next);
                if (digits.length === 6) setTimeout(() => void submit(digits), 150);
              }}
            />
          ))}
        </div>
        <p className="auth-note">3 分钟内有效 · 剩余 {attempts} 次机会</p>
        {done && <div className="auth-ok">验证成功，正在登录...</div>}
        {error && (
          <div className="auth-error" data-testid="verify-error">
            {error}
          </div>
        )}
        <Button
          kind="primary"
          shape="dialog"
          className="auth-submit"
          disabled={busy || done}
          onClick={() => void submit(cells.join(""))}
        >
          验证并登录
        </Button>
        <div className="auth-row">
          <Button kind="link" disabled={left > 0} onClick={() => void send(method)}>
            {left > 0 ? `${left}s 后重新发送` : "重新发送验证码"}
          </Button>
          <Button kind="link" disabled={busy} onClick={onCancel}>
            返回登录
          </Button>
        </div>
      </div>
    </div>
  );
}
