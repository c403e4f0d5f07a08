// The bar under the grid: the count, up a level, a new folder, refresh and generation.
import type { RefObject } from "react";
import { Button } from "../../widgets/Button";
import { NO_MODEL_TEXT } from "../generate/rules";
import { WorkActionBar } from "../widgets";

export function MaterialActionBar({
  scrollRef,
  onFooterHeightChange,
  info,
  folder,
  canNew,
  canGenerate,
  models,
  onUp,
  onNewFolder,
  onRefresh,
  onGenerate,
}: {
  scrollRef: RefObject<HTMLDivElement | null>;
  onFooterHeightChange: (h: number) => void;
  info: string;
  folder: string;
  canNew: boolean;
  canGenerate: boolean;
  models: number | null;
  onUp: () => void;
  onNewFolder: () => void;
  onRefresh: () => void;
  onGenerate: () => void;
}) {
  return (
    <WorkActionBar inset={12} scrollRef={scrollRef} onFooterHeightChange={onFooterHeightChange} info={info}>
      <Button shape="field" disabled={!folder} title={folder ? "返回上一级目录" : "已经在最上层"} onClick={onUp}>
        上一级
      </Button>
      <Button shape="field" disabled={!canNew} title={canNew ? "新建文件夹" : "最多 8 层"} onClick={onNewFolder}>
        新建文件夹
      </Button>
      <Button shape="field" onClick={onRefresh}>
        刷新
      </Button>
      {canGenerate && (
        <Button
          kind="primary"
          shape="field"
          disabled={models === 0}
          title={models === 0 ? NO_MODEL_TEXT : "生成素材"}
          onClick={onGenerate}
        >
          ✨ 生成
        </Button>
      )}
    </WorkActionBar>
  );
}
