// The pane's ties to the world outside the page: how many image models there are, and
// files dragged onto the window from outside.
import { useEffect, useState } from "react";
import { listen, contract } from "../../bridge/shell";
import type { WorkApi } from "../client";
import { canGenerateImage } from "../generate/rules";
import type { MaterialController } from "./controller";

// null until known (or when the count could not be read).
export function useImageModelCount(api: WorkApi, category: string): number | null {
  const [models, setModels] = useState<number | null>(null);
  useEffect(() => {
    if (!canGenerateImage(category) || !api.imageModels) return;
    let on = true;
    api.imageModels().then(
      (r: any) => on && setModels(Array.isArray(r) ? r.length : 0),
      () => on && setModels(null),
    );
    return () => {
      on = false;
    };
  }, [api, category]);
  return models;
}

// Files dragged onto the window from outside arrive as shell events with their paths.
export function useShellFileDrops(ctl: MaterialController) {
  useEffect(() => {
    const offs: (() => void)[] = [];
    let gone = false;
    const add = (p: Promise<() => void>) =>
      p.then(
        (off) => (gone ? off() : offs.push(off)),
        () => {},
      );
    add(listen(contract.events.dragEnter, () => ctl.set({ fileOver: true })));
    add(listen(contract.events.dragOver, () => !ctl.state.fileOver && ctl.set({ fileOver: true })));
    add(listen(contract.events.dragLeave, () => ctl.set({ fileOver: false })));
    add(
      listen<{ paths: string[] }>(
        contract.events.dragDrop,
        (e) => void ctl.importPaths(Array.isArray(e.payload?.paths) ? e.payload.paths : []),
      ),
    );
    return () => {
      gone = true;
      offs.forEach((f) => f());
    };
  }, [ctl]);
}
