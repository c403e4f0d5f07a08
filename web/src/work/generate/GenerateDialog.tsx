// The image generation dialog: prompt, count, aspect and model; candidates to review;
// the kept ones become assets of the folder, the rest are discarded.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import type { WorkApi } from "../client";
import { WorkDialog } from "../widgets";
import { GenerateController, type GenImage } from "./controller";
import {
  ASPECTS,
  blockedByNoImageModel,
  CANCEL_NOTE,
  canSubmitPrompt,
  categorySpecPlaceholder,
  COUNT_TIP,
  COUNTS,
  countHint,
  imageModelHint,
  imageModelLabel,
  KEEP_NOTE,
  NO_MODEL_TEXT,
  PROMPT_MAX,
  PROMPT_TIP,
} from "./rules";
import { Button } from "../../widgets/Button";

export function CandidateCell({
  image,
  thumb,
  checked,
  onToggle,
  onZoom,
}: {
  image: GenImage;
  thumb?: string | null;
  checked: boolean;
  onToggle: () => void;
  onZoom: () => void;
}) {
  if (!image.ok) {
    return (
      <div className="wk-cand bad" title={image.error}>
        <div>这一张没过审</div>
        <div className="wk-hint">{image.error || "接口没给原因"}</div>
      </div>
    );
  }
  return (
    <div className={`wk-cand${checked ? " on" : ""}`}>
      {thumb ? (
        <img src={thumb} alt={`候选 ${image.index + 1}`} title="放大" onClick={onZoom} />
      ) : (
        <span onClick={onZoom}>{image.width && image.height ? `${image.width}×${image.height}` : "没有预览"}</span>
      )}
      <label className="wk-cand-check">
        <input type="checkbox" checked={checked} onChange={onToggle} aria-label={`保留第 ${image.index + 1} 张`} />
        {image.index + 1}
      </label>
    </div>
  );
}

