// A running or finished design job: progress, one section per template, the images that
// did not come out with their reasons, and keeping the ticked ones in the material library.
import { useEffect, useState } from "react";
import type { WorkApi } from "../client";
import { toggled } from "../../lib/toggled";
import { AssetViewer } from "../viewer/AssetViewer";
import { ResultFailed } from "./ResultFailed";
import { ResultGroupSection } from "./ResultGroupSection";
import { ResultKeepBar } from "./ResultKeepBar";
import { ResultStatus } from "./ResultStatus";
import {
  designFailedItems,
  designOkItems,
  designResultGroups,
  designResultSelected,
  designTemplateById,
  designWorkingItems,
  pendingRow,
  RESULT_HINT,
  type DesignItem,
  type DesignJob,
  type DesignTemplate,
} from "./rules";
import { useResultKeep, useResultThumbs } from "./useResultJob";
import "./core.css";

export interface ResultViewProps {
  job: DesignJob;
  templates: DesignTemplate[];
  api: WorkApi;
  elapsedSec: number;
  jobError?: string | null;
  actionError?: string | null;
  onCancel: () => void;
  onRetry: (itemId: string) => void;
  onBack: () => void;
  onOpenMaterial: (folderRel: string) => void;
  onBrowseSet?: (setId: string) => void;
}

export function DesignResultView({
  job,
  templates,
  api,
  elapsedSec,
  jobError = null,
  actionError = null,
  onCancel,
  onRetry,
  onBack,
  onOpenMaterial,
  onBrowseSet,
}: ResultViewProps) {
  const [unticked, setUnticked] = useState<Set<string>>(() => new Set());
  const [viewIndex, setViewIndex] = useState<number | null>(null);
  const thumbs = useResultThumbs(api, job);
  const kept = useResultKeep(api, job.id);
  const { commit } = kept;

  // Everything the view holds belongs to one job.
  useEffect(() => {
    setUnticked(new Set());
    setViewIndex(null);
  }, [job.id]);

  const groups = designResultGroups(job, templates);
  const okItems = designOkItems(job);
  const selected = designResultSelected(job, unticked);
  const failed = designFailedItems(job);
  const nameOf = (templateId: string) => designTemplateById(templates, templateId)?.name || templateId;
  const rows = okItems.filter((i) => i.pendingPath).map((i) => ({ item: i, row: pendingRow(i, nameOf(i.templateId)) }));

  const openItem = (item: DesignItem) => {
    if (!item.pendingPath) return;
    const at = rows.findIndex((r) => r.item.id === item.id);
    const fallback = Math.min(
      okItems.findIndex((i) => i.id === item.id),
      rows.length - 1,
    );
    setViewIndex(at >= 0 ? at : Math.max(0, fallback));
  };
  const toggle = (id: string) => {
    setUnticked((old) => toggled(old, id));
    kept.clear();
  };
  const retry = (id: string) => {
    kept.clear();
    onRetry(id);
  };

  return (
    <div className="wk-pane" data-testid="design-result">
      <div className="wk-scroll dz-scroll dz-result">
        <ResultStatus
          job={job}
          elapsedSec={elapsedSec}
          workingCount={designWorkingItems(job).length}
          jobError={jobError}
          actionError={actionError}
          browseSetId={commit?.setId ?? null}
          onBrowseSet={onBrowseSet}
          onCancel={onCancel}
          onBack={onBack}
        />
        <div className="dz-result-hint">{RESULT_HINT}</div>
        {groups.map((g) => (
          <ResultGroupSection
            key={g.templateId}
            group={g}
            unticked={unticked}
            thumbs={thumbs}
            commit={commit}
            onToggle={toggle}
            onOpen={openItem}
          />
        ))}
        {failed.length > 0 && <ResultFailed failed={failed} nameOf={nameOf} onRetry={retry} />}
        <div style={{ height: 110 }} />
      </div>
      <ResultKeepBar
        selectedCount={selected.length}
        committing={kept.committing}
        commit={commit}
        commitError={kept.commitError}
        onKeep={() => void kept.keep(selected.map((i) => i.id))}
        onOpenMaterial={onOpenMaterial}
      />
      {viewIndex !== null && rows.length > 0 && (
        <AssetViewer
          items={rows.map((r) => r.row)}
          index={viewIndex}
          onIndexChange={setViewIndex}
          onClose={() => setViewIndex(null)}
        />
      )}
    </div>
  );
}
