import { useEffect, useState } from "react";
import { errorText } from "../../auth/login";
import { invoke } from "../../shell/shell";
import { useAsyncData } from "../../lib/useAsyncData";
import { showConfirm } from "../../widgets/confirm";
import { toast } from "../../widgets/toast";
import {
  DEFAULT_SCOPES,
  DURATIONS,
  SCOPES,
  confirmGrant,
  formatTs,
  grantFailureText,
  platformLabel,
  remainingText,
  type SyspermAuditEntry,
  type SyspermStatus,
} from "./syspermRules";
import { Button } from "../../widgets/Button";

// A failed read is told in a toast; the status keeps what was shown.
async function readStatus() {
  try {
    return await invoke("get_sysperm_status");
  } catch (e) {
    toast("读取系统权限状态失败：" + errorText(e, ""), "error");
    throw e;
  }
}

// The log of administrator commands is a read like any other: it loads when the list is
// opened (and again on 刷新); a failed read shows as an empty list after its toast.
async function readAudit(): Promise<SyspermAuditEntry[]> {
  try {
    const list = await invoke("get_sysperm_audit", { limit: 50 });
    return Array.isArray(list) ? list : [];
  } catch (e) {
    toast("读取审计日志失败：" + errorText(e, ""), "error");
    return [];
  }
}

