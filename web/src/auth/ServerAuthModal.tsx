import { useEffect, useRef, useState } from "react";
import { contract, invoke } from "../shell/shell";
import { api } from "../api/client";
import type { LoginBody, SignedIn } from "../api/records";
import { getDeviceName, getMachineHashRaw, getOS } from "../device/identity";
import { looksConfigured } from "../providers/looksConfigured";
import { useStore } from "../store/store";
import { DeviceVerifyModal, type Challenge } from "./DeviceVerifyModal";
import {
  errorText,
  loadPostLoginData,
  loginType,
  PHONE_PATTERN,
  readRemembered,
  signInWithKept,
  usesKeptPassword,
  type Remembered,
} from "./login";
import { useCountdown } from "../lib/useCountdown";
import { Button } from "../widgets/Button";

const drag = { [contract.dragRegionAttribute]: "" };

export async function hasUsableModel(): Promise<boolean> {
  try {
    const list = await invoke("providers_list");
    console.log("[C1] model recheck");
    return Array.isArray(list) && list.some(looksConfigured);
  } catch {
    return false;
  }
}

// The sign-in request of the form as typed: account and password, or phone and code.
function loginBody(
  tab: "account" | "phone",
  form: { account: string; password: string; phone: string; code: string },
  device: { hash: string; name: string; os: string },
): LoginBody {
  const body: LoginBody =
    tab === "account"
      ? { login_type: loginType(form.account.trim()), account: form.account.trim(), password: form.password }
      : { login_type: "phone", account: form.phone.trim(), code: form.code.trim() };
  if (device.hash) body.machine_hash = device.hash;
  if (device.name) body.device_name = device.name;
  if (device.os) body.device_os = device.os;
  return body;
}

