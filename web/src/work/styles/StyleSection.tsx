// The style library: a strip of cards that fits its width, and a picker with search.
import { useEffect, useState, useEffectEvent } from "react";
import { useAsyncData } from "../../lib/useAsyncData";
import { useElementWidth } from "../../lib/useElementWidth";
import type { WorkApi } from "../client";
import { WorkDialog } from "../widgets";
import {
  AUTO_DESC,
  AUTO_LABEL,
  AUTO_STYLE,
  autoCardMatches,
  cardRowFit,
  pickStyle,
  searchStyles,
  selectedStyle,
  styleDisplayName,
  stylePickText,
  styleRowItems,
  type Style,
} from "./rules";
import { Button } from "../../widgets/Button";

export function useStyleLibrary(client: WorkApi | undefined, initial: Style[] | undefined, scope: string) {
  const styleList = client?.styleList;
  const { data, loading, error } = useAsyncData<Style[]>(
    async () => {
      if (!styleList) throw new Error("这个环境没有接上风格库命令。");
      const r = (await styleList(scope)) as Style[] | { styles?: unknown } | null;
      return Array.isArray(r) ? r : Array.isArray(r?.styles) ? r.styles : [];
    },
    scope,
    { enabled: !initial },
  );
  return { styles: data ?? initial ?? [], loading, error };
}

function StyleThumb({ style, grid }: { style: Style | null; grid?: boolean }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (!style)
    return (
      <div className="wk-style-pic" style={grid ? { height: 140 } : undefined}>
        ✨{grid && <span style={{ fontSize: 11 }}>交给机器人判断</span>}
      </div>
    );
  const url = style.preview_url;
  return (
    <div className="wk-style-pic" style={grid ? { height: 140 } : undefined}>
      {url && failed !== url ? (
        <img src={url} alt="" onError={() => setFailed(url)} />
      ) : (
        <span>{styleDisplayName(style.name, 8)}</span>
      )}
    </div>
  );
}

export function StyleCard({
  style,
  selected,
  grid,
  onPick,
}: {
  style: Style | null;
  selected: boolean;
  grid?: boolean;
  onPick: () => void;
}) {
  const label = style ? styleDisplayName(style.name, grid ? 12 : 8) : AUTO_LABEL;
  const title = style ? `${style.name}（${style.num ?? ""}）` : AUTO_DESC;
  return (
    <Button
      kind="tile"
      className={`wk-style-card${selected ? " on" : ""}`}
      style={grid ? { width: 140, height: 172 } : undefined}
      title={title}
      aria-label={style ? undefined : AUTO_DESC}
      aria-pressed={selected}
      onClick={onPick}
    >
      <StyleThumb style={style} grid={grid} />
      <div className="wk-style-label" style={grid ? { height: 28, lineHeight: "28px" } : undefined}>
        {label}
      </div>
    </Button>
  );
}

