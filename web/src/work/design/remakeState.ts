// The work page's side of a remake: the prefill becomes the target pane's saved form, the
// pane is mounted anew (so it reads that entry) and may carry a notice about the product.
import { useState } from "react";
import { writeDraft, type DraftKey } from "./forms";
import { PRODUCT_MISSING_NOTICE, type Prefill } from "./remake";

export function useDesignRemake(openNode: (node: string) => void) {
  const [count, setCount] = useState(0);
  const [notice, setNotice] = useState<{ node: string; text: string } | null>(null);
  return {
    paneKey: (node: string) => `${node}:${count}`,
    noticeFor: (node: string) => (notice?.node === node ? notice.text : null),
    apply(prefill: Prefill, productMissing: boolean) {
      writeDraft(prefill.node as DraftKey, prefill.form as any);
      setNotice(productMissing ? { node: prefill.node, text: PRODUCT_MISSING_NOTICE } : null);
      setCount((c) => c + 1);
      openNode(prefill.node);
    },
  };
}
