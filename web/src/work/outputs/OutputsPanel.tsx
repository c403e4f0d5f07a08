// The right column of a video project: its finished videos (from output/) and the jobs
// still under way, with inline play, the system player, reveal and a keyboard menu.
import { useEffect, useMemo, useRef, useState } from "react";
import { toast as pageToast } from "../../widgets/toast";
import { Menu } from "../../widgets/Menu";
import { copyText, errorText, makeReveal, type WorkApi } from "../client";
import { JobCards } from "../jobs/JobCards";
import { partitionJobs, type Job } from "../jobs/rules";
import { formatShortNo } from "../../workbench/tickets";
import {
  absoluteTime,
  createScanSequence,
  elideName,
  firstEnabledIndex,
  INLINE_LIMIT,
  menuPosition,
  metaLine,
  nextEnabledIndex,
  outputMenuItems,
  relativeTime,
  revealToast,
  rowTone,
  shortDuration,
  sortOutputs,
  sourceLine,
  type Output,
} from "./rules";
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
  project: any | null;
  jobs: Job[];
  tickets: any[];
  aliasNames: Record<string, string>;
  online: boolean;
  retryingId: string | null;
  api: WorkApi;
  onRetry: (j: Job) => void;
  onOpenJob: (j: Job) => void;
  onCancel: (j: Job, t: any) => void;
  onDismiss: (j: Job) => void;
  showToast?: (t: string, type?: "error" | "success" | "info") => void;
  now?: number;
}) {
  const [outputs, setOutputs] = useState<Output[]>([]);
  const [scanning, setScanning] = useState(false);
  const [scanError, setScanError] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [media, setMedia] = useState<Record<string, { url?: string; error?: string }>>({});
  const [menu, setMenu] = useState<{ id: string; x: number; y: number; focus: number } | null>(null);
  const seq = useMemo(createScanSequence, []);
  const rows = useRef<Record<string, HTMLDivElement | null>>({});
  const reveal = useMemo(
    () =>
      makeReveal(async (path: string) => {
        const o = outputs.find((x) => x.absPath === path);
        if (!o || !api.openOutputDir) throw new Error("没有 IPC 层");
        await api.openOutputDir(o.id);
      }),
    [outputs, api],
  );

  const scan = async (loud: boolean) => {
    if (!project || !api.scanProjectOutputs) return;
    const n = seq.next();
    setScanning(true);
    try {
      const r: any = await api.scanProjectOutputs(project.id);
      if (!seq.isCurrent(n)) return;
      const list = sortOutputs(Array.isArray(r?.outputs) ? r.outputs : []);
      setOutputs(list);
      // A file that went away takes its open player with it.
      setExpanded((x) => (x && list.some((o) => o.id === x && !o.missing) ? x : null));
      setScanError("");
      if (loud && Number(r?.added) > 0) showToast(`发现 ${r.added} 个新成品`, "success");
    } catch (e) {
      if (seq.isCurrent(n)) setScanError(errorText(e));
    } finally {
      if (seq.isCurrent(n)) setScanning(false);
    }
  };
  useEffect(() => {
    setOutputs([]);
    setExpanded(null);
    setMedia({});
    setSelected(null);
    setScanError("");
    void scan(false);
  }, [project?.id]);
  const signature = jobs.map((j) => `${j.id}:${j.state}:${j.ticketId ?? ""}`).join("|");
  const firstSig = useRef(true);
  useEffect(() => {
    if (firstSig.current) {
      firstSig.current = false;
      return;
    }
    if (jobs.length) void scan(false);
  }, [signature]);

  const playInline = async (o: Output) => {
    if (o.missing) return showToast("文件已经不在磁盘上了", "error");
    if (typeof o.bytes === "number" && o.bytes > INLINE_LIMIT) return showToast("文件较大，用系统播放器打开", "info");
    setExpanded((x) => (x === o.id ? null : o.id));
    if (media[o.id]) return;
    if (!api.outputMedia) return setMedia((m) => ({ ...m, [o.id]: { error: "这个环境不能内联播放" } }));
    setMedia((m) => ({ ...m, [o.id]: {} }));
    try {
      const r: any = await api.outputMedia(o.id);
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
          const name = o.relPath.split("/").pop() ?? o.relPath;
          const ticket = o.sourceTicket ? tickets.find((t) => String(t.id) === String(o.sourceTicket)) : null;
          const alias = jobAlias(o);
          return (
            <div key={o.id}>
              <div
                ref={(el) => void (rows.current[o.id] = el)}
                className={`wk-out${selected === o.id ? " selected" : ""}${highlight === o.id ? " highlight" : ""}${o.missing ? " missing" : ""}`}
                tabIndex={0}
                data-output={o.id}
                title={`${o.relPath} · ${absoluteTime(o.createdAt)}`}
                onClick={() => {
                  setSelected(o.id);
                  if (!o.missing) void playInline(o);
                }}
                onDoubleClick={() => void playSystem(o)}
                onContextMenu={(e) => {
                  e.preventDefault();
                  openMenu(o, e.clientX, e.clientY);
                }}
                onKeyDown={(e) => {
                  if (e.key === "ContextMenu" || (e.shiftKey && e.key === "F10")) {
                    e.preventDefault();
                    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                    openMenu(o, r.left + 12, r.top + 12);
                  } else if (e.key === "Enter" && !menu) void playInline(o);
                }}
              >
                <div className="wk-out-tone" style={{ background: rowTone(o) }} />
                <div className="wk-out-play">
                  ▶<span>{shortDuration(o.durationMs)}</span>
                </div>
                <div className="wk-out-body">
                  <div className="wk-out-name">{elideName(name)}</div>
                  <div className="wk-out-meta">{metaLine(o)}</div>
                  <div className="wk-out-meta">
                    {o.missing
                      ? "文件已丢失"
                      : sourceLine(o, {
                          aliasName: alias ? aliasNames[alias] || alias : null,
                          shortNo: ticket ? formatShortNo(ticket.short_no) : null,
                        })}
                  </div>
                  <div className="wk-out-meta">{relativeTime(o.createdAt, now)}</div>
                </div>
                <button
                  className="wk-out-more"
                  aria-label="更多操作"
                  title="更多操作"
                  onMouseDown={(e) => e.stopPropagation()}
                  onClick={(e) => {
                    e.stopPropagation();
                    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                    openMenu(o, r.right - 196, r.bottom);
                  }}
                >
                  ⋯
                </button>
              </div>
              {expanded === o.id && (
                <div className="wk-out-player">
                  {media[o.id]?.url ? (
                    <video src={media[o.id].url} controls preload="metadata" data-testid="inline-player" />
                  ) : media[o.id]?.error ? (
                    <div className="wk-hint">
                      {media[o.id].error}{" "}
                      <Button shape="field" size="small" onClick={() => void playSystem(o)}>
                        用系统播放器
                      </Button>
                    </div>
                  ) : (
                    <div className="wk-hint">正在读文件…</div>
                  )}
                </div>
              )}
            </div>
          );
        })}
      </div>
      {menu && menuOutput && (
        <Menu
          onClose={() => setMenu(null)}
          className="wk-menu"
          style={{ width: 196, left: menu.x, top: menu.y }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              setMenu({ ...menu, focus: nextEnabledIndex(menuItems, menu.focus, e.key === "ArrowDown" ? 1 : -1) });
            } else if (e.key === "Enter" || e.key === " ") {
              e.preventDefault();
              const it = menuItems[menu.focus];
              if (it && !it.disabled) void run(it.key, menuOutput);
            }
          }}
        >
          {menuItems.map((it, i) => (
            <button
              key={it.key}
              role="menuitem"
              tabIndex={-1}
              className={`wk-menu-item${it.disabled ? " disabled" : ""}${menu.focus === i ? " focused" : ""}`}
              style={{ minHeight: 30 }}
              title={it.hint}
              onMouseEnter={() => !it.disabled && setMenu({ ...menu, focus: i })}
              onClick={() =>
                it.disabled ? showToast(it.hint || "这一项现在不能用", "info") : void run(it.key, menuOutput)
              }
            >
              <span className="wk-grow">{it.label}</span>
            </button>
          ))}
        </Menu>
      )}
    </div>
  );
}
