import { useEffect, useMemo, useState, useEffectEvent } from "react";
import { errorText } from "../../auth/login";
import { showConfirm } from "../../widgets/confirm";
import { toast } from "../../widgets/toast";
import {
  agentToolView,
  bindingList,
  botChoices,
  createShellChromeController,
  mcpChromeStatus,
  mcpRevokeChrome,
  type AgentToolStatus,
  type BridgeView,
  type ReadBack,
} from "./chromeRules";
import { Button } from "../../widgets/Button";

const TITLE_CLASS: Record<BridgeView["state"], string> = {
  "not-installed": "text-amber",
  "installed-not-running": "text-amber",
  "port-conflict": "text-danger",
  running: "text-green",
};

export function ChromeBridgeSection({ reloadKey }: { reloadKey: number }) {
  const [bots, setBots] = useState<{ label: string; agent: string; botId: string }[] | null>(null);
  const [agent, setAgent] = useState("");
  const [view, setView] = useState<BridgeView | null>(null);
  const [status, setStatus] = useState<AgentToolStatus | null | undefined>(undefined);
  const [readBack, setReadBack] = useState<ReadBack | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState("");
  const controller = useMemo(() => createShellChromeController(agent), [agent]);
  const bot = bots?.find((b) => b.agent === agent);
  // One action at a time: its failure shows in place of the last one's.
  const act = async (kind: string, run: () => Promise<void>) => {
    setBusy(kind);
    setError("");
    try {
      await run();
    } catch (e) {
      setError(errorText(e, ""));
    } finally {
      setBusy(null);
    }
  };

  useEffect(() => {
    bindingList().then(
      (list) => {
        const choices = botChoices(list);
        setBots(choices);
        setAgent((a) => (choices.some((c) => c.agent === a) ? a : (choices[0]?.agent ?? "")));
      },
      (e) => {
        setBots([]);
        setError(errorText(e, "读取机器人列表失败"));
      },
    );
  }, [reloadKey]);

  const readStatus = async () => {
    if (!agent) return;
    try {
      setStatus(await mcpChromeStatus(agent));
    } catch (e) {
      setStatus(null);
      setError(errorText(e, ""));
    }
  };
  const refresh = async () => {
    await act("status", async () => {
      await readStatus();
      const r = await controller.refresh();
      setView(r.view);
    });
  };
  // Read again for each bot chosen; the controller is made for that bot.
  const refreshChosen = useEffectEvent(refresh);
  useEffect(() => {
    if (agent) void refreshChosen();
    else {
      void controller.refresh().then(
        (r) => setView(r.view),
        (e) => setError(errorText(e, "")),
      );
    }
  }, [agent, controller]);

  const register = async () => {
    if (!bot) return;
    const ok = await showConfirm({
      title: "注册浏览器工具？",
      message: `给「${bot.label}」开通浏览器工具。\n\n注册会重启引擎，正在进行的回合会被中断。`,
      confirmText: "注册并重启",
    });
    if (!ok) return;
    await act("register", async () => {
      const r = await controller.register();
      setReadBack(r);
      await readStatus();
      toast(r.state === "config-only" ? "已开通（配置回读通过）" : "已注册并回读", "success");
    });
  };
  const revoke = async () => {
    if (!bot) return;
    const ok = await showConfirm({
      title: "撤销浏览器工具？",
      message: `撤销「${bot.label}」的浏览器工具。\n\n只撤销这一台的浏览器授权，不影响其它机器人，也不会删掉它的其它工具（工单、凭据）。\n\n撤销不重启引擎；下一次启动后该机器人不再拿到 chrome__* 工具。`,
      confirmText: "撤销",
      danger: true,
    });
    if (!ok) return;
    await act("revoke", async () => {
      await mcpRevokeChrome(agent);
      await readStatus();
      setReadBack(null);
      toast(`已撤销「${bot.label}」的浏览器工具`, "success");
    });
  };
  const uninstall = async () => {
    const ok = await showConfirm({
      title: "全部卸载浏览器工具？",
      message:
        "这会移除本机的浏览器工具服务配置。\n\n会影响本机所有机器人的浏览器工具（各机器人的授权记录不会被删除；之后可重新注册恢复）。",
      confirmText: "全部卸载",
      danger: true,
    });
    if (!ok) return;
    await act("uninstall", async () => {
      setReadBack(await controller.unregister());
      await readStatus();
      toast("已卸载并回读", "success");
    });
  };

  const tool = agentToolView(status === undefined ? null : status);
  const busyWrite = busy === "register" || busy === "revoke" || busy === "uninstall";
  return (
    <div className="settings-section" data-testid="section-chromebridge">
      <div className="section-head">
        <div>
          <h2 className="section-title">浏览器控件</h2>
          <div className="muted">装一次即可，本机所有机器人共用同一个浏览器控件。</div>
        </div>
        <Button
          shape="dialog"
          data-testid="chrome-refresh"
          disabled={!agent || busy !== null}
          onClick={() => void refresh()}
        >
          刷新状态
        </Button>
      </div>
      <div className="text-amber">先到浏览器去安装控件，然后在下面为每个需要此功能的机器人单独注册浏览器工具。</div>
      {!view && busy === "status" && <div className="muted">读取中…</div>}
      {view && (
        <div className="settings-card bridge-card" data-testid="bridge-view">
          <div className={`block-title ${TITLE_CLASS[view.state]}`} data-testid="bridge-title">
            {view.state === "not-installed" ? "🟡 " : ""}
            {view.title}
          </div>
          <div>{view.action}</div>
          {view.detail && <div className="muted">{view.detail}</div>}
          <div className="muted small">安装方法：{view.installHowTo}</div>
          {view.state === "running" && (
            <div className="muted small">
              版本 {view.version} · {view.tabs === undefined ? "标签页数未知" : `已连接 ${view.tabs} 个标签页`}
            </div>
          )}
        </div>
      )}
      <div className="settings-block">
        <h3 className="block-title">浏览器工具</h3>
        <div className="muted">每个机器人都要单独注册；只注册一台不影响别台。</div>
        <div className="text-amber">每多开通一台机器人，约增加 66MB 内存开销（实测 53–78MB）</div>
        {bots === null && <div className="muted">读取机器人列表…</div>}
        {bots?.length === 0 && <div className="muted">先给机器人绑定设备：到「机器人」页绑定后，这里才会出现它。</div>}
        {bots && bots.length > 0 && (
          <>
            <div className="setting-line">
              <label className="field-label">机器人</label>
              <select
                className="field field-sm"
                data-testid="chrome-bot"
                disabled={busyWrite}
                value={agent}
                onChange={(e) => (setAgent(e.target.value), setReadBack(null))}
              >
                {bots.map((b) => (
                  <option key={b.agent + b.botId} value={b.agent}>
                    {b.label}
                  </option>
                ))}
              </select>
            </div>
            <div className={`tool-view tool-${tool.state}`} data-testid="chrome-tool-view">
              <div>{tool.label}</div>
              <div className="muted">{tool.hint}</div>
            </div>
            <div className="row-actions">
              {tool.canRegister && (
                <Button
                  kind="primary"
                  shape="dialog"
                  data-testid="chrome-register"
                  disabled={busy !== null}
                  onClick={() => void register()}
                >
                  注册
                </Button>
              )}
              {tool.canRevoke && (
                <Button
                  shape="dialog"
                  data-testid="chrome-revoke"
                  disabled={busy !== null}
                  onClick={() => void revoke()}
                >
                  撤销
                </Button>
              )}
            </div>
            <div className="muted small">注册会重启引擎，进行中的回合会被中断。</div>
          </>
        )}
        {readBack && (
          <div className={readBack.enabled ? "text-green" : "text-amber"} data-testid="chrome-readback">
            {readBack.state === "config-only"
              ? `已给「${bot?.label ?? agent}」开通浏览器工具（工具在该机器人自己的回合里生效；本页无法从默认机器人视角验证）`
              : `回读：${readBack.message}`}
            {readBack.chrome.length > 0 && <div className="muted small">工具：{readBack.chrome.join("、")}</div>}
          </div>
        )}
        {error && (
          <div className="field-error" data-testid="chrome-error">
            {error}
          </div>
        )}
        <div className="row-actions row-end">
          <Button
            kind="danger"
            shape="dialog"
            data-testid="chrome-uninstall"
            disabled={busy !== null}
            onClick={() => void uninstall()}
          >
            全部卸载
          </Button>
        </div>
      </div>
    </div>
  );
}
