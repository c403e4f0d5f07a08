// Copy buttons that show a tick for a moment on the one copied last.
import { useEffect, useRef, useState } from "react";
import { toast } from "../../widgets/toast";
import { Button } from "../../widgets/Button";

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    /* the older path below */
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const ok = document.execCommand("copy");
  area.remove();
  if (!ok) throw new Error("copy refused");
}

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
      await copyText(text);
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
