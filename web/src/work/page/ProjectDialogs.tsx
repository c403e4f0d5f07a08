// Creating and removing a project: the dialog, its request, and the failure shown in it.
import { useState } from "react";
import { errorText, type WorkApi } from "../client";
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
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  return (
    <NewProjectDialog
      initialName={defaultProjectName(
        new Date(),
        projects.map((p) => p.name),
      )}
      busy={busy}
      error={error}
      onCancel={onCancel}
      onCreate={async (name, format) => {
        setBusy(true);
        setError("");
        try {
          const p: any = await api.createProject!({ name, format });
          onCreated(p?.project ?? p);
        } catch (e) {
          setError(errorText(e));
        } finally {
          setBusy(false);
        }
      }}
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
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  return (
    <RemoveProjectDialog
      project={project}
      busy={busy}
      error={error}
      onCancel={onCancel}
      onConfirm={async () => {
        setBusy(true);
        setError("");
        try {
          await api.deleteProject!(project.id);
          onRemoved(project.id);
        } catch (e) {
          setError(errorText(e));
        } finally {
          setBusy(false);
        }
      }}
    />
  );
}
