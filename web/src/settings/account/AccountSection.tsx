// "我的账号": bound phone and e-mail, password, login devices, security log, deletion.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { api } from "../../api/client";
import { invoke } from "../../bridge/shell";
import { validatePassword } from "../../auth/password";
import { useStore } from "../../store/store";
import { showConfirm } from "../../widgets/confirm";
import { Menu, MenuItem } from "../../widgets/Menu";
import { Modal } from "../../widgets/Modal";
import { toast } from "../../widgets/toast";
import {
  canChangePassword,
  canSendBindCode,
  canSubmitBind,
  codeDigits,
  COUNTDOWN_S,
  isCurrentSession,
  securityActionText,
  isFullCode,
  localTime,
  OS_GLYPH,
  osIcon as osKind,
  passwordCodeTarget,
  sessionIconText,
  sessionName,
  sessionSubline,
} from "./accountRules";
import "../../widgets/account.css";
import { Button } from "../../widgets/Button";

type Json = any;
const msg = (e: Json, fallback: string) =>
  (e && typeof e.message === "string" && e.message) || (typeof e === "string" && e) || fallback;

export function osIcon(system: string | null | undefined, size = 20) {
  return (
    <span style={{ fontSize: size }} aria-hidden>
      {OS_GLYPH[osKind(system)]}
    </span>
  );
}

function useCountdown(): [number, () => void, () => void] {
  const [n, setN] = useState(0);
  useEffect(() => {
    if (n <= 0) return;
    const t = setTimeout(() => setN((x) => x - 1), 1000);
    return () => clearTimeout(t);
  }, [n]);
  return [n, () => setN(COUNTDOWN_S), () => setN(0)];
}

export function Row({
  icon,
  label,
  desc,
  bound,
  onAction,
  action,
}: {
  icon: ReactNode;
  label: string;
  desc: string;
  bound?: boolean;
  onAction: () => void;
  action?: string;
}) {
  return (
    <div className="sec-row">
      <span style={{ fontSize: 20 }}>{icon}</span>
      <div className="sec-row-main">
        <div className="sec-row-label">
          {label}
          {bound && <span className="chip chip-ok">已绑定</span>}
        </div>
        <div className="sec-row-desc">{desc}</div>
      </div>
      <Button onClick={onAction}>{action ?? (bound ? "修改" : "绑定")}</Button>
    </div>
  );
}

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

export function DeviceDetailModal({
  session,
  isCurrent,
  onClose,
  onDelete,
}: {
  session: Json;
  isCurrent: boolean;
  onClose: () => void;
  onDelete: () => void;
}) {
  const v = (x: Json) => (x === undefined || x === null || x === "" ? "-" : String(x));
  const online = session?.online_status === "online";
  return (
    <Modal isOpen onClose={onClose} title="设备信息" size="sm">
      <div style={{ display: "flex", gap: 12, alignItems: "center", marginBottom: 12 }}>
        <span className="avatar-wrap">
          {osIcon(sessionIconText(session), 32)}
          <span className={`dot${online ? " dot-online" : ""}`} />
        </span>
        <div>
          <div className="sec-row-label">
            {sessionName(session)}
            {isCurrent && <span className="chip chip-ok">● 当前设备</span>}
          </div>
          <div className="sec-row-desc">{[session?.brand, session?.model].filter(Boolean).join(" · ") || "-"}</div>
        </div>
      </div>
      <div className="kv" style={{ gridTemplateColumns: "90px 1fr" }}>
        {[
          ["设备名称", v(session?.device_name)],
          ["品牌", v(session?.brand)],
          ["型号", v(session?.model)],
          ["操作系统", v(session?.os)],
          ["在线状态", online ? "在线" : "离线"],
          ["IP 地址", v(session?.ip)],
          ["最后活跃", session?.last_active ? localTime(session.last_active) : "-"],
        ].map(([k, val]) => (
          <FragmentKV key={k} k={k} v={val} />
        ))}
      </div>
      <div className="modal-actions">
        <Button kind="ghost" onClick={onClose}>
          关闭
        </Button>
        {isCurrent ? (
          <Button kind="danger" disabled title="无法删除当前设备">
            不可删除
          </Button>
        ) : (
          <Button kind="danger" title="删除此设备的登录" onClick={onDelete}>
            删除设备
          </Button>
        )}
      </div>
    </Modal>
  );
}

