// Copy buttons that show a tick for a moment on the one copied last.
import { useEffect, useRef, useState } from "react";
import { copyText } from "../../lib/clipboard";
import { toast } from "../../widgets/toast";
import { Button } from "../../widgets/Button";

export interface CopyState {
  copied: string | null;
  copy: (key: string, text: string) => Promise<void>;
}

export function useCopy(): CopyState {
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = async (key: string, text: string) => {
    try {
      if (!(await copyText(text))) throw new Error("copy refused");
      setCopied(key);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(null), 1500);
    } catch {
      toast("复制失败，请手动复制", "error");
    }
  };
  return { copied, copy };
}

export function CopyButton({
  state,
  k,
  text,
  label = "复制",
}: {
  state: CopyState;
  k: string;
  text: string;
  label?: string;
}) {
  return (
    <Button shape="dialog" size="small" data-testid={`copy-${k}`} onClick={() => void state.copy(k, text)}>
      {state.copied === k ? "✓" : label}
    </Button>
  );
}
