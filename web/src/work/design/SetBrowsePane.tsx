// A kept marketing set in its fixed order: drop single images from it, look at them large,
// reveal the files and export the whole set as one archive.
import { useEffect, useSyncExternalStore, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { defaultReveal, type WorkApi } from "../client";
import { AssetViewer } from "../viewer/AssetViewer";
import { WorkActionBar } from "../widgets";
import { SetBrowseController } from "./setBrowse";
import {
  exportableSetItems,
  NOTHING_TO_EXPORT,
  REMOVE_TIP,
  rowOf,
  setBrowseBarLine,
  setBrowseTitleLine,
  setItemCaption,
  visibleSetItems,
  type SetPage,
} from "./setRules";
import "./sets.css";
import { Button } from "../../widgets/Button";
import { useMadeFor } from "../../lib/useMadeFor";

export function DesignCrumbs({ parts, onBack, hint }: { parts: string[]; onBack?: () => void; hint?: string }) {
  return (
    <div className="wk-crumbs ds-crumbs" aria-label={parts.join(" › ")} data-testid="design-crumbs">
      {parts.map((p, i) => (
        <span key={i} className="ds-crumb-part">
          {i > 0 && <span className="wk-crumb-sep">›</span>}
          <span className={i === parts.length - 1 ? "ds-crumb-current" : "ds-crumb"}>{p}</span>
        </span>
      ))}
      {hint && <span className="wk-hint ds-crumb-hint">{hint}</span>}
      {onBack && (
        <Button shape="field" size="small" onClick={onBack} data-testid="set-browse-back">
          返回
        </Button>
      )}
    </div>
  );
}

export function DesignSetBrowsePane({
  api,
  setId,
  headerSlot,
  onBack,
  initialPage,
  reveal = defaultReveal,
}: {
  api: WorkApi;
  setId: string;
  headerSlot?: HTMLElement | null;
  onBack: () => void;
  initialPage?: SetPage | null;
  reveal?: (path: string) => Promise<unknown>;
}) {
  const ctl = useMadeFor([api, setId], () => new SetBrowseController(api, setId, reveal, initialPage));
  const s = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  useEffect(() => {
    ctl.mount();
    void ctl.load();
    return () => ctl.dispose();
  }, [ctl]);

  const crumbs = <DesignCrumbs parts={["设计", "营销套图", "按顺序浏览"]} onBack={onBack} />;
  const header: ReactNode = headerSlot ? createPortal(crumbs, headerSlot) : <div className="wk-header">{crumbs}</div>;
  const items = s.page?.items ?? [];
  const visible = visibleSetItems(items);
  const showable = exportableSetItems(items);
  const rows = showable.map(rowOf);
  const nothing = showable.length === 0;
  const downloadButton = (testId: string) => (
    <Button
      kind="primary"
      shape="field"
      disabled={s.downloading || nothing}
      title={nothing ? NOTHING_TO_EXPORT : "把这一套打成 zip"}
      onClick={() => void ctl.download()}
      data-testid={testId}
    >
      {s.downloading ? "正在打包…" : "下载整套"}
    </Button>
  );

  if (s.loading || (!s.page && !s.loadError)) {
    return (
      <div className="wk-pane" data-testid="set-browse">
        {header}
        <div className="wk-empty">正在读这一套…</div>
      </div>
    );
  }
  if (!s.page) {
    return (
      <div className="wk-pane" data-testid="set-browse">
        {header}
        <div className="wk-empty">
          <div className="wk-error-text" role="alert">
            {s.loadError || "这套图读不出来。"}
          </div>
          <Button shape="field" onClick={onBack}>
            返回
          </Button>
        </div>
      </div>
    );
  }
  return (
    <div className="wk-pane" data-testid="set-browse">
      {header}
      <div className="wk-scroll ds-browse" style={{ paddingBottom: 96 }}>
        <div className="ds-browse-head">
          <div className="ds-browse-title" data-testid="set-browse-title">
            {setBrowseTitleLine(s.page)}
          </div>
          {downloadButton("set-download-top")}
        </div>
        {s.exportLine && (
          <div className="ds-note" role="status" data-testid="set-export-line">
            {s.exportLine}
          </div>
        )}
        {s.revealError && <div className="wk-error-text">{s.revealError}</div>}
        {s.archiveError && (
          <div className="wk-error-text" role="alert" data-testid="set-archive-error">
            {s.archiveError}
          </div>
        )}
        {s.actionError && (
          <div className="wk-error-text" role="alert">
            {s.actionError}
          </div>
        )}
        {visible.length === 0 ? (
          <div className="wk-empty" data-testid="set-nothing">
            {NOTHING_TO_EXPORT}
          </div>
        ) : (
          <div className="ds-browse-list">
            {visible.map((item) => {
              const src = s.thumbs[item.absPath];
              const at = rows.findIndex((r) => r.absPath === item.absPath);
              return (
                <div key={item.itemId} className="ds-browse-item" data-testid="set-item" data-item={item.itemId}>
                  <div className="ds-browse-caption">{setItemCaption(item)}</div>
                  {item.missing ? (
                    <div className="ds-browse-missing">这张的文件不在磁盘上了</div>
                  ) : (
                    <Button
                      kind="tile"
                      className="ds-browse-pic"
                      title="点开看大图"
                      onClick={() => ctl.openViewer(Math.max(0, at))}
                    >
                      {src ? <img src={src} alt={item.title} /> : <span aria-hidden>▣</span>}
                    </Button>
                  )}
                  <div className="ds-browse-actions">
                    <Button
                      shape="field"
                      size="small"
                      disabled={item.missing}
                      onClick={() => ctl.openViewer(Math.max(0, at))}
                    >
                      看大图
                    </Button>
                    <Button
                      shape="field"
                      size="small"
                      disabled={item.missing}
                      onClick={() => void ctl.revealItem(item)}
                    >
                      在文件管理器中显示
                    </Button>
                    <Button
                      shape="field"
                      size="small"
                      title={REMOVE_TIP}
                      disabled={s.removing !== null}
                      aria-busy={s.removing === item.itemId}
                      onClick={() => void ctl.remove(item)}
                      data-testid="set-remove"
                    >
                      不保留这张
                    </Button>
                  </div>
                </div>
              );
            })}
          </div>
        )}
      </div>
      <WorkActionBar info={<span data-testid="set-bar-line">{setBrowseBarLine(items)}</span>}>
        {downloadButton("set-download")}
      </WorkActionBar>
      {s.viewer !== null && rows.length > 0 && (
        <AssetViewer
          items={rows}
          index={s.viewer}
          onIndexChange={(i) => ctl.openViewer(i)}
          onClose={() => ctl.openViewer(null)}
          reveal={reveal}
        />
      )}
    </div>
  );
}
