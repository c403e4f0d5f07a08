// The project's reference list, or what to do while it has none.
import type { ProjectRef, WorkApi } from "../client";
import { RefList } from "../refs/RefList";
import { listHeadText } from "../refs/rules";
import { Button } from "../../widgets/Button";

export function ProjectRefs({
  api,
  projectId,
  refs,
  loaded,
  count,
  onRefs,
  onError,
  onAdd,
}: {
  api: WorkApi;
  projectId: string;
  refs: ProjectRef[];
  loaded: boolean;
  // Before the list is in, the project's own count.
  count: number;
  onRefs: (refs: ProjectRef[]) => void;
  onError: (text: string) => void;
  onAdd: (anchor: DOMRect) => void;
}) {
  return (
    <div className="wk-field">
      {loaded && refs.length === 0 ? (
        <div
          className="wk-empty"
          style={{ flex: "none", padding: 16, background: "var(--surface-alt)", borderRadius: 8 }}
        >
          <div className="wk-empty-title" style={{ fontSize: 14 }}>
            还没有参考素材。点「添加参考素材」从素材库挑。
          </div>
          <div className="wk-hint">加一张人像、一个场景，或一个角色（人像 + 音色一起）</div>
          <div className="wk-hint">没有参考素材，机器人会自己判断</div>
          <Button
            shape="field"
            size="small"
            onClick={(e) => onAdd((e.currentTarget as HTMLElement).getBoundingClientRect())}
          >
            ＋ 添加参考素材
          </Button>
        </div>
      ) : (
        <>
          <div className="wk-section-head">
            <b>{listHeadText(count)}</b>
            {count > 0 && <span className="wk-hint">拖动 ⠿ 排序 · Alt+↑/↓ 也可以</span>}
          </div>
          <RefList api={api} projectId={projectId} refs={refs} onRefs={onRefs} onError={onError} />
        </>
      )}
    </div>
  );
}
