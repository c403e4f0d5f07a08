// One candidate over the dialog, as large as the window allows; a click closes it.
import { WorkDialog } from "../widgets";
import type { GenState } from "./controller";
import { Button } from "../../widgets/Button";

export function CandidateZoom({ s, index, onClose }: { s: GenState; index: number; onClose: () => void }) {
  const img = s.result?.images.find((i) => i.index === index);
  const url = img?.tmpPath ? s.previews[img.tmpPath] : null;
  return (
    <WorkDialog level={51} onClose={onClose} label="候选大图">
      <Button kind="plain" className="wk-zoom-close" onClick={onClose}>
        {url ? <img src={url} alt="候选大图" style={{ maxWidth: "90vw", maxHeight: "88vh" }} /> : "这一张读不出预览"}
      </Button>
    </WorkDialog>
  );
}
