// The project pane's action bar: add references, the route and model, the agent, and
// "派单开工".
import type { RefObject } from "react";
import type { canSend } from "../jobs/rules";
import type { controlLabels, routeFaceLabel } from "../rules/video";
import { WorkActionBar } from "../widgets";
import { Button } from "../../widgets/Button";
import type { Assignee } from "./useWorkSources";

export type ProjectMenuKind = "add" | "route" | "assignee";

export function ProjectActions({
  labels,
  face,
  assignees,
  chosen,
  alias,
  check,
  sending,
  scrollRef,
  onFooterHeightChange,
  onMenu,
  onSend,
}: {
  labels: ReturnType<typeof controlLabels>;
  face: ReturnType<typeof routeFaceLabel>;
  assignees: Assignee[];
  chosen: { alias: string; name: string } | undefined;
  alias: string | null;
  check: ReturnType<typeof canSend>;
  sending: boolean;
  scrollRef: RefObject<HTMLElement | null>;
  onFooterHeightChange: (h: number) => void;
  onMenu: (kind: ProjectMenuKind, anchor: DOMRect) => void;
  onSend: () => void;
}) {
  const open = (kind: ProjectMenuKind) => (e: React.MouseEvent) =>
    onMenu(kind, (e.currentTarget as HTMLElement).getBoundingClientRect());
  return (
    <WorkActionBar scrollRef={scrollRef} onFooterHeightChange={onFooterHeightChange} info={null}>
      <Button shape="field" style={{ width: labels.add }} onClick={open("add")}>
        {labels.addLabel}
      </Button>
      <Button
        shape="field"
        style={{ width: labels.route }}
        title={face.title}
        aria-label="制作与模型"
        onClick={open("route")}
      >
        {face.text} ▾
      </Button>
      <Button
        shape="field"
        style={{ width: labels.assignee }}
        aria-label="交给谁"
        disabled={!assignees.length}
        onClick={open("assignee")}
      >
        {assignees.length ? (chosen ? chosen.name : "选择机器人") : "没有可用的机器人"} ▾
      </Button>
      <Button
        kind="primary"
        shape="field"
        style={{ width: labels.send }}
        disabled={!check.ok || sending}
        title={sending ? "正在发…" : check.ok ? `派单给 ${chosen?.name ?? alias}` : check.why}
        onClick={onSend}
      >
        {sending ? "发送中…" : labels.sendLabel}
      </Button>
    </WorkActionBar>
  );
}
