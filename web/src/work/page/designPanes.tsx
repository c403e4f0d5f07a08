// The design nodes' panes, each its own module loaded when the pane is first opened.
import { lazy } from "react";
import type { WorkApi } from "../client";

// The poster engine comes with its pane.
const DesignEcommercePane = lazy(() =>
  import("../design/EcommercePane").then((m) => ({ default: m.DesignEcommercePane })),
);
const DesignFreePane = lazy(() => import("../design/FreePane").then((m) => ({ default: m.DesignFreePane })));
const DesignPosterPane = lazy(() =>
  import("../design/poster/PosterPane").then((m) => ({ default: m.DesignPosterPane })),
);
const DesignSetPane = lazy(() => import("../design/SetPane").then((m) => ({ default: m.DesignSetPane })));
const DesignTryonPane = lazy(() => import("../design/TryonPane").then((m) => ({ default: m.DesignTryonPane })));

// What every design pane is handed by the page.
export interface DesignPaneContext {
  api: WorkApi;
  headerSlot: HTMLElement | null;
  // Opens a library category at a folder relative to its root.
  openMaterial: (category: string, folderRel: string) => void;
  // Shown by the pane a remake filled in, until the user leaves it.
  remakeNotice: string | null;
  // The marketing set being browsed; the page holds it while the set node is open.
  browseSetId?: string | null;
  onBrowseSetChange?: (id: string | null) => void;
}

// One line per design node; a node without a pane shows the node's empty texts.
export const DESIGN_PANES: Record<string, (c: DesignPaneContext) => React.ReactNode> = {
  "design-ec": (c) => (
    <DesignEcommercePane
      api={c.api}
      headerSlot={c.headerSlot}
      onOpenMaterial={(rel) => c.openMaterial("prop", rel)}
      remakeNotice={c.remakeNotice}
    />
  ),
  "design-free": (c) => <DesignFreePane api={c.api} headerSlot={c.headerSlot} onOpenMaterial={c.openMaterial} />,
  "design-poster": (c) => <DesignPosterPane api={c.api} headerSlot={c.headerSlot} onOpenMaterial={c.openMaterial} />,
  "design-set": (c) => (
    <DesignSetPane
      api={c.api}
      headerSlot={c.headerSlot}
      onOpenMaterial={c.openMaterial}
      browseSetId={c.browseSetId}
      onBrowseSetChange={c.onBrowseSetChange}
      remakeNotice={c.remakeNotice}
    />
  ),
  "design-tryon": (c) => (
    <DesignTryonPane
      api={c.api}
      headerSlot={c.headerSlot}
      onOpenMaterial={c.openMaterial}
      remakeNotice={c.remakeNotice}
    />
  ),
};
