// The speech recognition models with their install states, followed while one downloads.
import { useEffect, useRef } from "react";
import { listVoiceModels, onVoiceModelFinished } from "../../chat/voice";
import { useAsyncData } from "../../lib/useAsyncData";
import { toast } from "../../widgets/toast";
import { usePoll } from "./usePoll";
import type { VoiceModel } from "./voiceApi";

async function readModels(): Promise<VoiceModel[]> {
  try {
    const l: unknown = await listVoiceModels();
    return Array.isArray(l) ? l : [];
  } catch (e) {
    toast("读取模型清单失败", "error");
    throw e;
  }
}

// A failed read keeps the list from before it.
export function useVoiceModels({ enabled, onChanged }: { enabled: boolean; onChanged: () => void }) {
  const list = useAsyncData(readModels, "models", { enabled });
  const models = list.data ?? [];
  const load = list.refresh;
  usePoll(
    models.some((m) => m?.state === "downloading"),
    load,
  );
  const changed = useRef(onChanged);
  useEffect(() => {
    changed.current = onChanged;
  });
  useEffect(() => {
    const off = onVoiceModelFinished((p) => {
      void load();
      changed.current();
      if (p?.ok) toast("识别模型已安装完成", "success");
      else toast("模型下载失败：" + (p?.error || "未知原因"), "error");
    });
    return () => void off.then((unsubscribe) => unsubscribe());
  }, [load]);
  return { models, load };
}
