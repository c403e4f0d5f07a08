// The right column of a video project: its finished videos (from output/) and the jobs
// still under way, with inline play, the system player, reveal and a keyboard menu.
import { useEffect, useMemo, useRef, useState } from "react";
import { toast as pageToast } from "../../widgets/toast";
import { copyText, errorText, makeReveal, type WorkApi, type WorkProject } from "../client";
import { JobCards } from "../jobs/JobCards";
import { partitionJobs, type Job } from "../jobs/rules";
import { formatShortNo, type Ticket } from "../../workbench/tickets";
import { firstEnabledIndex, INLINE_LIMIT, menuPosition, outputMenuItems, revealToast, type Output } from "./rules";
import { OutputMenu, type OutputMenuState } from "./OutputMenu";
import { OutputRow, type InlineMedia } from "./OutputRow";
import { useOutputScan } from "./useOutputScan";
import { Button } from "../../widgets/Button";

export function OutputsPanel({
  project,
  jobs,
  tickets,
  aliasNames,
  online,
  retryingId,
  api,
  onRetry,
  onOpenJob,
  onCancel,
  onDismiss,
  showToast = (t, type) => pageToast(t, type ?? "info", { durationMs: 3000 }),
  now = Date.now(),
}: {
  project: WorkProject | null;
  jobs: Job[];
  tickets: Ticket[];
  aliasNames: Record<string, string>;
  online: boolean;
  retryingId: string | null;
  api: WorkApi;
  onRetry: (j: Job) => void;
  onOpenJob: (j: Job) => void;
  onCancel: (j: Job, t: Ticket | undefined) => void;
  onDismiss: (j: Job) => void;
  showToast?: (t: string, type?: "error" | "success" | "info") => void;
  now?: number;
}) {
  const [selected, setSelected] = useState<string | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [media, setMedia] = useState<Record<string, InlineMedia>>({});
  const [menu, setMenu] = useState<OutputMenuState | null>(null);
  const rows = useRef<Record<string, HTMLDivElement | null>>({});
  const { outputs, scanning, scanError, scan } = useOutputScan({
    api,
    project,
    jobs,
    showToast,
    // A file that went away takes its open player with it.
    onScanned: (list) => setExpanded((x) => (x && list.some((o) => o.id === x && !o.missing) ? x : null)),
  });
  const reveal = useMemo(
    () =>
      makeReveal(async (path: string) => {
        const o = outputs.find((x) => x.absPath === path);
        if (!o || !api.openOutputDir) throw new Error("没有 IPC 层");
        await api.openOutputDir(o.id);
      }),
    [outputs, api],
  );
  useEffect(() => {
    setExpanded(null);
    setMedia({});
    setSelected(null);
  }, [project?.id]);

  const playInline = async (o: Output) => {
    if (o.missing) return showToast("文件已经不在磁盘上了", "error");
    if (typeof o.bytes === "number" && o.bytes > INLINE_LIMIT) return showToast("文件较大，用系统播放器打开", "info");
    setExpanded((x) => (x === o.id ? null : o.id));
    if (media[o.id]) return;
    if (!api.outputMedia) return setMedia((m) => ({ ...m, [o.id]: { error: "这个环境不能内联播放" } }));
    setMedia((m) => ({ ...m, [o.id]: {} }));
    try {
      const r = (await api.outputMedia(o.id)) as string | { url?: string } | null;
      const url = typeof r === "string" ? r : r?.url;
      setMedia((m) => ({ ...m, [o.id]: url ? { url } : { error: "没拿到播放地址" } }));
    } catch (e) {
      setMedia((m) => ({ ...m, [o.id]: { error: errorText(e) } }));
    }
  };
  const playSystem = async (o: Output) => {
    if (o.missing) return showToast("文件已经不在磁盘上了", "error");
    if (!api.openOutput) return showToast("这个环境打不开系统播放器", "error");
    try {
      await api.openOutput(o.id);
      showToast("已用系统播放器打开", "success");
    } catch (e) {
      showToast(errorText(e), "error");
    }
  };
  const run = async (key: string, o: Output) => {
    setMenu(null);
    if (key === "play") return playInline(o);
    if (key === "system-play") return playSystem(o);
    if (key === "copy-path")
      return showToast((await copyText(o.absPath)) ? "已复制路径" : "复制失败（剪贴板不可用）", "info");
    if (key === "open-dir") {
      const r = await reveal(o.absPath);
      if (!r.ok || r.via === "open-dir") await copyText(o.absPath);
      return showToast(revealToast(r), r.ok ? "success" : "error");
    }
    if (key === "locate") {
      setSelected(o.id);
      setHighlight(o.id);
      rows.current[o.id]?.scrollIntoView?.({ block: "center" });
      setTimeout(() => setHighlight((h) => (h === o.id ? null : h)), 1200);
    }
  };
  const openMenu = (o: Output, x: number, y: number) => {
    const items = outputMenuItems(o);
    const pos = menuPosition(x, y, items.length, window.innerWidth, window.innerHeight);
    setMenu({ id: o.id, x: pos.left, y: pos.top, focus: firstEnabledIndex(items) });
  };
  const part = partitionJobs(jobs, tickets);
  const menuOutput = menu ? outputs.find((o) => o.id === menu.id) : null;
  const menuItems = menuOutput ? outputMenuItems(menuOutput) : [];
  const jobAlias = (o: Output) => jobs.find((j) => j.id === o.sourceJobId)?.alias;

  return (
    <div className="wk-right" data-testid="outputs-panel">
      <div className="wk-col-head">
        <span className="wk-grow">成品 · {outputs.length} 个</span>
        <Button
          shape="field"
          size="small"
          title="重新扫描 output/ 目录"
          disabled={scanning || !project}
          onClick={() => void scan(true)}
        >
          <span className={scanning ? "wk-spin" : ""}>⟳</span> 刷新成品
        </Button>
      </div>
      <div className="wk-col-scroll">
        {part.active.length > 0 && (
          <>
            <div className="wk-hint">
              {part.pending.length > 0 && `生成中 · ${part.pending.length}`}
              {part.pending.length > 0 && part.failed.length > 0 && "　"}
              {part.failed.length > 0 && `失败 · ${part.failed.length}`}
            </div>
            <JobCards
              bare
              jobs={part.active}
              tickets={tickets}
              jobTickets={part.tickets}
              aliasNames={aliasNames}
              online={online}
              retryingId={retryingId}
              onRetry={onRetry}
              onOpen={onOpenJob}
              onCancel={onCancel}
              onDismiss={onDismiss}
              now={now}
            />
          </>
        )}
        {scanError && <div className="wk-error-text">扫描失败：{scanError}</div>}
        {!outputs.length && <div className="wk-hint">还没有成品。交给机器人之后，产物会出现在这里。</div>}
        {outputs.map((o) => {
          const ticket = o.sourceTicket ? tickets.find((t) => String(t.id) === String(o.sourceTicket)) : null;
          const alias = jobAlias(o);
          return (
            <OutputRow
              key={o.id}
              output={o}
              selected={selected === o.id}
              highlight={highlight === o.id}
              expanded={expanded === o.id}
              media={media[o.id]}
              source={{
                aliasName: alias ? aliasNames[alias] || alias : null,
                shortNo: ticket ? formatShortNo(ticket.short_no) : null,
              }}
              now={now}
              rowRef={(el) => void (rows.current[o.id] = el)}
              menuOpen={menu !== null}
              onSelect={() => setSelected(o.id)}
              onPlayInline={() => void playInline(o)}
              onPlaySystem={() => void playSystem(o)}
              onMenu={(x, y) => openMenu(o, x, y)}
            />
          );
        })}
      </div>
      {menu && menuOutput && (
        <OutputMenu
          menu={menu}
          items={menuItems}
          onMenu={setMenu}
          onClose={() => setMenu(null)}
          onRun={(key) => void run(key, menuOutput)}
          onDisabled={(hint) => showToast(hint, "info")}
        />
      )}
    </div>
  );
}