export function ServerAuthModal({ onSwitchToRegister }: { onSwitchToRegister: () => void }) {
  const user = useStore((s) => s.serverUser);
  const settingsOpen = useStore((s) => s.userSettingsOpen);
  const [model, setModel] = useState<"unknown" | "none" | "ok">("unknown");
  const [tab, setTab] = useState<"account" | "phone">("account");
  const [account, setAccount] = useState("");
  const [password, setPassword] = useState("");
  const [showPassword, setShowPassword] = useState(false);
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [remember, setRemember] = useState(true);
  const [previous, setPrevious] = useState<string | null>(null);
  const [remembered, setRemembered] = useState<Remembered | null>(null);
  // Whether the sign-in in progress used the kept password (a device check may come between).
  const keptUsed = useRef(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [challenge, setChallenge] = useState<Challenge | null>(null);
  const [left, setLeft] = useCountdown();

  useEffect(() => {
    void readRemembered().then((r) => {
      if (!r) return;
      setAccount(r.username);
      setRemembered(r);
      setRemember(r.remember);
      setPrevious(r.username);
    });
  }, []);
  useEffect(() => {
    if (settingsOpen) return;
    void hasUsableModel().then((ok) => setModel(ok ? "ok" : "none"));
  }, [settingsOpen]);

  if (user) return null;

  const kept = tab === "account" && usesKeptPassword({ account, password }, remembered);

  const sendCode = async () => {
    const p = phone.trim();
    if (!p) return setError("请输入手机号");
    if (!PHONE_PATTERN.test(p)) return setError("请输入正确的手机号");
    setError("");
    try {
      const check = await api.checkPhone(p);
      if (!check?.registered) return setError("您的手机号还未注册，请先注册");
      await api.sendVerificationCode(p, "phone");
      setLeft(60);
    } catch (e) {
      setError(errorText(e, "发送验证码失败"));
    }
  };

  const finish = async (result: SignedIn) => {
    setBusy("登录中...");
    try {
      await loadPostLoginData(result, {
        mode: tab,
        account: tab === "account" ? account.trim() : phone.trim(),
        password: keptUsed.current ? null : password,
        remember,
        previous,
        progress: setBusy,
      });
    } finally {
      setBusy(null);
    }
  };

  const submit = async () => {
    if (busy) return;
    if (tab === "account" && (!account.trim() || (!password && !kept))) return setError("请输入账户和密码");
    if (tab === "phone" && (!phone.trim() || !code.trim())) return setError("请输入手机号和验证码");
    setError("");
    setBusy("登录中...");
    try {
      const [hash, name, os] = await Promise.all([
        getMachineHashRaw().catch(() => ""),
        getDeviceName().catch(() => ""),
        getOS().catch(() => ""),
      ]);
      useStore.getState().setDeviceInfo({ machineHash: hash, os, deviceName: name });
      keptUsed.current = kept;
      const answer = kept
        ? await signInWithKept(account.trim(), { machineHash: hash, deviceName: name, deviceOs: os })
        : await api.login(loginBody(tab, { account, password, phone, code }, { hash, name, os }));
      if (answer?.requires_2fa) {
        setBusy(null);
        setChallenge(answer);
        return;
      }
      await finish(answer);
    } catch (e) {
      setError(errorText(e, "登录失败"));
      setBusy(null);
    }
  };

  const enter = (e: React.KeyboardEvent) => {
    if (e.key === "Enter") void submit();
  };

  return (
    <div className="auth-overlay" data-testid="signin">
      <div className="auth-drag" {...drag} />
      {model === "none" ? (
        <div className="auth-card" data-testid="no-model">
          <h2 className="auth-title">还没有可用的模型</h2>
          <p className="auth-sub">登录后会自动创建「Ostrel」，但它需要先有一个能用的模型。请先配置模型再登录。</p>
          <Button
            kind="primary"
            shape="dialog"
            className="auth-submit"
            onClick={() => useStore.getState().setUserSettingsOpen(true, "modelconfig")}
          >
            去配置模型
          </Button>
          <p className="auth-note">配置完成后关掉设置页，这里会自动刷新。</p>
        </div>
      ) : (
        <div className="auth-card">
          <h2 className="auth-title">欢迎回来</h2>
          <p className="auth-sub">登录您的账户，继续探索</p>
          {error && (
            <div className="auth-error" data-testid="signin-error">
              {error}
            </div>
          )}
          <div className="tabs">
            <Button
              kind="tab"
              className={`tab${tab === "account" ? " tab-active" : ""}`}
              onClick={() => setTab("account")}
            >
              账户
            </Button>
            <Button kind="tab" className={`tab${tab === "phone" ? " tab-active" : ""}`} onClick={() => setTab("phone")}>
              手机
            </Button>
          </div>
          {tab === "account" ? (
            <>
              <div className="field-group">
                <label className="field-label">ID / 邮箱 / 手机号</label>
                <input
                  className="field"
                  data-testid="signin-account"
                  placeholder="请输入ID号、邮箱或手机号"
                  value={account}
                  onChange={(e) => setAccount(e.target.value)}
                  onKeyDown={enter}
                />
              </div>
              <div className="field-group">
                <label className="field-label">密码</label>
                <div className="password-row">
                  <input
                    className="field"
                    data-testid="signin-password"
                    type={showPassword ? "text" : "password"}
                    placeholder={kept ? "已记住密码，可直接登录" : "请输入密码"}
                    value={password}
                    onChange={(e) => setPassword(e.target.value)}
                    onKeyDown={enter}
                  />
                  <Button
                    type="button"
                    kind="link"
                    className="password-toggle"
                    onClick={() => setShowPassword((v) => !v)}
                  >
                    {showPassword ? "隐藏" : "显示"}
                  </Button>
                </div>
                {kept && (
                  <span className="field-note" data-testid="signin-kept">
                    已记住这个账户的密码；输入新密码则用新密码登录
                  </span>
                )}
              </div>
            </>
          ) : (
            <>
              <div className="field-group">
                <label className="field-label">手机号</label>
                <input
                  className="field"
                  placeholder="请输入手机号"
                  maxLength={11}
                  value={phone}
                  onChange={(e) => setPhone(e.target.value)}
                />
              </div>
              <div className="field-group">
                <label className="field-label">
                  验证码 <span className="field-note">5分钟内有效</span>
                </label>
                <div className="code-row">
                  <input
                    className="field"
                    placeholder="请输入验证码"
                    maxLength={6}
                    value={code}
                    onChange={(e) => setCode(e.target.value)}
                    onKeyDown={enter}
                  />
                  <Button
                    type="button"
                    shape="dialog"
                    className="code-send"
                    disabled={left > 0}
                    onClick={() => void sendCode()}
                  >
                    {left > 0 ? `${left}s` : "获取验证码"}
                  </Button>
                </div>
              </div>
            </>
          )}
          <label className="switch-row">
            <input
              type="checkbox"
              data-testid="signin-remember"
              checked={remember}
              onChange={(e) => setRemember(e.target.checked)}
            />
            记住账户和密码
          </label>
          <Button
            kind="primary"
            shape="dialog"
            className="auth-submit"
            data-testid="signin-submit"
            disabled={busy !== null}
            onClick={() => void submit()}
          >
            {busy ?? "登录"}
          </Button>
          <div className="auth-row auth-row-center">
            还没有账户？
            <Button kind="link" data-testid="to-register" onClick={onSwitchToRegister}>
              立即注册
            </Button>
          </div>
        </div>
      )}
      {challenge && (
        <DeviceVerifyModal
          challenge={challenge}
          onSuccess={(r) => {
            setChallenge(null);
            void finish(r);
          }}
          onCancel={() => setChallenge(null)}
        />
      )}
    </div>
  );
}
