// The project's name, format and folder, shown in the page's header when it has a slot.
import { createPortal } from "react-dom";
import { formatAspect, formatName } from "../rules/video";
import type { WorkProject } from "../client";

export function ProjectHead({ project, headerSlot }: { project: WorkProject; headerSlot?: HTMLElement | null }) {
  const head = (
    <>
      <span className="wk-header-title" style={{ flex: "none" }}>
        {project.name}
      </span>
      <span className="wk-chip">
        {formatName(project.format)} {formatAspect(project.format)}
      </span>
      <span
        className="wk-hint"
        style={{ overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" }}
        title={project.absPath}
      >
        {project.absPath}
      </span>
    </>
  );
  return headerSlot ? createPortal(head, headerSlot) : <div className="wk-header">{head}</div>;
}
