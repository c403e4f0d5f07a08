// A running or finished design job: progress, one section per template, the images that
// did not come out with their reasons, and keeping the ticked ones in the material library.
import { useEffect, useRef, useState } from "react";
import { SwapButton } from "../../widgets/SwapButton";
import { errorText, type WorkApi } from "../client";
import { AssetViewer } from "../viewer/AssetViewer";
import { WorkActionBar } from "../widgets";
import {
  designCanRetryItem,
  designCommitLine,
  designCommitStatusOf,
  designFailedItems,
  designJobErrorText,
  designJobLevelErrorText,
  designJobLive,
  designJobProgressLine,
  designKeepSelectionLine,
  designOkItems,
  designResultGroups,
  designResultSelected,
  designTemplateById,
  designWorkingItems,
  pendingRow,
  RESULT_HINT,
  secondsText,
  type CommitResult,
  type DesignItem,
  type DesignJob,
  type DesignTemplate,
} from "./rules";
import "./core.css";
import { Button, buttonClass } from "../../widgets/Button";

const STATUS_CHIP: Record<string, string> = { queued: "排队中", running: "生成中", cancelled: "已取消" };
const COMMIT_TEXT: Record<string, string> = { imported: "已入库", skipped: "重复，已跳过", not_kept: "不保留" };

export interface ResultViewProps {
  job: DesignJob;
  templates: DesignTemplate[];
  api: WorkApi;
  elapsedSec: number;
  jobError?: string | null;
  actionError?: string | null;
  onCancel: () => void;
  onRetry: (itemId: string) => void;
  onBack: () => void;
  onOpenMaterial: (folderRel: string) => void;
  onBrowseSet?: (setId: string) => void;
}

