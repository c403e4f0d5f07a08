// Creating and removing a project: the dialog, its request, and the failure shown in it.
import type { WorkApi, WorkProject } from "../client";
import { useDialogAction } from "../widgets";
import { defaultProjectName } from "../rules/video";
import { NewProjectDialog, RemoveProjectDialog } from "./dialogs";

export function NewProjectFlow({
  api,
  projects,
  onCancel,
  onCreated,
}: {
  api: WorkApi;
  projects: WorkProject[];
  onCancel: () => void;
  onCreated: (project: WorkProject) => void;
}) {
  const { busy, error, run } = useDialogAction();
  return (
    <NewProjectDialog
      initialName={defaultProjectName(
        new Date(),
        projects.map((p) => p.name),
      )}
      busy={busy}
      error={error}
      onCancel={onCancel}
      onCreate={(name, format) =>
        void run(async () => {
          const p = (await api.createProject!({ name, format })) as (WorkProject & { project?: WorkProject }) | null;
          const project = p?.project ?? p;
          // An empty answer would put a hole in the project list; the dialog says so instead.
          if (!project) throw new Error("新建项目没有返回项目");
          onCreated(project);
        })
      }
    />
  );
}

export function RemoveProjectFlow({
  api,
  project,
  onCancel,
  onRemoved,
}: {
  api: WorkApi;
  project: WorkProject;
  onCancel: () => void;
  onRemoved: (id: string) => void;
}) {
  const { busy, error, run } = useDialogAction();
  return (
    <RemoveProjectDialog
      project={project}
      busy={busy}
      error={error}
      onCancel={onCancel}
      onConfirm={() =>
        void run(async () => {
          await api.deleteProject!(project.id);
          onRemoved(project.id);
        })
      }
    />
  );
}
