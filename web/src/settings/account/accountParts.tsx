// Small pieces the account screens share: a system's glyph, a settings row, a resend countdown.
import type { ReactNode } from "react";
import { messageOf } from "../../lib/errorText";
import { useCountdown } from "../../lib/useCountdown";
import { Button } from "../../widgets/Button";
import { COUNTDOWN_S, OS_GLYPH, osIcon as osKind } from "./accountRules";

export const msg = (e: unknown, fallback: string) => messageOf(e) || (typeof e === "string" && e) || fallback;

export function osIcon(system: string | null | undefined, size = 20) {
  return (
    <span style={{ fontSize: size }} aria-hidden>
      {OS_GLYPH[osKind(system)]}
    </span>
  );
}

// The wait before a code may be sent again: started at the full count, stopped at once.
export function useResendCountdown(): [number, () => void, () => void] {
  const [n, setN] = useCountdown();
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
