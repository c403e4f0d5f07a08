// The work page's side of a remake: the prefill becomes the target pane's saved form (whose
// normalisation repairs it), then the page opens that node and mounts its pane anew, with a
// notice when the product picture is gone.
import { writeDraft, type DraftKey, type DraftState } from "./forms";
import { PRODUCT_MISSING_NOTICE, type Prefill } from "./remake";

export function applyRemake(
  prefill: Prefill,
  productMissing: boolean,
  open: (node: string, notice: string | null) => void,
) {
  // The draft store repairs what it is given, so a prefill's loose form is taken as it is.
  writeDraft(prefill.node as DraftKey, prefill.form as unknown as DraftState[DraftKey]);
  open(prefill.node, productMissing ? PRODUCT_MISSING_NOTICE : null);
}
