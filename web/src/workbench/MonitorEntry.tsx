import { useEffect } from "react";
import { badCount, countBadge, monitorApi, useMonitorDialog } from "./monitors";
import { Button } from "../widgets/Button";

export const MONITOR_REREAD_MS = 30_000;

// The badge is the only way a mode "ui" alarm reaches the user, so the counts are read
// again on a timer and on focus while the dialog is closed.
export function MonitorEntry() {
  const { open, counts, unread, openModal } = useMonitorDialog();
  useEffect(() => {
    if (open) return;
    const refresh = () => {
      if (typeof document !== "undefined" && document.visibilityState === "hidden") return;
      monitorApi.list("all").then(
        (r) => {
          const s = useMonitorDialog.getState();
          s.setCounts(r?.counts ?? null);
          s.setUnread(typeof r?.unread === "number" ? r.unread : 0);
        },
        () => undefined,
      );
    };
    refresh();
    const t = setInterval(refresh, MONITOR_REREAD_MS);
    window.addEventListener("focus", refresh);
    return () => {
      clearInterval(t);
      window.removeEventListener("focus", refresh);
    };
  }, [open]);
  const bad = badCount(counts);
  const title = unread > 0 ? `${unread} 条未读通知` : bad > 0 ? `${bad} 个监控异常` : "监控";
  return (
    <Button
      kind="plain"
      type="button"
      className="titlebar-action"
      data-testid="monitor-entry"
      aria-pressed={open}
      title={title}
      onClick={openModal}
    >
      监控
      {unread > 0 ? (
        <span className="count-badge red" title={title}>
          {countBadge(unread)}
        </span>
      ) : bad > 0 ? (
        <i className="unread-dot" title={title} />
      ) : null}
    </Button>
  );
}
