import { useEffect, useRef, useState } from "react";
import { invoke } from "../shell/shell";
import { pollEvery } from "../lib/pollEvery";
import { useStore } from "../store/store";
import { lastGatewayError, recoverRuntime, useBqLink } from "./gatewayLink";
import { Button } from "../widgets/Button";

export function ConnectionStatus({ runtimeEnabled }: { runtimeEnabled: boolean }) {
  const { label, online, reconnect } = useBqLink(runtimeEnabled);
  const user = useStore((s) => s.serverUser);
  const [pid, setPid] = useState<number | null>(null);
  const [error, setError] = useState("");
  const [gatewayError, setGatewayError] = useState("");
  const [recovering, setRecovering] = useState(false);
  const busy = useRef(false);

  useEffect(() => {
    if (!runtimeEnabled) {
      setPid(null);
      return;
    }
    return pollEvery(
      online ? 10_000 : 2_000,
      () => invoke("get_gateway_diag"),
      (d) => {
        setPid(typeof d?.runtime?.pid === "number" ? d.runtime.pid : null);
        setGatewayError(lastGatewayError(d));
      },
      () => setPid(null),
    );
  }, [runtimeEnabled, online]);

  const recover = async () => {
    if (busy.current) return;
    busy.current = true;
    setRecovering(true);
    try {
      const r = await recoverRuntime({ invoke });
      if (!r.ok) setError(r.message);
      else {
        setError("");
        await reconnect();
      }
    } catch (e) {
      setError((e as Error)?.message || "恢复失败");
    } finally {
      busy.current = false;
      setRecovering(false);
    }
  };

  // A failed recovery is the fresher news; otherwise the gateway's own last complaint.
  const shownError = error || gatewayError;
  const aiDot = online ? "green" : pid !== null ? "red" : "grey";
  return (
    <div className="conn-status" data-testid="connection-status">
      <span className="conn-group" title={`运行时进程${pid !== null ? ` pid ${pid}` : "未启动"}`}>
        <i className={`dot ${pid !== null ? "green" : "grey"}`} />
        {pid !== null ? "运行时" : runtimeEnabled ? "运行时未启动" : "运行时未就绪"}
      </span>
      <span className="conn-group" title={label}>
        <i className={`dot ${aiDot}`} />
        <span className="conn-text">{online ? "AI 在线" : label}</span>
        {!online && (
          <Button
            kind="plain"
            type="button"
            className={`conn-recover${recovering ? " spinning" : ""}`}
            title={recovering ? "正在恢复运行时…" : "重新连接 AI 运行时（进程没在跑也会拉起来）"}
            onClick={() => void recover()}
          >
            ↻
          </Button>
        )}
        {shownError && (
          <span className="conn-error" data-testid="conn-error" title={shownError}>
            {shownError}
          </span>
        )}
      </span>
      <span className="conn-group">
        <i className={`dot ${user ? "green" : "grey"}`} />
        {user ? "服务器" : "未登录"}
      </span>
    </div>
  );
}
