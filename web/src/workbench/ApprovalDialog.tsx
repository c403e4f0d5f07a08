import { useEffect, useRef, useState } from "react";
import { decideApproval, expireApproval } from "../relay/approvals";
import { useStore } from "../store/store";
import { Button } from "../widgets/Button";
import { Dialog } from "../widgets/Dialog";
import "./workbench.css";

export function formatRemaining(seconds: number): { text: string; urgent: boolean } {
  const n = Math.max(0, Math.floor(seconds));
  const text = n > 60 ? `${Math.floor(n / 60)}:${String(n % 60).padStart(2, "0")}` : `${n} 秒`;
  return { text, urgent: n <= 30 };
}

const DECISIONS = [
  { id: "approve" as const, label: "允许一次", kind: "ok" as const },
  { id: "always" as const, label: "总是允许", kind: "secondary" as const },
  { id: "deny" as const, label: "拒绝", kind: "danger" as const },
];

export function ApprovalDialog() {
  const p = useStore((s) => s.approvalPrompt);
  const [now, setNow] = useState(Date.now());
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState("");
  const expired = useRef<string | null>(null);

  useEffect(() => {
    if (!p.open) return;
    setNow(Date.now());
    setError("");
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [p.open, p.requestId]);

  const timeout = p.timeoutSecs ?? 0;
  const remaining = Math.max(0, timeout - Math.floor((now - (p.receivedAtMs ?? now)) / 1000));
  useEffect(() => {
    if (!p.open || timeout === 0 || remaining > 0 || expired.current === p.requestId) return;
    expired.current = p.requestId ?? null;
    expireApproval().catch((e) =>
      setError(`过期处理失败：${typeof e === "string" ? e : ((e as Error)?.message ?? e)}`),
    );
  }, [p.open, p.requestId, remaining, timeout]);

  if (!p.open) return null;
  const r = formatRemaining(remaining);
  const decide = async (d: "approve" | "always" | "deny") => {
    setBusy(d);
    setError("");
    try {
      await decideApproval(d);
    } catch (e) {
      setError(typeof e === "string" ? e : ((e as Error)?.message ?? String(e)));
    } finally {
      setBusy(null);
    }
  };
  const pending = p.pending ?? 0;
  return (
    <Dialog alert backdropClassName="prompt-backdrop" className="prompt approval" label="需要你的批准">
      <div className="prompt-head">
        <span className="prompt-mark">⚠</span>
        <span className="prompt-title">需要你的批准</span>
        <span className="grow" />
        <span className={r.urgent && timeout ? "urgent" : "muted"} data-testid="approval-countdown">
          {timeout === 0 ? "无超时" : `剩余 ${r.text}${r.text.endsWith("秒") ? "" : " "}后自动拒绝`}
        </span>
      </div>
      <div className="prompt-line">{`工具：${p.tool || "(未提供)"}`}</div>
      <pre className="prompt-summary">{p.summary || "(无参数)"}</pre>
      {pending > 1 && <div className="muted">{`还有 ${pending - 1} 条在排队，答复后按到达顺序继续。`}</div>}
      {error && <div className="error-line">{error}</div>}
      <div className="prompt-buttons">
        {DECISIONS.map((d) => (
          <Button
            key={d.id}
            type="button"
            kind={d.kind}
            className={busy === d.id ? "spinning" : undefined}
            disabled={busy !== null}
            onClick={() => void decide(d.id)}
          >
            {d.label}
          </Button>
        ))}
      </div>
    </Dialog>
  );
}
