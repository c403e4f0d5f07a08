// One template's section of the results: its good images, each ticked to keep or not, with
// what keeping did to it once the kept set is written.
import { designCommitStatusOf, secondsText, type CommitResult, type DesignItem, type ResultGroup } from "./rules";
import { Button } from "../../widgets/Button";

const COMMIT_TEXT: Record<string, string> = { imported: "已入库", skipped: "重复，已跳过", not_kept: "不保留" };

export function ResultGroupSection({
  group: { name, items, ok: okCount, total },
  unticked,
  thumbs,
  commit,
  onToggle,
  onOpen,
}: {
  group: ResultGroup;
  unticked: Set<string>;
  thumbs: Record<string, string | null>;
  commit: CommitResult | null;
  onToggle: (id: string) => void;
  onOpen: (item: DesignItem) => void;
}) {
  const ok = items.filter((i) => i.status === "ok");
  return (
    <section className="dz-group" data-testid="design-group">
      <div className="wk-section-head">
        <b>{name}</b>
        <span>
          {okCount}/{total}
        </span>
      </div>
      {!ok.length ? (
        <div className="wk-hint">还没有成功的图</div>
      ) : (
        <div className="dz-cards">
          {ok.map((item) => (
            <ResultCard
              key={item.id}
              name={name}
              item={item}
              on={!unticked.has(item.id)}
              url={thumbs[item.id]}
              commit={commit}
              onToggle={() => onToggle(item.id)}
              onOpen={() => onOpen(item)}
            />
          ))}
        </div>
      )}
    </section>
  );
}

function ResultCard({
  name,
  item,
  on,
  url,
  commit,
  onToggle,
  onOpen,
}: {
  name: string;
  item: DesignItem;
  on: boolean;
  url: string | null | undefined;
  commit: CommitResult | null;
  onToggle: () => void;
  onOpen: () => void;
}) {
  const status = designCommitStatusOf(item, commit);
  const entry = commit?.items?.find((e) => e.itemId === item.id);
  return (
    <div className={`dz-card${on ? " on" : ""}`} data-testid="design-ok-card">
      <label className="dz-keep">
        <input type="checkbox" checked={on} onChange={onToggle} />
        保留
      </label>
      <Button
        kind="tile"
        className="dz-pic"
        title={item.pendingPath ? "点开看大图" : "候选图已经不在了"}
        onClick={onOpen}
      >
        {url ? <img src={url} alt={`${name} 第 ${item.shotIndex + 1} 张`} /> : <span>🖼</span>}
      </Button>
      <div className="dz-card-meta">
        <span>{item.size}</span>
        <span>第 {item.shotIndex + 1} 张</span>
        {secondsText(item.ms) && <span>{secondsText(item.ms)}</span>}
      </div>
      {status && COMMIT_TEXT[status] && (
        <div className={`dz-card-commit${status === "imported" ? "" : " muted"}`}>{COMMIT_TEXT[status]}</div>
      )}
      {entry?.fileName && <div className="wk-hint dz-file">{entry.fileName}</div>}
    </div>
  );
}
