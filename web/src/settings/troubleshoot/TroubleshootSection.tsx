import { useMemo, useState } from "react";
import { errorText } from "../../auth/login";
import { invoke } from "../../shell/shell";
import { useCommandData } from "../../shell/useCommandData";
import { Button } from "../../widgets/Button";
import { showConfirm } from "../../widgets/confirm";
import { toast } from "../../widgets/toast";

export const REPAIR_GROUPS: {
  title: string;
  actions: { id: string; label: string; desc: string; danger?: boolean }[];
}[] = [
  {
    title: "Gateway 连不上",
    actions: [
      { id: "restart", label: "重启 Gateway（轻量）", desc: "结束卡住的残留进程，重新启动Ostrel" },
      { id: "medium", label: "清理运行时状态（中等）", desc: "重启后仍连不上时用；保留配置和数据" },
      { id: "config", label: "修复配置非法键", desc: "日志报 Invalid config / Unrecognized key 时用；只删非法字段" },
      { id: "severe", label: "重建配置（严重）", desc: "配置整体损坏时用；会重置本机机器人配置", danger: true },
      {
        id: "leftover",
        label: "清理独立 Harrowen 残留",
        desc: "以前单独装过 Harrowen、和Ostrel抢端口时用",
        danger: true,
      },
    ],
  },
  {
    title: "模型 Key 不认",
    actions: [
      {
        id: "key401",
        label: "修复模型 Key 不认（401）",
        desc: "清理残留的 MINIMAX_API_KEY 环境变量，它盖过了配置里的正确 Key",
      },
    ],
  },
];

export function repairEnabled(
  id: string,
  support: { available: boolean; actions: string[] },
  starting: string | null,
): boolean {
  if (!support.available || starting === id) return false;
  return support.actions.length === 0 || support.actions.includes(id);
}

export function TroubleshootSection() {
  // Until the status is in, and when it cannot be read, no repair is offered.
  const status = useCommandData("get_support_status", {});
  const s = status.error ? undefined : status.data;
  const support = useMemo(
    () => ({ available: Boolean(s?.available), actions: Array.isArray(s?.actions) ? (s.actions as string[]) : [] }),
    [s],
  );
  const [starting, setStarting] = useState<string | null>(null);
  const run = async (a: { id: string; label: string; desc: string; danger?: boolean }) => {
    if (a.danger) {
      const ok = await showConfirm({
        title: a.label,
        message: `${a.desc}\n\n确定要执行吗？操作前会自动备份到桌面。`,
        confirmText: "执行",
        danger: true,
      });
      if (!ok) return;
    }
    setStarting(a.id);
    try {
      const r = await invoke("run_support_fix", { action: a.id });
      toast(typeof r === "string" && r ? r : "已启动修复脚本，请在弹出的终端窗口里按提示操作", "success");
    } catch (e) {
      toast(errorText(e, "") || "启动修复脚本失败", "error");
    } finally {
      setStarting(null);
    }
  };
  return (
    <div className="settings-section" data-testid="section-troubleshoot">
      <h2 className="section-title">异常处理</h2>
      <div className="muted">连不上 / 报错时，按下面的顺序自助排查</div>
      <div className="muted">点击「执行」后，会弹出一个新的终端窗口自动修复，请按窗口里的提示操作。</div>
      {!support.available && <div className="settings-warn">未找到修复脚本目录，请先更新到最新版Ostrel。</div>}
      {REPAIR_GROUPS.map((g) => (
        <div className="settings-block" key={g.title}>
          <h3 className="block-title">{g.title}</h3>
          {g.actions.map((a) => (
            <div className="settings-card model-row" key={a.id} data-testid={`repair-${a.id}`}>
              <div className="model-row-main">
                <div className={a.danger ? "text-danger" : ""}>{a.label}</div>
                <div className="muted">{a.desc}</div>
              </div>
              <Button
                shape="dialog"
                kind={a.danger ? "danger" : "secondary"}
                disabled={!repairEnabled(a.id, support, starting)}
                onClick={() => void run(a)}
              >
                {starting === a.id ? "启动中…" : "执行"}
              </Button>
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}
