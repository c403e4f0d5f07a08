// The images of a job that did not come out, each with its reason and, where it may, a retry.
import { Button } from "../../widgets/Button";
import { designCanRetryItem, designJobErrorText, type DesignItem } from "./rules";

export function ResultFailed({
  failed,
  nameOf,
  onRetry,
}: {
  failed: DesignItem[];
  nameOf: (templateId: string) => string;
  onRetry: (itemId: string) => void;
}) {
  return (
    <section className="dz-group dz-failed" data-testid="design-failed">
      <div className="wk-section-head">
        <b>没出的图</b>
        <span>{failed.length} 张</span>
      </div>
      {failed.map((item) => {
        const can = designCanRetryItem(item);
        return (
          <div key={item.id} className="dz-failed-row" data-testid="design-failed-row">
            <div className="dz-failed-text">
              <div>
                {nameOf(item.templateId)} · 第 {item.shotIndex + 1} 张 · {item.size}
              </div>
              <div className="wk-error-text">{designJobErrorText(item.errorCode, item.errorMessage)}</div>
            </div>
            <Button
              shape="field"
              size="small"
              disabled={!can}
              title={can ? "只重试这一张" : "这张不再重试（已试过 3 次或是任务级错误）"}
              onClick={() => onRetry(item.id)}
            >
              重试这张
            </Button>
          </div>
        );
      })}
    </section>
  );
}
