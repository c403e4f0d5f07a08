// Asked before the candidates are thrown away with their temporary files.
import { Button } from "../../widgets/Button";
import { WorkDialog } from "../widgets";
import type { GenerateController } from "./controller";

export function DiscardConfirm({ ctl }: { ctl: GenerateController }) {
  return (
    <WorkDialog
      level={52}
      onClose={() => ctl.set({ confirmDiscard: false })}
      className="wk-dialog"
      style={{ width: 380 }}
      label="关闭将丢弃全部候选，确定？"
    >
      <div className="wk-dialog-head">关闭将丢弃全部候选，确定？</div>
      <div className="wk-dialog-body">选中的图不会入库，临时文件会被一起删掉。</div>
      <div className="wk-dialog-foot">
        <span className="wk-grow" />
        <Button shape="field" onClick={() => ctl.set({ confirmDiscard: false })}>
          继续挑
        </Button>
        <Button kind="danger" shape="field" onClick={() => void ctl.discardAll()}>
          丢弃并关闭
        </Button>
      </div>
    </WorkDialog>
  );
}
