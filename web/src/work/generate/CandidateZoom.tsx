// One candidate over the dialog, as large as the window allows; a click closes it.
import { WorkDialog } from "../widgets";
import type { GenState } from "./controller";

export function CandidateZoom({ s, index, onClose }: { s: GenState; index: number; onClose: () => void }) {
  const img = s.result?.images.find((i) => i.index === index);
  const url = img?.tmpPath ? s.previews[img.tmpPath] : null;
  return (
    <WorkDialog level={51} onClose={onClose} label="候选大图">
      {url ? (
        <img src={url} alt="候选大图" style={{ maxWidth: "90vw", maxHeight: "88vh" }} onClick={onClose} />
      ) : (
        <div onClick={onClose}>这一张读不出预览</div>
      )}
    </WorkDialog>
  );
}
