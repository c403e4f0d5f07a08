// The e-commerce prompts compiled with the current variables, template by template and shot by shot.
import { WorkDialog } from "../widgets";
import type { EcommerceForm } from "./ecommerce";
import { Button } from "../../widgets/Button";

export function PromptPreview({
  preview,
  onClose,
}: {
  preview: EcommerceForm["state"]["preview"];
  onClose: () => void;
}) {
  return (
    <WorkDialog
      onClose={onClose}
      level={56}
      className="wk-dialog"
      style={{ width: "min(760px, calc(100vw - 32px))", height: "min(560px, calc(100vh - 32px))" }}
      label="提示词预览"
      data-testid="prompt-preview"
    >
      <div className="wk-dialog-head">
        <span style={{ flex: 1 }}>提示词预览</span>
        <span className="wk-hint">按当前变量编译；留空的句子已被删掉</span>
        <Button shape="field" size="small" onClick={onClose}>
          关闭
        </Button>
      </div>
      <div className="wk-dialog-body" style={{ display: "flex", flexDirection: "column", gap: 12 }}>
        {preview.error && <div className="wk-error-text">{preview.error}</div>}
        {preview.compiling && <div className="wk-hint">正在编译…</div>}
        {!preview.compiling &&
          preview.list.map(({ template, compiled }) => {
            const shots: ({ size?: string; prompt?: unknown } | null)[] = Array.isArray(compiled?.shots)
              ? compiled.shots
              : [];
            return (
              <div key={template.id} className="wk-field" data-testid="preview-template">
                <b>
                  {template.name} · {shots.length} 张
                </b>
                {shots.map((shot, i) => (
                  <div key={i} className="wk-field">
                    <span className="wk-hint">
                      镜头 {i + 1} · {shot?.size ?? ""}
                    </span>
                    <div className="dz-preview-shot">{String(shot?.prompt ?? "")}</div>
                  </div>
                ))}
              </div>
            );
          })}
      </div>
    </WorkDialog>
  );
}
