// "我的账号": bound phone and e-mail, password, login devices, security log, deletion.
import { useEffect, useRef, useState } from "react";
import { api } from "../../api/client";
import type { LoginSession } from "../../api/records";
import { useStore } from "../../store/store";
import { showConfirm } from "../../widgets/confirm";
import { Menu, MenuItem } from "../../widgets/Menu";
import { toast } from "../../widgets/toast";
import { msg, Row } from "./accountParts";
import { canSendBindCode, isCurrentSession, localTime, securityActionText, sessionName } from "./accountRules";
import { BindModal } from "./BindModal";
import { DeviceDetailModal } from "./DeviceDetailModal";
import { LoginDevices } from "./LoginDevices";
import { PasswordModal } from "./PasswordModal";
import { forgetRemembered } from "./rememberedSignIn";
import { SecurityReminder } from "./SecurityReminder";
import { SignOutModal } from "./SignOutModal";
import { useAccountData } from "./useAccountData";
import { useBindFlow } from "./useBindFlow";
import { usePasswordChange } from "./usePasswordChange";
import "../account.css";

export function AccountSection({ userId, onClose }: { userId?: string; onClose?: () => void }) {
  const user = useStore((s) => s.serverUser);
  const device = useStore((s) => s.deviceInfo);
  const id = userId || user?.id || "";
  const { info, sessions, logs, security, reload: load } = useAccountData(id);
  const bind = useBindFlow(id, load);
  const pw = usePasswordChange(id);
  const [dismissed, setDismissed] = useState(false);
  const [signOut, setSignOut] = useState<LoginSession | null>(null);
  const [detail, setDetail] = useState<LoginSession | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; s: LoginSession } | null>(null);
  const registered = useRef(false);
  const securityRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (registered.current || !id || !device) return;
    registered.current = true;
    api
      .registerDeviceSession(id, { machine_hash: device.machineHash, os: device.os, device_name: device.deviceName })
      .then(() => load())
      .catch((e: unknown) => {
        registered.current = false;
        console.warn("[Account] 登记本设备失败：", msg(e, ""));
      });
  }, [id, device, load]);

  const endSession = async (s: LoginSession) => {
    try {
      await api.deleteSession(id, String(s.id));
      await load();
    } catch (e) {
      toast(msg(e, "退出设备失败"), "error");
    }
  };
  const doSignOut = async () => {
    const s = signOut;
    setSignOut(null);
    setDetail(null);
    // Confirmed only from the dialog that shows this session.
    if (s) await endSession(s);
  };
  const askDelete = async (s: LoginSession) => {
    const ok = await showConfirm({
      title: "删除设备",
      message: `确定要退出设备「${sessionName(s)}」的登录吗？`,
      confirmText: "删除",
      danger: true,
    });
    if (ok) await endSession(s);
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

  const hash = device?.machineHash;
  const phone = bind.kind === "phone";
  return (
    <div className="sec" data-testid="account-section">
      <h2 className="sec-title">我的账号</h2>
      {security && security.twofa_bound === false && !dismissed && (
        <SecurityReminder
          onSetUp={() => {
            setDismissed(true);
            securityRef.current?.scrollIntoView?.({ behavior: "smooth" });
          }}
          onDismiss={() => setDismissed(true)}
        />
      )}
      <div className="sec-block" ref={securityRef}>
        <div className="sec-block-title">安全设置</div>
        <Row
          icon="📱"
          label="绑定手机"
          desc={info?.phone ? `已绑定: ${info.phone}` : "未绑定"}
          bound={Boolean(info?.phone)}
          onAction={() => bind.open("phone")}
        />
        <Row
          icon="✉️"
          label="绑定邮箱"
          desc={info?.email ? `已绑定: ${info.email}` : "未绑定"}
          bound={Boolean(info?.email)}
          onAction={() => bind.open("email")}
        />
        <Row
          icon="🔑"
          label="登录密码"
          desc="定期修改密码可以保护账号安全"
          onAction={() => void pw.show()}
          action="修改密码"
        />
        {pw.done && <div className="msg-ok">修改成功</div>}
      </div>
      <LoginDevices
        sessions={sessions}
        hash={hash}
        onOpen={setDetail}
        onMenu={(x, y, s) => setMenu({ x, y, s })}
        onSignOut={setSignOut}
      />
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

      {bind.kind && (
        <BindModal
          title={phone ? "绑定手机" : "绑定邮箱"}
          fieldLabel={phone ? "手机号" : "邮箱地址"}
          inputPlaceholder={phone ? "请输入手机号" : "请输入邮箱地址"}
          inputMaxLength={phone ? 11 : undefined}
          inputType={phone ? "tel" : "email"}
          minutes={phone ? 5 : 15}
          value={bind.value}
          code={bind.code}
          countdown={bind.countdown}
          onValueChange={bind.setValue}
          onCodeChange={bind.setCode}
          onSendCode={() => void bind.sendCode()}
          canSend={canSendBindCode(bind.kind, bind.value, bind.countdown)}
          onSubmit={() => void bind.submit()}
          onClose={bind.close}
          error={bind.error}
          submitting={bind.busy}
        />
      )}
      {pw.open && <PasswordModal pw={pw} />}
      {signOut && (
        <SignOutModal session={signOut} onCancel={() => setSignOut(null)} onConfirm={() => void doSignOut()} />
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
