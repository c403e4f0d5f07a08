// The work page's left rail: video projects, the library's categories and the design tools.
import {
  CATEGORIES,
  DESIGN_NODES,
  openSection,
  SECTIONS,
  selectCategory,
  selectDesignNode,
  type WorkNav,
} from "../rules/nav";
import { formatLabel } from "../rules/video";
import { Button } from "../../widgets/Button";
import type { WorkProject } from "../client";

export function WorkRail({
  nav,
  onChange,
  projects,
  onSelectProject,
  onNewProject,
  onRemoveProject,
  width = 268,
}: {
  nav: WorkNav;
  onChange: (n: WorkNav) => void;
  projects: WorkProject[];
  onSelectProject: (id: string) => void;
  onNewProject: () => void;
  onRemoveProject: (p: WorkProject) => void;
  width?: number;
}) {
  return (
    <nav className="wk-rail" style={{ width }} data-testid="work-rail">
      {SECTIONS.map((s) => (
        <div key={s.key}>
          <Button
            kind="row"
            className={`wk-rail-section${nav.open === s.key ? " open" : ""}`}
            onClick={() => onChange(openSection(nav, s.key))}
          >
            {s.label}
          </Button>
          {nav.open === s.key && (
            <div className="wk-rail-items">
              {s.key === "video" && (
                <>
                  {!projects.length && (
                    <div className="wk-rail-note" style={{ padding: "4px 10px" }}>
                      还没有项目
                    </div>
                  )}
                  {projects.map((p) => (
                    <div
                      key={p.id}
                      className={`wk-rail-item wk-rail-project${nav.projectId === p.id ? " active" : ""}`}
                      title={p.absPath}
                      data-project={p.id}
                    >
                      <Button kind="row" className="wk-rail-open" onClick={() => onSelectProject(p.id)}>
                        <span className="wk-dot" title="空闲" />
                        <span className="wk-grow">{p.name}</span>
                        <span className="wk-chip">{formatLabel(p.format)}</span>
                      </Button>
                      <Button
                        kind="plain"
                        className="wk-rail-remove"
                        aria-label={`移除项目「${p.name}」`}
                        onClick={() => onRemoveProject(p)}
                      >
                        ×
                      </Button>
                    </div>
                  ))}
                  <Button kind="row" className="wk-rail-item wk-rail-new" onClick={onNewProject}>
                    ＋ 新建项目
                  </Button>
                </>
              )}
              {s.key === "materials" && (
                <>
                  {CATEGORIES.map((c) => (
                    <Button
                      kind="row"
                      key={c.key}
                      className={`wk-rail-item${nav.category === c.key ? " active" : ""}`}
                      onClick={() => onChange(selectCategory(nav, c.key))}
                    >
                      <span className="wk-grow">{c.label}</span>
                    </Button>
                  ))}
                  <div className="wk-rail-divider" />
                  <Button
                    kind="row"
                    className={`wk-rail-item${nav.category === "roles" ? " active" : ""}`}
                    onClick={() => onChange(selectCategory(nav, "roles"))}
                  >
                    <span className="wk-grow">角色</span>
                    <span className="wk-rail-note">固定角色</span>
                  </Button>
                </>
              )}
              {s.key === "design" &&
                DESIGN_NODES.map((d) => (
                  <Button
                    kind="row"
                    key={d.key}
                    className={`wk-rail-item${nav.designNode === d.key ? " active" : ""}`}
                    onClick={() => onChange(selectDesignNode(nav, d.key))}
                  >
                    <span className="wk-grow">{d.label}</span>
                  </Button>
                ))}
            </div>
          )}
        </div>
      ))}
    </nav>
  );
}
