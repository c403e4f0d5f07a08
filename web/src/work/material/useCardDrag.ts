// A card dragged inside the page onto a folder tile or a crumb: which place it is over and
// the move on the drop.
import { useState, type DragEvent } from "react";
import type { Asset } from "../client";
import type { MaterialController } from "./controller";
import { assetFromRel, decodeDragPayload, DRAG_TYPE, encodeDragPayload, type DragPayload } from "./rules";

export interface CrumbDrag {
  over: (rel: string, e: DragEvent) => void;
  leave: () => void;
  drop: (rel: string, e: DragEvent) => void;
}

export function useCardDrag(ctl: MaterialController, category: string) {
  const [drag, setDrag] = useState<DragPayload | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);

  const payloadOf = (a: Asset): DragPayload => ({ id: a.id, category, fromRel: assetFromRel(a), name: a.name });
  const dropFrom = (e: DragEvent) => decodeDragPayload(e.dataTransfer?.getData(DRAG_TYPE)) ?? drag;
  const over = (key: string, e: DragEvent) => {
    if (!drag) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = "move";
    if (dropTarget !== key) setDropTarget(key);
  };
  const dropOn = async (rel: string, e: DragEvent) => {
    e.preventDefault();
    const p = dropFrom(e);
    setDrag(null);
    setDropTarget(null);
    if (p) await ctl.move(p, rel, false);
  };
  const crumbDrag: CrumbDrag = {
    over: (rel, e) => over(`crumb:${rel}`, e),
    leave: () => setDropTarget(null),
    drop: (rel, e) => void dropOn(rel, e),
  };
  const start = (a: Asset, e: DragEvent) => {
    const p = payloadOf(a);
    e.dataTransfer.setData(DRAG_TYPE, encodeDragPayload(p));
    e.dataTransfer.effectAllowed = "move";
    setDrag(p);
  };
  const end = () => {
    setDrag(null);
    setDropTarget(null);
  };
  return { drag, dropTarget, setDropTarget, payloadOf, over, dropOn, crumbDrag, start, end };
}
