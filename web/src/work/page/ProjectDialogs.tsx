// Creating and removing a project: the dialog, its request, and the failure shown in it.
import type { WorkApi } from "../client";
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
  projects: any[];
  onCancel: () => void;
  onCreated: (project: any) => void;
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
          const p: any = await api.createProject!({ name, format });
          onCreated(p?.project ?? p);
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
  project: any;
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
