// The notices above the grid: what this category is for, no image model, a deep folder,
// an error, a refusal for files characters are bound to, and the last action's notice.
import { Button } from "../../widgets/Button";
import { NO_MODEL_TEXT, type GenSpec } from "../generate/rules";
import { Banner } from "../widgets";
import type { MaterialController, MaterialState } from "./controller";
import { DEPTH_WARNING } from "./rules";

export function PaneBanners({
  ctl,
  s,
  spec,
  models,
  depth,
  onOpenRoles,
}: {
  ctl: MaterialController;
  s: MaterialState;
  spec: GenSpec;
  models: number | null;
  depth: number;
  onOpenRoles?: () => void;
}) {
  return (
    <>
      {spec.mode === "explain" && <Banner kind="info">{spec.text}</Banner>}
      {spec.mode === "image" && models === 0 && <Banner kind="info">{NO_MODEL_TEXT}</Banner>}
      {depth >= DEPTH_WARNING && <Banner kind="info">已经 {depth} 层了，再深就不容易找了</Banner>}
      {s.error && (
        <Banner onClose={() => ctl.set({ error: "" })}>
          <span data-testid="pane-error">{s.error}</span>
        </Banner>
      )}
      {s.bound && (
        <Banner onClose={() => ctl.set({ bound: null })}>
          <span data-testid="bound-refusal">
            {s.bound.message}（{s.bound.characters.map((c) => `「${c.name}」`).join("")}）
          </span>{" "}
          {onOpenRoles && (
            <Button shape="field" size="small" onClick={onOpenRoles}>
              去角色页
            </Button>
          )}
        </Banner>
      )}
      {s.notice && (
        <Banner kind="notice" onClose={() => ctl.set({ notice: "" })}>
          <span data-testid="pane-notice">{s.notice}</span>
        </Banner>
      )}
    </>
  );
}