export function DesignResultView({
  job,
  templates,
  api,
  elapsedSec,
  jobError = null,
  actionError = null,
  onCancel,
  onRetry,
  onBack,
  onOpenMaterial,
  onBrowseSet,
}: ResultViewProps) {
  const [unticked, setUnticked] = useState<Set<string>>(() => new Set());
  const [thumbs, setThumbs] = useState<Record<string, string | null>>({});
  const asked = useRef(new Set<string>());
  const [viewIndex, setViewIndex] = useState<number | null>(null);
  const [committing, setCommitting] = useState(false);
  const [commit, setCommit] = useState<CommitResult | null>(null);
  const [commitError, setCommitError] = useState<string | null>(null);
  const jobRef = useRef(job.id);
  jobRef.current = job.id;

  // Everything the view holds belongs to one job.
  useEffect(() => {
    setUnticked(new Set());
    setThumbs({});
    asked.current = new Set();
    setViewIndex(null);
    setCommitting(false);
    setCommit(null);
    setCommitError(null);
  }, [job.id]);

  useEffect(() => {
    if (!api.thumb) return;
    const id = job.id;
    let on = true;
    for (const item of designOkItems(job)) {
      const path = item.pendingPath;
      if (!path || asked.current.has(item.id)) continue;
      asked.current.add(item.id);
      api.thumb(path).then(
        (url) => on && jobRef.current === id && setThumbs((t) => ({ ...t, [item.id]: url })),
        () => on && jobRef.current === id && setThumbs((t) => ({ ...t, [item.id]: null })),
      );
    }
    return () => {
      on = false;
    };
  }, [job, api]);

  const groups = designResultGroups(job, templates);
  const okItems = designOkItems(job);
  const selected = designResultSelected(job, unticked);
  const failed = designFailedItems(job);
  const working = designWorkingItems(job);
  const live = designJobLive(job);
  const nameOf = (templateId: string) => designTemplateById(templates, templateId)?.name || templateId;
  const rows = okItems.filter((i) => i.pendingPath).map((i) => ({ item: i, row: pendingRow(i, nameOf(i.templateId)) }));

  const openItem = (item: DesignItem) => {
    if (!item.pendingPath) return;
    const at = rows.findIndex((r) => r.item.id === item.id);
    const fallback = Math.min(
      okItems.findIndex((i) => i.id === item.id),
      rows.length - 1,
    );
    setViewIndex(at >= 0 ? at : Math.max(0, fallback));
  };
  const toggle = (id: string) => {
    setUnticked((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
    setCommit(null);
    setCommitError(null);
  };
  const retry = (id: string) => {
    setCommit(null);
    setCommitError(null);
    onRetry(id);
  };
  const keep = async () => {
    if (committing) return;
    if (!api.designJobCommit) return setCommitError("这个环境没有接上保留命令。");
    if (!selected.length) return;
    const id = job.id;
    setCommitting(true);
    setCommitError(null);
    try {
      const answer = await api.designJobCommit(
        id,
        selected.map((i) => i.id),
      );
      if (jobRef.current === id) setCommit(answer);
    } catch (e) {
      if (jobRef.current === id) setCommitError(errorText(e));
    } finally {
      if (jobRef.current === id) setCommitting(false);
    }
  };

  const chip = STATUS_CHIP[job.status] ?? "已完成";
  return (
    <div className="wk-pane" data-testid="design-result">
      <div className="wk-scroll dz-scroll dz-result">
        <div className="dz-status">
          <div className="dz-status-top">
            <span data-testid="design-progress">{designJobProgressLine(job)}</span>
            <span className="wk-hint">已用 {elapsedSec} 秒</span>
            <span className={`wk-chip dz-chip-${job.status}`}>{chip}</span>
            <span className="wk-grow" style={{ flex: 1 }} />
            {commit && onBrowseSet && commit.setId && (
              <Button shape="field" size="small" onClick={() => onBrowseSet(commit.setId!)}>
                按顺序浏览整套
              </Button>
            )}
            {live && (
              <Button shape="field" size="small" onClick={onCancel}>
                取消
              </Button>
            )}
            <Button shape="field" size="small" onClick={onBack}>
              返回编辑
            </Button>
          </div>
          {live && (
            <div className="wk-hint">
              还在生成：成功的图会实时加进来（已完成的默认勾选）。取消只停还在排队的；
              正在生成的仍会计费，出图后不会保存。
            </div>
          )}
          {working.length > 0 && <div className="wk-hint">还在跑 {working.length} 张</div>}
          {jobError && <div className="wk-error-text">{designJobLevelErrorText(jobError)}</div>}
          {actionError && <div className="wk-error-text">{actionError}</div>}
        </div>
        <div className="dz-result-hint">{RESULT_HINT}</div>
        {groups.map((g) => {
          const ok = g.items.filter((i) => i.status === "ok");
          return (
            <section key={g.templateId} className="dz-group" data-testid="design-group">
              <div className="wk-section-head">
                <b>{g.name}</b>
                <span>
                  {g.ok}/{g.total}
                </span>
              </div>
              {!ok.length ? (
                <div className="wk-hint">还没有成功的图</div>
              ) : (
                <div className="dz-cards">
                  {ok.map((item) => {
                    const on = !unticked.has(item.id);
                    const status = designCommitStatusOf(item, commit);
                    const entry = commit?.items?.find((e) => e.itemId === item.id);
                    const url = thumbs[item.id];
                    return (
                      <div key={item.id} className={`dz-card${on ? " on" : ""}`} data-testid="design-ok-card">
                        <label className="dz-keep">
                          <input type="checkbox" checked={on} onChange={() => toggle(item.id)} />
                          保留
                        </label>
                        <button
                          className="dz-pic"
                          title={item.pendingPath ? "点开看大图" : "候选图已经不在了"}
                          onClick={() => openItem(item)}
                        >
                          {url ? <img src={url} alt={`${g.name} 第 ${item.shotIndex + 1} 张`} /> : <span>🖼</span>}
                        </button>
                        <div className="dz-card-meta">
                          <span>{item.size}</span>
                          <span>第 {item.shotIndex + 1} 张</span>
                          {secondsText(item.ms) && <span>{secondsText(item.ms)}</span>}
                        </div>
                        {status && COMMIT_TEXT[status] && (
                          <div className={`dz-card-commit${status === "imported" ? "" : " muted"}`}>
                            {COMMIT_TEXT[status]}
                          </div>
                        )}
                        {entry?.fileName && <div className="wk-hint dz-file">{entry.fileName}</div>}
                      </div>
                    );
                  })}
                </div>
              )}
            </section>
          );
        })}
        {failed.length > 0 && (
          <section className="dz-group dz-failed" data-testid="design-failed">
            <div className="wk-section-head">
              <b>没出的图</b>
              <span>{failed.length} 张</span>
            </div>
            {failed.map((item) => {
              const can = designCanRetryItem(item);
              return (
                <div key={item.id} className="dz-failed-row" data-testid="design-failed-row">
                  <div className="dz-failed-text">
                    <div>
                      {nameOf(item.templateId)} · 第 {item.shotIndex + 1} 张 · {item.size}
                    </div>
                    <div className="wk-error-text">{designJobErrorText(item.errorCode, item.errorMessage)}</div>
                  </div>
                  <Button
                    shape="field"
                    size="small"
                    disabled={!can}
                    title={can ? "只重试这一张" : "这张不再重试（已试过 3 次或是任务级错误）"}
                    onClick={() => retry(item.id)}
                  >
                    重试这张
                  </Button>
                </div>
              );
            })}
          </section>
        )}
        <div style={{ height: 110 }} />
      </div>
      <WorkActionBar
        testId="design-keep-bar"
        info={
          <span>
            <span data-testid="design-keep-line">{designKeepSelectionLine(selected.length)}</span>
            {commit && (
              <span className="dz-commit-line" data-testid="design-commit-line">
                {" "}
                {designCommitLine(commit)}
              </span>
            )}
            {commitError && <span className="wk-error-text"> {commitError}</span>}
          </span>
        }
      >
        {commit && (
          <Button shape="field" onClick={() => onOpenMaterial(commit.folderRel ?? "")}>
            在素材库中打开
          </Button>
        )}
        <SwapButton
          className={buttonClass({ shape: "field", kind: "primary" })}
          data-testid="design-keep"
          disabled={committing || !selected.length}
          title={
            committing
              ? "正在把勾选的图写进素材库"
              : selected.length
                ? `把勾选的 ${selected.length} 张保留进素材库`
                : "先勾选要保留的图"
          }
          onClick={() => void keep()}
        >
          {committing ? (
            <>
              <span className="wk-spin" /> 正在写入素材库…
            </>
          ) : (
            "保留进素材库"
          )}
        </SwapButton>
      </WorkActionBar>
      {viewIndex !== null && rows.length > 0 && (
        <AssetViewer
          items={rows.map((r) => r.row)}
          index={viewIndex}
          onIndexChange={setViewIndex}
          onClose={() => setViewIndex(null)}
        />
      )}
    </div>
  );
}
