// Choosing one asset of a category: the category's folders in the grid's choosing mode.
import { useEffect, useRef, useState } from "react";
import { errorText, type Asset, type Listing, type WorkApi } from "../client";
import { AssetGrid } from "./AssetGrid";
import { Crumbs } from "./MaterialPane";
import { breadcrumbs, naturalCompare } from "./rules";
import { WorkDialog } from "../widgets";
import { AssetViewer } from "../viewer/AssetViewer";
import { Button } from "../../widgets/Button";

export function AssetPicker({
  api,
  category,
  categoryLabel,
  selectedId,
  onPick,
  onClose,
}: {
  api: WorkApi;
  category: string;
  categoryLabel: string;
  selectedId?: string | null;
  onPick: (a: Asset) => void;
  onClose: () => void;
}) {
  const [folder, setFolder] = useState("");
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState("");
  const [thumbs, setThumbs] = useState<Record<string, string | null>>({});
  const asked = useRef(new Set<string>());
  const [viewIndex, setViewIndex] = useState<number | null>(null);
  useEffect(() => {
    let on = true;
    api.list!(category, folder, false).then(
      (l) => {
        if (!on) return;
        setListing(l);
        setError("");
        for (const a of l.assets ?? []) {
          if (a.mediaKind !== "image" || asked.current.has(a.id) || !api.thumb) continue;
          asked.current.add(a.id);
          void api.thumb(a.absPath, a.bytes).then((u) => on && setThumbs((t) => ({ ...t, [a.id]: u })));
        }
      },
      (e) => on && setError(errorText(e)),
    );
    return () => {
      on = false;
    };
  }, [api, category, folder]);
  const assets = [...(listing?.assets ?? [])].sort((a, b) => naturalCompare(a.name, b.name));
  const crumbs = breadcrumbs(categoryLabel, folder);
  return (
    <WorkDialog
      onClose={viewIndex === null ? onClose : undefined}
      level={56}
      className="wk-dialog"
      style={{ width: 720, height: 560, maxWidth: "92vw", maxHeight: "86vh" }}
      label="选择素材"
      data-testid="asset-picker"
    >
      <div className="wk-dialog-head">
        <span className="wk-grow">
          <Crumbs crumbs={crumbs} onGo={setFolder} />
        </span>
        <Button kind="close" title="关闭" onClick={onClose}>
          ×
        </Button>
      </div>
      {error && <div className="wk-banner wk-banner-error">{error}</div>}
      <div className="wk-dialog-body">
        {!listing ? (
          <div className="wk-hint">正在读取…</div>
        ) : !listing.folders.length && !assets.length ? (
          <div className="wk-empty">
            <div className="wk-empty-title">这个类别还没有素材</div>
            <div>先去 素材 › {categoryLabel} 里拖进来</div>
          </div>
        ) : (
          <AssetGrid
            folders={listing.folders}
            assets={assets}
            thumbs={thumbs}
            onEnterFolder={setFolder}
            onView={(a) => setViewIndex(assets.findIndex((x) => x.id === a.id))}
            pick={{ selectedId, onPick }}
          />
        )}
      </div>
      {viewIndex !== null && viewIndex >= 0 && (
        <AssetViewer items={assets} index={viewIndex} onIndexChange={setViewIndex} onClose={() => setViewIndex(null)} />
      )}
    </WorkDialog>
  );
}