export function GenerateDialog(props: {
  api: WorkApi;
  category: string;
  categoryLabel: string;
  folder: string;
  folderLabel: string;
  initialPrompt?: string;
  onClose: (prompt: string) => void;
  onCommitted: (answer: any) => void;
}) {
  const ctl = useMemo(() => new GenerateController(props), []);
  const s = useSyncExternalStore(ctl.subscribe, ctl.getSnapshot);
  const [zoom, setZoom] = useState<number | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  useEffect(() => {
    void ctl.loadModels();
    return () => ctl.dispose();
  }, [ctl]);

  const opts = s.options;
  const busy = s.phase === "generating" || s.phase === "committing";
  const okCount = (s.result?.images ?? []).filter((i) => i.ok).length;
  const keep = ctl.keepIndexes();
  const width = s.phase === "reviewing" ? 820 : 560;
  const title = {
    prompt: `生成素材 · ${props.categoryLabel}`,
    generating: `正在生成 ${s.count} 张 · 已用 ${s.elapsed} 秒`,
    reviewing: `${s.result?.images.length ?? 0} 张候选中，保留哪些？`,
    committing: "正在保存…",
    failed: "没能生成",
  }[s.phase];
  const blocked = !canSubmitPrompt(s.prompt) || opts === null || blockedByNoImageModel(opts);
  const modelRow =
    opts === null ? (
      <div className="wk-hint">正在读取可用图片模型…</div>
    ) : opts.length === 0 ? (
      <div className="wk-error-text">{NO_MODEL_TEXT}</div>
    ) : opts.length === 1 ? (
      <div className="wk-hint">
        图片模型：{opts[0].label ?? opts[0].model} {opts[0].hint}
      </div>
    ) : (
      <div style={{ position: "relative" }}>
        <Button shape="field" size="small" onClick={() => setMenuOpen((v) => !v)}>
          {imageModelLabel(opts, s.choice)} ▾
        </Button>
        {menuOpen && (
          <div className="wk-menu" style={{ position: "absolute", top: 32, left: 0, width: 300 }}>
            <button className="wk-menu-item" onClick={() => (ctl.choose("auto"), setMenuOpen(false))}>
              <span className="wk-grow">自动（按优先级）</span>
              <span className="wk-menu-hint">当前：{opts[0].label ?? opts[0].model}</span>
            </button>
            {opts.map((o) => (
              <button key={o.model} className="wk-menu-item" onClick={() => (ctl.choose(o.model), setMenuOpen(false))}>
                <span className="wk-grow">{o.label ?? o.model}</span>
                <span className="wk-menu-hint">{o.hint}</span>
              </button>
            ))}
          </div>
        )}
        <div className="wk-hint">{imageModelHint(opts, s.choice)}</div>
      </div>
    );

  return (
    <WorkDialog
      onClose={() => ctl.requestClose()}
      className="wk-dialog"
      style={{ width, maxWidth: "calc(100vw - 32px)" }}
      label="生成素材"
      data-testid="generate-dialog"
    >
      <div className="wk-dialog-head">
        <span className="wk-grow" data-testid="generate-title">
          {title}
        </span>
        <button
          className="wk-close"
          disabled={busy}
          title={busy ? "生成中，可先取消" : "关闭"}
          onClick={() => ctl.requestClose()}
        >
          ×
        </button>
      </div>
      <div className="wk-dialog-body">
        {s.phase === "prompt" && (
          <>
            <div className="wk-field">
              <span className="wk-label">目标文件夹</span>
              <span>
                {props.folderLabel} <span className="wk-hint">只能在当前类别内</span>
              </span>
            </div>
            <div className="wk-field">
              <textarea
                className="wk-textarea"
                rows={5}
                autoFocus
                maxLength={PROMPT_MAX}
                value={s.prompt}
                placeholder={categorySpecPlaceholder(props.category)}
                onChange={(e) => ctl.set({ prompt: e.target.value })}
                onKeyDown={(e) => (e.ctrlKey || e.metaKey) && e.key === "Enter" && void ctl.generate()}
              />
              <div style={{ display: "flex" }}>
                <span className="wk-hint" style={{ flex: 1 }}>
                  {PROMPT_TIP}
                </span>
                <span className="wk-hint">{s.prompt.trim().length}/2000</span>
              </div>
            </div>
            <div className="wk-field">
              <span className="wk-label">模型</span>
              {modelRow}
            </div>
            <div className="wk-field">
              <span className="wk-label">张数</span>
              <div className="wk-choices">
                {COUNTS.map((n) => (
                  <button
                    key={n}
                    className={`wk-choice${s.count === n ? " on" : ""}`}
                    onClick={() => ctl.set({ count: n })}
                  >
                    {n} 张
                  </button>
                ))}
                <span className="wk-hint" style={{ alignSelf: "center" }}>
                  {countHint(s.count)} · {COUNT_TIP}
                </span>
              </div>
            </div>
            <div className="wk-field">
              <span className="wk-label">比例</span>
              <div className="wk-choices">
                {ASPECTS.map((a) => (
                  <button
                    key={a}
                    className={`wk-choice${s.aspect === a ? " on" : ""}`}
                    onClick={() => ctl.set({ aspect: a })}
                  >
                    {a}
                  </button>
                ))}
              </div>
            </div>
          </>
        )}
        {s.phase === "generating" && (
          <>
            <div>{s.count} 张一起在跑，通常 13~22 秒</div>
            <div className="wk-cands" style={{ gridTemplateColumns: "1fr 1fr" }}>
              {Array.from({ length: s.count }, (_, i) => (
                <div key={i} className="wk-cand wk-pulse" />
              ))}
            </div>
            <div className="wk-hint">{CANCEL_NOTE}</div>
            {s.hint && <div className="wk-hint">{s.hint}</div>}
          </>
        )}
        {(s.phase === "reviewing" || s.phase === "committing") && s.result && (
          <>
            <div className="wk-hint">提示词：{s.prompt}</div>
            {s.result.model && (
              <div className="wk-hint">
                模型：{opts?.find((o) => o.model === s.result!.model)?.label ?? s.result.model}
              </div>
            )}
            {s.banner && <div className="wk-error-text">{s.banner}</div>}
            <div className="wk-cands" style={{ gridTemplateColumns: "repeat(4, 1fr)" }}>
              {s.result.images.map((img) => (
                <CandidateCell
                  key={img.index}
                  image={img}
                  thumb={img.tmpPath ? s.previews[img.tmpPath] : null}
                  checked={s.selected.includes(img.index)}
                  onToggle={() => ctl.toggle(img.index)}
                  onZoom={() => setZoom(img.index)}
                />
              ))}
            </div>
            <div style={{ display: "flex", gap: 8, alignItems: "center" }}>
              <Button shape="field" size="small" onClick={() => ctl.selectAll(true)}>
                全选
              </Button>
              <Button shape="field" size="small" onClick={() => ctl.selectAll(false)}>
                全不选
              </Button>
              <span className="wk-hint">
                已选 {keep.length} / {okCount}
              </span>
              <span className="wk-hint" style={{ marginLeft: "auto" }}>
                {KEEP_NOTE}
              </span>
            </div>
            {s.phase === "committing" && <div className="wk-hint">正在保存选中的 {keep.length} 张…</div>}
          </>
        )}
        {s.phase === "failed" && (
          <>
            <div className="wk-error-text" style={{ fontSize: 14 }} data-testid="generate-error">
              {s.error?.text || "生成失败"}
            </div>
            <div className="wk-hint">已用 {s.elapsed} 秒 · 提示词保留在弹窗里（关掉再点「✨ 生成」还在）</div>
          </>
        )}
      </div>
      <div className="wk-dialog-foot">
        {s.phase === "prompt" && (
          <>
            <span className="wk-grow">Ctrl/⌘ + Enter 生成</span>
            <Button shape="field" onClick={() => ctl.requestClose()}>
              取消
            </Button>
            <Button
              kind="primary"
              shape="field"
              disabled={blocked}
              title={opts === null ? "正在读取可用图片模型…" : opts.length === 0 ? NO_MODEL_TEXT : ""}
              onClick={() => void ctl.generate()}
            >
              生成
            </Button>
          </>
        )}
        {s.phase === "generating" && (
          <>
            <span className="wk-grow" />
            <Button shape="field" disabled={s.cancelling} onClick={() => ctl.cancel()}>
              {s.cancelling ? "正在取消…" : "取消"}
            </Button>
          </>
        )}
        {(s.phase === "reviewing" || s.phase === "committing") && (
          <>
            <span className="wk-grow" />
            <Button shape="field" disabled={s.phase === "committing"} onClick={() => ctl.set({ confirmDiscard: true })}>
              全部丢弃
            </Button>
            <Button
              kind="primary"
              shape="field"
              disabled={!keep.length || s.phase === "committing"}
              onClick={() => void ctl.keep()}
            >
              {keep.length ? `保留选中的 ${keep.length} 张` : "一张都没选"}
            </Button>
          </>
        )}
        {s.phase === "failed" && (
          <>
            <span className="wk-grow" />
            <Button shape="field" onClick={() => ctl.requestClose()}>
              关闭
            </Button>
            <Button kind="primary" shape="field" onClick={() => void ctl.generate()}>
              重新生成
            </Button>
          </>
        )}
      </div>
      {zoom !== null && (
        <WorkDialog level={51} onClose={() => setZoom(null)} label="候选大图">
          {(() => {
            const img = s.result?.images.find((i) => i.index === zoom);
            const url = img?.tmpPath ? s.previews[img.tmpPath] : null;
            return url ? (
              <img
                src={url}
                alt="候选大图"
                style={{ maxWidth: "90vw", maxHeight: "88vh" }}
                onClick={() => setZoom(null)}
              />
            ) : (
              <div onClick={() => setZoom(null)}>这一张读不出预览</div>
            );
          })()}
        </WorkDialog>
      )}
      {s.confirmDiscard && (
        <WorkDialog
          level={52}
          onClose={() => ctl.set({ confirmDiscard: false })}
          className="wk-dialog"
          style={{ width: 380 }}
          label="关闭将丢弃全部候选，确定？"
        >
          <div className="wk-dialog-head">关闭将丢弃全部候选，确定？</div>
          <div className="wk-dialog-body">选中的图不会入库，临时文件会被一起删掉。</div>
          <div className="wk-dialog-foot">
            <span className="wk-grow" />
            <Button shape="field" onClick={() => ctl.set({ confirmDiscard: false })}>
              继续挑
            </Button>
            <Button kind="danger" shape="field" onClick={() => void ctl.discardAll()}>
              丢弃并关闭
            </Button>
          </div>
        </WorkDialog>
      )}
    </WorkDialog>
  );
}
