// Blocks the design panes hold alike: the header in the frame's slot, the template row over
// the library's load state, the image style, pill choices, a picture card, and the clear and
// start buttons of the action bar.
import type { ReactNode } from "react";
import { createPortal } from "react-dom";
import type { startButton } from "./jobDriver";
import type { WorkApi } from "../client";
import { StyleSection } from "../styles/StyleSection";
import type { Style } from "../styles/rules";
import type { DesignTemplate } from "./rules";
import { TemplateRow, type useDesignTemplateLibrary } from "./templates/TemplatePicker";
import { Button } from "../../widgets/Button";

// The crumbs go into the frame's header when it offers a slot, else atop the pane.
export function PaneHeader({ slot, children }: { slot?: HTMLElement | null; children: ReactNode }) {
  return slot ? createPortal(children, slot) : <div className="wk-header">{children}</div>;
}

// A form pane's header: where it is, and what to do first.
export function PaneCrumbHeader({ slot, title, hint }: { slot?: HTMLElement | null; title: string; hint: string }) {
  return (
    <PaneHeader slot={slot}>
      <div className="dz-crumb" aria-label={title}>
        <span>{title}</span>
        <span className="wk-hint">{hint}</span>
      </div>
    </PaneHeader>
  );
}

export type TemplateLibrary = ReturnType<typeof useDesignTemplateLibrary>;

// The library's error, its loading, its emptiness, or the row of its templates.
export function LibraryTemplateRow({
  lib,
  emptyText,
  selectedIds,
  meta,
  blockRule,
  onPick,
  onOpenPicker,
}: {
  lib: TemplateLibrary;
  emptyText: string;
  selectedIds: string[];
  meta?: (t: DesignTemplate) => string;
  blockRule?: (t: DesignTemplate) => string | null;
  onPick: (t: DesignTemplate) => void;
  onOpenPicker: () => void;
}) {
  if (lib.error) return <div className="wk-error-text">{lib.error}</div>;
  if (lib.loading) return <div className="wk-hint">正在读模板库…</div>;
  if (!lib.templates.length) return <div className="wk-hint">{emptyText}</div>;
  return (
    <TemplateRow
      templates={lib.templates}
      selectedIds={selectedIds}
      meta={meta}
      blockRule={blockRule}
      errorRule={(t) => lib.invalidReasons[t.id] ?? null}
      onPick={onPick}
      onOpenPicker={onOpenPicker}
    />
  );
}

// The style the images take, from the image styles.
export function PaneStyle({
  api,
  form,
  chosenId,
  initialStyles,
}: {
  api: WorkApi;
  form: { setStyle: (id: string | null) => void };
  chosenId: string | null;
  initialStyles?: Style[];
}) {
  return (
    <StyleSection
      scope="image"
      chosenId={chosenId}
      onChange={(id) => form.setStyle(id)}
      client={api}
      initialStyles={initialStyles}
    />
  );
}

export interface Pill {
  key: string;
  label: ReactNode;
  testId?: string;
}

export const pillsOf = (list: readonly string[]): Pill[] => list.map((x) => ({ key: x, label: x }));

// A row of toggle pills; what leads the row (a label) comes as children.
export function PillRow({
  pills,
  pressed,
  onPick,
  children,
}: {
  pills: readonly Pill[];
  pressed: (key: string) => boolean;
  onPick: (key: string) => void;
  children?: ReactNode;
}) {
  return (
    <div className="dz-row">
      {children}
      {pills.map((p) => (
        <Button
          kind="tab"
          key={p.key}
          className="dz-pill"
          aria-pressed={pressed(p.key)}
          onClick={() => onPick(p.key)}
          data-testid={p.testId}
        >
          {p.label}
        </Button>
      ))}
    </div>
  );
}

// A chosen picture: its thumbnail, then what the pane shows beside it (name, actions).
export function PictureCard({ testId, pic, children }: { testId: string; pic: ReactNode; children: ReactNode }) {
  return (
    <div className="dz-product" data-testid={testId}>
      <div className="dz-product-pic">{pic}</div>
      {children}
    </div>
  );
}

export function ClearFormButton({ filled, onClear }: { filled: boolean; onClear: () => void }) {
  return (
    <Button
      shape="field"
      disabled={!filled}
      title={filled ? "清空这一页填的内容（切页/重开都会恢复，只有这里会丢）" : "还没有填内容"}
      onClick={onClear}
    >
      清空
    </Button>
  );
}

export function StartButton({
  button,
  onStart,
  testId,
}: {
  button: ReturnType<typeof startButton>;
  onStart: () => void;
  testId?: string;
}) {
  return (
    <Button
      kind="primary"
      shape="field"
      disabled={button.disabled}
      title={button.title}
      onClick={onStart}
      data-testid={testId}
    >
      {button.label}
    </Button>
  );
}