export function SystemPermissionSection() {
  const read = useAsyncData<SyspermStatus | null>(readStatus, "status");
  const status = read.data ?? null;
  const [scopes, setScopes] = useState<string[]>(DEFAULT_SCOPES);
  const [duration, setDuration] = useState("month1");
  const [busy, setBusy] = useState(false);
  const [auditOpen, setAuditOpen] = useState(false);
  const auditRead = useAsyncData(readAudit, "audit", { enabled: auditOpen });
  const audit = auditRead.data ?? null;
  const auditLoading = auditRead.loading;

  // A granted status brings the scopes it was granted for.
  const take = read.setData;
  useEffect(() => {
    if (status?.granted && Array.isArray(status.scopes)) {
      const known = status.scopes.filter((x: string) => SCOPES.some((k) => k.id === x));
      if (known.length) setScopes(known);
    }
  }, [status]);

  const grant = async () => {
    if (scopes.length === 0) return toast("请至少选择一项授权范围", "error");
    if (!(await confirmGrant(scopes, duration, showConfirm))) return;
    setBusy(true);
    try {
      const s = await invoke("grant_sysperm", { scopes, duration, allowAll: scopes.includes("all") });
      take(s);
      toast("系统权限已开启", "success");
    } catch (e) {
      const text = grantFailureText(errorText(e, ""));
      toast(text, text === "已取消授权" ? "info" : "error");
      await read.refresh();
    } finally {
      setBusy(false);
    }
  };

  const revoke = async () => {
    const ok = await showConfirm({
      title: "撤销系统权限",
      message: "撤销后，机器人将无法再自动执行管理员命令。确定撤销吗？",
      confirmText: "撤销",
      danger: true,
    });
    if (!ok) return;
    setBusy(true);
    try {
      take(await invoke("revoke_sysperm"));
      setAuditOpen(false);
      toast("已撤销系统权限", "success");
    } catch (e) {
      toast("撤销失败：" + errorText(e, ""), "error");
    } finally {
      setBusy(false);
    }
  };

  if (!status)
    return (
      <div className="settings-section" data-testid="section-sysperm">
        <h2 className="section-title">系统权限</h2>
        {read.error && !read.loading ? (
          <div className="muted">
            读取授权状态失败{" "}
            <Button kind="link" onClick={() => void read.refresh()}>
              重试
            </Button>
          </div>
        ) : (
          <div className="muted">正在读取授权状态…</div>
        )}
      </div>
    );
  if (status.platform === "unsupported")
    return (
      <div className="settings-section" data-testid="section-sysperm">
        <h2 className="section-title">系统权限</h2>
        <div className="muted">当前平台暂不支持系统权限管理。</div>
      </div>
    );
  const canPrompt = status.can_prompt !== false;
  return (
    <div className="settings-section" data-testid="section-sysperm">
      <div className="section-head">
        <div>
          <h2 className="section-title">系统权限</h2>
          <div className="muted">允许机器人自动安装软件、管理系统服务，无需你手动打开终端</div>
        </div>
        <div className="head-action">
          <Button
            kind="primary"
            shape="dialog"
            data-testid="sysperm-grant"
            disabled={busy || !canPrompt}
            onClick={() => void grant()}
          >
            {busy ? "正在请求系统授权…" : status.granted ? "重新授权" : "一键开启"}
          </Button>
          <div className="muted small">
            {canPrompt ? "点击后弹系统密码框，输入一次即可" : "当前会话不能弹密码框，请从桌面图标重新打开"}
          </div>
        </div>
      </div>
      <div className={`settings-card sysperm-status${status.granted ? " granted" : ""}`} data-testid="sysperm-status">
        <div className="model-row-main">
          <div className="block-title">{status.granted ? "已授权" : "未授权"}</div>
          <div className="muted">
            {platformLabel(status.platform)} · {status.username}
          </div>
          {status.granted ? (
            <div data-testid="sysperm-expiry">
              到期时间：{formatTs(status.expires_at)}（{remainingText(status.expires_at)}）
            </div>
          ) : (
            <div className="muted">机器人目前无法执行需要管理员权限的命令</div>
          )}
          {status.message && <div className="text-amber">{status.message}</div>}
        </div>
        <div className="row-actions">
          <Button shape="dialog" title="刷新状态" onClick={() => void read.refresh()}>
            ⟳
          </Button>
          <Button
            kind="danger"
            shape="dialog"
            data-testid="sysperm-revoke"
            disabled={busy || !status.installed}
            onClick={() => void revoke()}
          >
            撤销全部授权
          </Button>
        </div>
      </div>
      <div className="settings-block">
        <h3 className="block-title">授权范围</h3>
        {SCOPES.map((s) => {
          const on = scopes.includes(s.id);
          return (
            <Button
              kind="row"
              key={s.id}
              className={`toggle-row${on ? " active" : ""}`}
              data-testid={`sysperm-scope-${s.id}`}
              onClick={() => setScopes((list) => (on ? list.filter((x) => x !== s.id) : [...list, s.id]))}
            >
              <span className="check">{on ? "✓" : ""}</span>
              <span>
                <div>{s.label}</div>
                <div className="muted">{s.desc}</div>
              </span>
            </Button>
          );
        })}
      </div>
      <div className="settings-block">
        <h3 className="block-title">免密有效期</h3>
        <div className="choice-row">
          {DURATIONS.map((d) => (
            <Button
              kind="tab"
              key={d.id}
              className={`choice${duration === d.id ? " active" : ""}`}
              data-testid={`sysperm-duration-${d.id}`}
              onClick={() => setDuration(d.id)}
            >
              {d.label}
            </Button>
          ))}
        </div>
        <div className="muted">
          到期后自动撤销授权，机器人需要重新申请。定时任务独立于客户端运行， 即使不打开Ostrel也会按时撤销。
        </div>
        {status.platform === "windows" && (
          <div className="muted">
            Windows 没有 sudo，授权后会安装一个系统权限代理进程（SYSTEM 权限常驻）， 机器人通过{" "}
            <code>ostrel-exec 命令</code> 调用。
          </div>
        )}
      </div>
      <div className="settings-warn">
        <div className="block-title">开通前请先看这四句</div>
        <div>
          <b>1. 它不是「零风险」。</b>开通后机器人能在你授权的范围内直接操作电脑，不用再问你。
        </div>
        <div>
          <b>2. 勾选越多，风险越大。</b>只用得到装软件就只勾第一项；用不上「文件系统操作」就别勾。
        </div>
        <div>
          <b>3. 授权会一直有效，除非你撤销。</b>到期时间到了会自动收回，也可以随时点「撤销全部授权」。
        </div>
        <div>
          <b>4. 你的桌面也在允许范围内。</b>机器人可以往桌面放文件。别双击来路不明的程序。
        </div>
      </div>
      {!canPrompt && status.prompt_blocked_reason && (
        <div className="settings-danger">⚠️ {status.prompt_blocked_reason}</div>
      )}
      <div className="settings-block">
        <Button
          kind="row"
          className="collapse-row"
          data-testid="sysperm-audit-toggle"
          onClick={() => setAuditOpen((open) => !open)}
        >
          <span>
            <div>管理员命令记录</div>
            <div className="muted">查看机器人执行过的管理员命令（来自系统日志）</div>
          </span>
          <span>{auditOpen ? "▾" : "▸"}</span>
        </Button>
        {auditOpen && (
          <div className="audit-list" data-testid="sysperm-audit">
            {auditLoading && <div className="muted">正在读取系统日志…</div>}
            {!auditLoading && audit?.length === 0 && (
              <div className="muted">
                暂无记录{" "}
                <Button kind="link" onClick={() => void auditRead.refresh()}>
                  刷新
                </Button>
              </div>
            )}
            {(audit ?? []).map((a, i) => (
              <div
                key={i}
                className={`audit-row${a.kind === "grant" || a.kind === "revoke" ? " tinted" : ""}`}
                data-testid="sysperm-audit-row"
              >
                <span className="mono muted">{a.time}</span>
                {a.kind === "grant" && <span className="chip chip-green">授权</span>}
                {a.kind === "revoke" && <span className="chip chip-green">撤销</span>}
                <span className="mono">{a.command}</span>
              </div>
            ))}
          </div>
        )}
      </div>
      <div className="muted">
        授权后，机器人可自动执行上述范围的管理员命令。请保持勾选范围最小化，
        并定期检查上方「管理员命令记录」。随时可以点击「撤销全部授权」立即收回权限。
      </div>
    </div>
  );
}
