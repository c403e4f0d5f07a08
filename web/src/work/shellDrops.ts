// Files dragged onto the window from outside arrive as the shell's events with their paths, not
// as the page's own drag events; a pane follows them while it is mounted.
import { useEffect } from "react";
import { contract, heldListeners, listen } from "../shell/shell";

export interface FileDropTarget {
  over(on: boolean): void;
  isOver(): boolean;
  drop(paths: string[]): void;
}

// `target` names what the pane's controller does with the drag; it must not change between renders.
export function useWindowFileDrops<C>(ctl: C, target: (ctl: C) => FileDropTarget) {
  useEffect(() => {
    const t = target(ctl);
    const held = heldListeners();
    const add = held.keep;
    add(listen(contract.events.dragEnter, () => t.over(true)));
    add(listen(contract.events.dragOver, () => !t.isOver() && t.over(true)));
    add(listen(contract.events.dragLeave, () => t.over(false)));
    add(
      listen<{ paths: string[] }>(contract.events.dragDrop, (e) =>
        t.drop(Array.isArray(e.payload?.paths) ? e.payload.paths : []),
      ),
    );
    return held.end;
  }, [ctl, target]);
}
