// The names the user gave the bots behind each worker alias, read once per signed-in user
// and shared by every panel that shows them. A load that failed is not kept: the next panel
// that mounts asks again.
import { useEffect, useState } from "react";
import { invoke } from "../bridge/shell";
import { api } from "../api/client";
import { readWorkerLabels } from "../bots/supervisors";

const labelCache = new Map<string, Promise<Record<string, string>>>();

export function useWorkerLabels(userId: string | number | undefined): Record<string, string> {
  const [labels, setLabels] = useState<Record<string, string>>({});
  useEffect(() => {
    if (userId === undefined) {
      setLabels({});
      return;
    }
    const key = `worker-labels:${userId}`;
    let p = labelCache.get(key);
    if (!p) {
      p = readWorkerLabels({
        getBots: () => api.getBots(String(userId)),
        getBatchBotBindings: (ids) => api.getBatchBotBindings(ids),
        getPreferred: async () => {
          const id = await invoke("read_pindle_config", { key: "bot-identity" });
          const out: Record<string, string> = {};
          for (const [alias, e] of Object.entries(id ?? {})) {
            const b = (e as any)?.bot_id;
            if (typeof b === "string" && b) out[alias] = b;
          }
          return out;
        },
      });
      const loading = p;
      labelCache.set(key, loading);
      loading.catch(() => {
        if (labelCache.get(key) === loading) labelCache.delete(key);
      });
    }
    let live = true;
    p.then(
      (l) => live && setLabels(l),
      () => live && setLabels({}),
    );
    return () => {
      live = false;
    };
  }, [userId]);
  return labels;
}
