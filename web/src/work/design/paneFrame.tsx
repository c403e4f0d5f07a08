// The frame the design panes hold alike: a job driver per client, the product picture's
// import (dropped on the window, chosen in the dialog or picked in the library), the pane's
// root with its drop overlay and library picker, the form's scroll, the action bar with the
// driver's errors and the start button, and the job's results wired to the driver.
import { useRef, useState, type ReactNode, type RefObject } from "react";
import type { Asset, WorkApi } from "../client";
import { useActionBarInset, WorkActionBar } from "../widgets";
import {
  DesignJobDriver,
  pageDragHandlers,
  ProductImport,
  startButton,
  useController,
  useDisposeOnUnmount,
  useLibrarySize,
  useShellDrops,
  type DriverState,
  type ImportState,
} from "./jobDriver";
import { StartButton } from "./paneParts";
import { DropOverlay, ProductPicker, ProductSection, type ProductCardProps } from "./ProductCard";
import { DesignResultView } from "./ResultView";
import { designElapsedSeconds, designShownNow, type DesignJob, type DesignTemplate } from "./rules";
import { useMadeFor } from "../../lib/useMadeFor";

export interface PaneJob {
  driver: DesignJobDriver;
  d: DriverState;
}

// One driver per client, ended when the pane leaves.
export function usePaneJob(api: WorkApi, initialJob: DesignJob | null = null): PaneJob {
  const driver = useMadeFor([api], () => new DesignJobDriver(api, initialJob));
  useDisposeOnUnmount(driver);
  return { driver, d: useController(driver) };
}

export interface PaneProduct {
  api: WorkApi;
  imp: ProductImport;
  i: ImportState;
  product: Asset | null;
  onPicked: (a: Asset) => void;
  libraryOpen: boolean;
  openLibrary: () => void;
  closeLibrary: () => void;
}

// The form's product picture: one import per client and form, ended when the pane leaves; the
// shell's drops go to it, and a picture restored without its size has it read from the library.
export function usePaneProduct(
  api: WorkApi,
  form: object,
  product: Asset | null,
  on: {
    picked: (a: Asset) => void;
    sized: (id: string, size: { width: number; height: number }) => void;
    options?: ConstructorParameters<typeof ProductImport>[2];
  },
): PaneProduct {
  useLibrarySize(api, product, on.sized);
  const imp = useMadeFor([api, form], () => new ProductImport(api, on.picked, on.options));
  useDisposeOnUnmount(imp);
  useShellDrops(imp);
  const i = useController(imp);
  const [libraryOpen, setLibraryOpen] = useState(false);
  return {
    api,
    imp,
    i,
    product,
    onPicked: on.picked,
    libraryOpen,
    openLibrary: () => setLibraryOpen(true),
    closeLibrary: () => setLibraryOpen(false),
  };
}

// The pane's root; with a product picture, its page drags, library picker and drop overlay.
export function PaneFrame({
  testId,
  product,
  children,
}: {
  testId: string;
  product?: PaneProduct;
  children: ReactNode;
}) {
  return (
    <div className="wk-pane" data-testid={testId} {...(product ? pageDragHandlers(product.imp) : {})}>
      {children}
      {product?.libraryOpen && (
        <ProductPicker
          api={product.api}
          imp={product.imp}
          selectedId={product.product?.id}
          onPick={product.onPicked}
          onClose={product.closeLibrary}
        />
      )}
      {product && <DropOverlay state={product.i} />}
    </div>
  );
}

// The product picture's section, wired to the pane's import and library picker.
export function ProductField({
  product,
  ...shown
}: { product: PaneProduct; hint: string } & Pick<
  ProductCardProps,
  "dropText" | "dropHint" | "remakeNotice" | "children"
>) {
  return (
    <ProductSection
      {...shown}
      api={product.api}
      product={product.product}
      imp={product.i}
      onPickLocal={() => void product.imp.pickLocal()}
      onOpenLibrary={product.openLibrary}
    />
  );
}

export interface PaneScroll {
  ref: RefObject<HTMLDivElement | null>;
  inset: ReturnType<typeof useActionBarInset>;
}

// A form whose end keeps clear of the action bar as the bar's footer grows.
export function usePaneScroll(): PaneScroll {
  return { ref: useRef<HTMLDivElement>(null), inset: useActionBarInset() };
}

// The form's scroll: kept clear of the bar by `scroll`, else by a fixed padding; what shows
// below the form (outside its column) comes as `below`.
export function PaneForm({
  scroll,
  className,
  paddingBottom,
  below,
  children,
}: {
  scroll?: PaneScroll;
  className?: string;
  paddingBottom?: number;
  below?: ReactNode;
  children: ReactNode;
}) {
  const classes = ["wk-scroll", scroll && "dz-scroll", className].filter(Boolean).join(" ");
  return (
    <div
      className={classes}
      ref={scroll?.ref}
      style={{ paddingBottom: scroll ? scroll.inset.paddingBottom : paddingBottom }}
    >
      <div className="dz-form">{children}</div>
      {below}
    </div>
  );
}

// The action bar: what the form adds up to, its own actions, then the start button; the
// driver's action error below. `showBlocked` says why the start is refused beside it.
export function PaneActionBar({
  job,
  scroll,
  info,
  blocked,
  showBlocked,
  liveTooltip,
  onStart,
  startTestId,
  children,
}: {
  job: PaneJob;
  scroll?: PaneScroll;
  info: ReactNode;
  blocked: string | null;
  showBlocked?: boolean;
  liveTooltip: boolean;
  onStart: () => void;
  startTestId?: string;
  children?: ReactNode;
}) {
  const error = job.d.actionError;
  return (
    <WorkActionBar
      scrollRef={scroll?.ref}
      onFooterHeightChange={scroll?.inset.onFooterHeightChange}
      info={info}
      footer={error ? <span className="wk-error-text">{error}</span> : undefined}
    >
      {showBlocked && blocked && <span className="wk-hint ds-blocked">{blocked}</span>}
      {children}
      <StartButton button={startButton(job.d, blocked, liveTooltip)} onStart={onStart} testId={startTestId} />
    </WorkActionBar>
  );
}

// The job's results; `jobError` words the job's own error when the pane has its wording.
export function PaneResult({
  api,
  job,
  templates,
  jobError,
  onOpenMaterial,
  onBrowseSet,
}: {
  api: WorkApi;
  job: PaneJob;
  templates: DesignTemplate[];
  jobError?: (error: string) => string;
  onOpenMaterial: (folderRel: string) => void;
  onBrowseSet?: (setId: string) => void;
}) {
  const { driver, d } = job;
  if (!d.job) return null;
  const error = d.job.error;
  return (
    <DesignResultView
      job={d.job}
      templates={templates}
      api={api}
      elapsedSec={designElapsedSeconds(d.job, designShownNow(d.job, d.clock))}
      jobError={error ? (jobError ? jobError(error) : error) : null}
      actionError={d.actionError}
      onCancel={() => void driver.cancelJob()}
      onRetry={(id) => void driver.retryItem(id)}
      onBack={() => driver.backToEdit()}
      onOpenMaterial={onOpenMaterial}
      onBrowseSet={onBrowseSet}
    />
  );
}
