// The try-on pane's 模板 block: the ticked try-on templates, their picker and the cap.
import { useState } from "react";
import { LibraryTemplateRow, type TemplateLibrary } from "./paneParts";
import { TemplatePickerDialog } from "./templates/TemplatePicker";
import type { TryonFormController, TryonFormState } from "./tryonPane";
import { KEEP_HINT, TRYON_IMAGE_LIMIT } from "./tryonRules";

export function TryonTemplateSection({
  form,
  f,
  lib,
  usableCount,
}: {
  form: TryonFormController;
  f: TryonFormState;
  lib: TemplateLibrary;
  usableCount: number;
}) {
  const [pickerOpen, setPickerOpen] = useState(false);
  return (
    <section className="wk-field">
      <div className="wk-section-head">
        <b>模板</b>
        <span className="wk-hint">单次最多 {TRYON_IMAGE_LIMIT} 张</span>
        <span className="wk-hint">
          已选 {f.selectedIds.length}/{usableCount}
        </span>
      </div>
      <LibraryTemplateRow
        lib={lib}
        emptyText="没有试穿模板。先设置素材目录，内置模板会在启动时写进去。"
        selectedIds={f.selectedIds}
        blockRule={(t) => form.selectBlockReason(t)}
        onPick={(t) => form.toggleTemplate(t)}
        onOpenPicker={() => setPickerOpen(true)}
      />
      <TemplatePickerDialog
        open={pickerOpen}
        templates={lib.templates}
        selectedIds={f.selectedIds}
        limit={TRYON_IMAGE_LIMIT}
        blockRule={(t, working) => form.selectBlockReason(t, working)}
        errorRule={(t) => lib.invalidReasons[t.id] ?? null}
        onCancel={() => setPickerOpen(false)}
        onConfirm={(ids) => {
          setPickerOpen(false);
          form.setSelection(ids);
        }}
      />
      {f.capNotice && (
        <div className="wk-error-text" role="alert">
          {f.capNotice}
        </div>
      )}
      <div className="wk-hint">{KEEP_HINT}</div>
    </section>
  );
}