export function StylePickerDialog({
  open,
  styles,
  selectedId,
  onCancel,
  onConfirm,
  title = "选择风格",
}: {
  open: boolean;
  styles: Style[];
  selectedId: string | null;
  onCancel: () => void;
  onConfirm: (id: string | null) => void;
  title?: string;
}) {
  const [working, setWorking] = useState<string | null>(selectedId);
  const [query, setQuery] = useState("");
  // Each opening starts from the style chosen then.
  const start = useEffectEvent(() => {
    setWorking(selectedId);
    setQuery("");
  });
  useEffect(() => {
    if (open) start();
  }, [open]);
  if (!open) return null;
  const list = searchStyles(styles, query);
  const showAuto = autoCardMatches(query);
  return (
    <WorkDialog
      onClose={onCancel}
      level={56}
      className="wk-dialog"
      style={{ width: 760, height: 560 }}
      label={title}
      onKeyDown={(e) => e.key === "Enter" && onConfirm(working)}
    >
      <div className="wk-dialog-head">
        <span className="wk-grow">{title}</span>
        <input
          className="wk-input"
          style={{ width: 220, height: 30, padding: "0 8px" }}
          placeholder="搜索风格名或编号"
          aria-label="搜索风格"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
        <Button kind="close" title="关闭" onClick={onCancel}>
          ×
        </Button>
      </div>
      <div className="wk-dialog-body">
        {!list.length && !showAuto ? (
          <div className="wk-hint">{query.trim() ? `没有匹配「${query.trim()}」的风格。` : "风格库是空的。"}</div>
        ) : (
          <div style={{ display: "grid", gridTemplateColumns: "repeat(5, 140px)", gap: 8 }}>
            {showAuto && <StyleCard style={null} grid selected={!working} onPick={() => setWorking(null)} />}
            {list.map((s) => (
              <StyleCard
                key={s.id}
                style={s}
                grid
                selected={working === s.id}
                onPick={() => setWorking(pickStyle(working, s.id))}
              />
            ))}
          </div>
        )}
      </div>
      <div className="wk-dialog-foot">
        <span className="wk-grow">{stylePickText(selectedStyle(styles, working))}</span>
        <Button shape="field" onClick={onCancel}>
          取消
        </Button>
        <Button kind="primary" shape="field" onClick={() => onConfirm(working)}>
          确定
        </Button>
      </div>
    </WorkDialog>
  );
}

export function StyleRow({
  styles,
  selectedId,
  onPick,
  onOpenPicker,
  emptyHint = "这个环境没有接上风格库。",
}: {
  styles: Style[];
  selectedId: string | null;
  onPick: (id: string | null) => void;
  onOpenPicker: () => void;
  emptyHint?: string;
}) {
  const items = styleRowItems(styles, selectedId);
  const { ref: strip, width } = useElementWidth<HTMLDivElement>(items.length);
  if (!styles.length) return <div className="wk-hint">{emptyHint}</div>;
  const fit = cardRowFit(width - 120, items.length, 96);
  const autoOn = !selectedId || selectedId === AUTO_STYLE;
  return (
    <div style={{ display: "flex", gap: 8 }}>
      <div className="wk-style-strip" ref={strip} style={{ flex: 1, minWidth: 0 }}>
        {items
          .slice(0, Math.max(1, fit.visible))
          .map((it) =>
            it.auto ? (
              <StyleCard key="auto" style={null} selected={autoOn} onPick={() => onPick(null)} />
            ) : (
              <StyleCard
                key={it.style.id}
                style={it.style}
                selected={selectedId === it.style.id}
                onPick={() => onPick(pickStyle(selectedId, it.style.id))}
              />
            ),
          )}
      </div>
      {fit.showMore && (
        <Button
          shape="field"
          className="wk-style-more"
          style={{ height: 118 }}
          title="浏览全部风格"
          onClick={onOpenPicker}
        >
          更多风格
        </Button>
      )}
    </div>
  );
}

export function StyleSection({
  label = "风格",
  hint,
  scope,
  chosenId,
  onChange,
  client,
  initialStyles,
}: {
  label?: string;
  hint?: string;
  scope: string;
  chosenId: string | null;
  onChange: (id: string | null, style: Style | null) => void;
  client?: WorkApi;
  initialStyles?: Style[];
}) {
  const { styles, loading, error } = useStyleLibrary(client, initialStyles, scope);
  const [open, setOpen] = useState(false);
  const choose = (id: string | null) => onChange(id, selectedStyle(styles, id));
  return (
    <div className="wk-field" data-testid="style-section">
      <div className="wk-section-head">
        <b>{label}</b>
        {hint && <span className="wk-hint">{hint}</span>}
      </div>
      {error && !loading && <div className="wk-error-text">{error}</div>}
      <StyleRow
        styles={styles}
        selectedId={chosenId}
        onPick={choose}
        onOpenPicker={() => setOpen(true)}
        emptyHint={error || (loading ? "正在读风格库…" : "风格库是空的。")}
      />
      <StylePickerDialog
        open={open}
        styles={styles}
        selectedId={chosenId}
        onCancel={() => setOpen(false)}
        onConfirm={(id) => {
          setOpen(false);
          choose(id);
        }}
      />
    </div>
  );
}