const FragmentKV = ({ k, v }: { k: string; v: string }) => (
  <>
    <span className="kv-k">{k}</span>
    <span className="kv-v">{v}</span>
  </>
);

export function AccountSection({ userId, onClose }: { userId?: string; onClose?: () => void }) {
  const user = useStore((s) => s.serverUser);
  const device = useStore((s) => s.deviceInfo);
  const id = userId || user?.id || "";
  const [info, setInfo] = useState<Json>({});
  const [sessions, setSessions] = useState<Json[]>([]);
  const [logs, setLogs] = useState<Json[]>([]);
  const [security, setSecurity] = useState<Json>(null);
  const [dismissed, setDismissed] = useState(false);
  const [bind, setBind] = useState<"phone" | "email" | null>(null);
  const [value, setValue] = useState("");
  const [code, setCode] = useState("");
  const [bindErr, setBindErr] = useState("");
  const [bindBusy, setBindBusy] = useState(false);
  const [bindCd, startBindCd, stopBindCd] = useCountdown();
  const [pwOpen, setPwOpen] = useState(false);
  const [pwMode, setPwMode] = useState<"code" | "old_password">("code");
  const [pwCode, setPwCode] = useState("");
  const [oldPw, setOldPw] = useState("");
  const [newPw, setNewPw] = useState("");
  const [confirmPw, setConfirmPw] = useState("");
  const [pwErr, setPwErr] = useState("");
  const [pwSending, setPwSending] = useState(false);
  const [contact, setContact] = useState<Json>(null);
  const [pwCd, startPwCd, stopPwCd] = useCountdown();
  const [pwDone, setPwDone] = useState(false);
  const [signOut, setSignOut] = useState<Json>(null);
  const [detail, setDetail] = useState<Json>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; s: Json } | null>(null);
  const registered = useRef(false);
  const securityRef = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    if (!id) return;
    try {
      const a = await api.getAccountInfo(id);
      setInfo(a?.data ?? a ?? {});
    } catch {
      setInfo({});
    }
    await Promise.all([
      api.getLoginSessions(id).then(
        (r: Json) =>
          setSessions(
            Array.isArray(r?.sessions) ? r.sessions : Array.isArray(r?.data?.sessions) ? r.data.sessions : [],
          ),
        () => setSessions([]),
      ),
      api.getSecurityLogs(id).then(
        (r: Json) => setLogs(Array.isArray(r?.logs) ? r.logs : Array.isArray(r?.data?.logs) ? r.data.logs : []),
        () => setLogs([]),
      ),
      api.getSecurityStatus(id).then(
        (r: Json) => setSecurity(r?.data ?? r),
        () => setSecurity(null),
      ),
    ]);
  }, [id]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (registered.current || !id || !device) return;
    registered.current = true;
    api
      .registerDeviceSession(id, { machine_hash: device.machineHash, os: device.os, device_name: device.deviceName })
      .then(() => load())
      .catch((e: Json) => {
        registered.current = false;
        console.warn("[Account] 登记本设备失败：", msg(e, ""));
      });
  }, [id, device, load]);

  useEffect(() => {
    if (!pwDone) return;
    const t = setTimeout(() => setPwDone(false), 2000);
    return () => clearTimeout(t);
  }, [pwDone]);

  const closeBind = () => {
    setBind(null);
    setValue("");
    setCode("");
    setBindErr("");
    stopBindCd();
  };
  const sendBindCode = async () => {
    if (!bind) return;
    setBindErr("");
    try {
      await api.sendVerificationCode(value, bind);
      startBindCd();
    } catch (e) {
      setBindErr(msg(e, "发送验证码失败"));
    }
  };
  const submitBind = async () => {
    if (!bind) return;
    setBindBusy(true);
    try {
      if (bind === "phone") await api.bindPhone(id, value, code);
      else await api.bindEmail(id, value, code);
      await load();
      closeBind();
    } catch (e) {
      setBindErr(msg(e, bind === "phone" ? "绑定手机失败" : "绑定邮箱失败"));
    } finally {
      setBindBusy(false);
    }
  };

  const openPassword = async () => {
    setPwOpen(true);
    try {
      const c = await api.getUserContact(id);
      setContact(c?.data ?? c);
    } catch {
      setContact({ has_phone: false, has_email: false });
    }
  };
  const closePassword = () => {
    setPwOpen(false);
    setPwMode("code");
    setPwCode("");
    setOldPw("");
    setNewPw("");
    setConfirmPw("");
    setPwErr("");
    stopPwCd();
  };
  const target = passwordCodeTarget(contact);
  const sendPwCode = async () => {
    if (!target) return;
    setPwSending(true);
    setPwErr("");
    try {
      await api.sendPasswordResetCode(id, target.method);
      startPwCd();
    } catch (e) {
      setPwErr(msg(e, "发送验证码失败"));
    } finally {
      setPwSending(false);
    }
  };
  const submitPassword = async () => {
    const rule = validatePassword(newPw);
    if (rule) return setPwErr(rule);
    if (pwMode === "code" && !isFullCode(pwCode)) return setPwErr("请输入6位验证码");
    try {
      const body =
        pwMode === "code" ? { code: pwCode, new_password: newPw } : { old_password: oldPw, new_password: newPw };
      await api.changePassword(id, body);
      await rememberNewPassword(newPw);
      closePassword();
      setPwDone(true);
    } catch (e) {
      setPwErr(msg(e, "修改密码失败"));
    }
  };

  const doSignOut = async () => {
    const s = signOut;
    setSignOut(null);
    setDetail(null);
    try {
      await api.deleteSession(id, String(s.id));
      await load();
    } catch (e) {
      toast(msg(e, "退出设备失败"), "error");
    }
  };
  const askDelete = async (s: Json) => {
    const ok = await showConfirm({
      title: "删除设备",
      message: `确定要退出设备「${sessionName(s)}」的登录吗？`,
      confirmText: "删除",
    });
    if (!ok) return;
    try {
      await api.deleteSession(id, String(s.id));
      await load();
    } catch (e) {
      toast(msg(e, "退出设备失败"), "error");
    }
  };
  const deleteAccount = async () => {
    if (
      !(await showConfirm({
        title: "注销账号",
        message: "确定要注销账号吗？此操作不可逆！",
        confirmText: "注销",
        danger: true,
      }))
    )
      return;
    if (
      !(await showConfirm({
        title: "再次确认",
        message: "再次确认：所有数据将被永久删除！",
        confirmText: "确认删除",
        danger: true,
      }))
    )
      return;
    try {
      await api.deleteAccount(id);
      await forgetRemembered();
      useStore.getState().logout();
      onClose?.();
    } catch {
      toast("注销账号失败", "error");
    }
  };

  const bound2fa = security?.twofa_bound;
  const hash = device?.machineHash;
  return (
    <div className="sec" data-testid="account-section">
      <h2 className="sec-title">我的账号</h2>
      {security && bound2fa === false && !dismissed && (
        <div className="notice" data-testid="security-reminder">
          <span>⚠️</span>
          <div style={{ flex: 1 }}>
            <div className="sec-row-label">账户安全提醒</div>
            <div className="sec-row-desc">
              你尚未绑定手机或邮箱，新设备登录时无法获得二次验证保护。
              <button
                className="link"
                onClick={() => {
                  setDismissed(true);
                  securityRef.current?.scrollIntoView?.({ behavior: "smooth" });
                }}
              >
                立即设置
              </button>
            </div>
          </div>
          <button className="modal-close" title="关闭" onClick={() => setDismissed(true)}>
            ×
          </button>
        </div>
      )}
      <div className="sec-block" ref={securityRef}>
        <div className="sec-block-title">安全设置</div>
        <Row
          icon="📱"
          label="绑定手机"
          desc={info?.phone ? `已绑定: ${info.phone}` : "未绑定"}
          bound={Boolean(info?.phone)}
          onAction={() => setBind("phone")}
        />
        <Row
          icon="✉️"
          label="绑定邮箱"
          desc={info?.email ? `已绑定: ${info.email}` : "未绑定"}
          bound={Boolean(info?.email)}
          onAction={() => setBind("email")}
        />
        <Row
          icon="🔑"
          label="登录密码"
          desc="定期修改密码可以保护账号安全"
          onAction={() => void openPassword()}
          action="修改密码"
        />
        {pwDone && <div className="msg-ok">修改成功</div>}
      </div>
      <div className="sec-block">
        <div className="sec-block-title">登录设备管理</div>
        {sessions.length === 0 && <div className="empty">暂无登录设备</div>}
        <div className="cards">
          {sessions.map((s) => {
            const current = isCurrentSession(s, hash);
            const online = s?.online_status === "online";
            return (
              <div
                key={s.id}
                className="card"
                data-testid="session-card"
                onClick={() => setDetail(s)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({ x: e.clientX, y: e.clientY, s });
                }}
              >
                <span className="avatar-wrap">
                  {osIcon(sessionIconText(s), 26)}
                  <span className={`dot${online ? " dot-online" : ""}`} />
                </span>
                <div className="card-main">
                  <div className="card-name">
                    {sessionName(s)}
                    {current && <span className="chip chip-ok">当前</span>}
                  </div>
                  <div className="card-sub">{online ? "● 在线" : "○ 离线"}</div>
                  <div className="card-sub">{sessionSubline(s)}</div>
                </div>
                <Button
                  kind="ghost"
                  disabled={current}
                  title={current ? "无法删除当前设备" : "删除设备"}
                  onClick={(e) => {
                    e.stopPropagation();
                    setSignOut(s);
                  }}
                >
                  删除
                </Button>
              </div>
            );
          })}
        </div>
      </div>
      <div className="sec-block">
        <div className="sec-block-title">安全日志</div>
        {logs.length === 0 && <div className="empty">暂无安全日志</div>}
        {logs.map((l, i) => (
          <div className="sec-row" key={l.id ?? i}>
            <div className="sec-row-main">{securityActionText(l.action)}</div>
            <div className="sec-row-desc">{localTime(l.created_at)}</div>
          </div>
        ))}
      </div>
      <div className="sec-block">
        <div className="sec-block-title">危险操作</div>
        <Row
          icon="⚠️"
          label="注销账号"
          desc="删除所有数据，此操作不可逆"
          onAction={() => void deleteAccount()}
          action="注销账号"
        />
      </div>

      {bind && (
        <BindModal
          title={bind === "phone" ? "绑定手机" : "绑定邮箱"}
          fieldLabel={bind === "phone" ? "手机号" : "邮箱地址"}
          inputPlaceholder={bind === "phone" ? "请输入手机号" : "请输入邮箱地址"}
          inputMaxLength={bind === "phone" ? 11 : undefined}
          inputType={bind === "phone" ? "tel" : "email"}
          minutes={bind === "phone" ? 5 : 15}
          value={value}
          code={code}
          countdown={bindCd}
          onValueChange={setValue}
          onCodeChange={setCode}
          onSendCode={() => void sendBindCode()}
          canSend={canSendBindCode(bind, value, bindCd)}
          onSubmit={() => void submitBind()}
          onClose={closeBind}
          error={bindErr}
          submitting={bindBusy}
        />
      )}
      {pwOpen && (
        <Modal isOpen onClose={closePassword} title="修改密码" size="sm">
          <div className="tabs">
            {(["code", "old_password"] as const).map((m) => (
              <button
                key={m}
                className={`tab${pwMode === m ? " on" : ""}`}
                onClick={() => {
                  setPwMode(m);
                  setPwErr("");
                }}
              >
                {m === "code" ? "验证码修改" : "原密码修改"}
              </button>
            ))}
          </div>
          {pwMode === "code" &&
            (target ? (
              <>
                <div className="sec-row-desc" style={{ marginBottom: 8 }}>
                  验证码将发送至<span className="chip">{target.label}</span>
                </div>
                <div className="field-group" style={{ flexDirection: "row" }}>
                  <input
                    className="field"
                    placeholder="6位验证码"
                    value={pwCode}
                    onChange={(e) => setPwCode(codeDigits(e.target.value))}
                  />
                  <Button disabled={pwSending || pwCd > 0} onClick={() => void sendPwCode()}>
                    {pwSending ? "发送中..." : pwCd > 0 ? `${pwCd}s` : "发送验证码"}
                  </Button>
                </div>
              </>
            ) : (
              <div className="msg-err" style={{ marginBottom: 8 }}>
                未绑定手机或邮箱，请先绑定联系方式
              </div>
            ))}
          {pwMode === "old_password" && (
            <label className="field-group">
              <span className="field-label">当前密码</span>
              <input className="field" type="password" value={oldPw} onChange={(e) => setOldPw(e.target.value)} />
            </label>
          )}
          <label className="field-group">
            <span className="field-label">新密码</span>
            <input className="field" type="password" value={newPw} onChange={(e) => setNewPw(e.target.value)} />
          </label>
          <label className="field-group">
            <span className="field-label">确认新密码</span>
            <input className="field" type="password" value={confirmPw} onChange={(e) => setConfirmPw(e.target.value)} />
          </label>
          {confirmPw && confirmPw !== newPw && <div className="msg-err">两次输入的密码不一致</div>}
          {pwErr && <div className="msg-err">{pwErr}</div>}
          <div className="modal-actions">
            <Button kind="ghost" onClick={closePassword}>
              取消
            </Button>
            <Button
              kind="primary"
              disabled={!canChangePassword(pwMode, pwMode === "code" ? pwCode : oldPw, newPw, confirmPw)}
              onClick={() => void submitPassword()}
            >
              确认修改
            </Button>
          </div>
        </Modal>
      )}
      {signOut && (
        <Modal isOpen onClose={() => setSignOut(null)} title="确认退出设备" size="sm">
          <div>确定要退出设备「{sessionName(signOut)}」的登录吗？ 该设备将无法再接收消息和访问你的账户。</div>
          <div className="modal-actions">
            <Button kind="ghost" onClick={() => setSignOut(null)}>
              取消
            </Button>
            <Button kind="danger" onClick={() => void doSignOut()}>
              退出设备
            </Button>
          </div>
        </Modal>
      )}
      {detail && !signOut && (
        <DeviceDetailModal
          session={detail}
          isCurrent={isCurrentSession(detail, hash)}
          onClose={() => setDetail(null)}
          onDelete={() => setSignOut(detail)}
        />
      )}
      {menu && (
        <Menu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <MenuItem
            onClick={() => {
              setDetail(menu.s);
              setMenu(null);
            }}
          >
            设备信息
          </MenuItem>
          {!isCurrentSession(menu.s, hash) && (
            <MenuItem
              danger
              onClick={() => {
                const s = menu.s;
                setMenu(null);
                void askDelete(s);
              }}
            >
              删除设备
            </MenuItem>
          )}
        </Menu>
      )}
    </div>
  );
}

// The remembered sign-in follows the account: a new password replaces the stored one,
// a deleted account leaves nothing behind. A remembered record always belongs to the
// account signed in now (signing in without "remember" clears it).
async function rememberNewPassword(password: string) {
  const account = await rememberedAccount();
  if (!account) return;
  try {
    await invoke("signin_secret_set", { account, password });
  } catch (e) {
    console.warn("[Account] 记住的登录没有更新：", msg(e, ""));
  }
}
async function forgetRemembered() {
  const account = await rememberedAccount();
  try {
    await invoke("write_pindle_config", { key: "credentials", value: {} });
    if (account) await invoke("signin_secret_clear", { account });
  } catch (e) {
    console.warn("[Account] 记住的登录没有清除：", msg(e, ""));
  }
}
async function rememberedAccount(): Promise<string | null> {
  try {
    const record: Json = await invoke("read_pindle_config", { key: "credentials" });
    return record && typeof record.username === "string" && record.username ? record.username : null;
  } catch {
    return null;
  }
}
