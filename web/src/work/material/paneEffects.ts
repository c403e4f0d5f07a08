// The pane's ties to the world outside the page: how many image models there are, and
// files dragged onto the window from outside.
import { useEffect, useState } from "react";
import type { WorkApi } from "../client";
import { useWindowFileDrops, type FileDropTarget } from "../shellDrops";
import { canGenerateImage } from "../generate/rules";
import type { MaterialController } from "./controller";

// null until known (or when the count could not be read).
export function useImageModelCount(api: WorkApi, category: string): number | null {
  const [models, setModels] = useState<number | null>(null);
  useEffect(() => {
    if (!canGenerateImage(category) || !api.imageModels) return;
    let on = true;
    api.imageModels().then(
      (r: unknown) => on && setModels(Array.isArray(r) ? r.length : 0),
      () => on && setModels(null),
    );
    return () => {
      on = false;
    };
  }, [api, category]);
  return models;
}

const materialDrops = (ctl: MaterialController): FileDropTarget => ({
  over: (on) => ctl.set({ fileOver: on }),
  isOver: () => ctl.state.fileOver,
  drop: (paths) => void ctl.importPaths(paths),
});

// Files dragged onto the window from outside arrive as shell events with their paths.
export function useShellFileDrops(ctl: MaterialController) {
  useWindowFileDrops(ctl, materialDrops);
}
