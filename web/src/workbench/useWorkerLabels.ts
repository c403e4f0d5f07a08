// The names the user gave the bots behind each worker alias, read once per signed-in user
// and shared by every panel that shows them.
import { useEffect, useState } from "react";
import { invoke } from "../bridge/shell";
import { api } from "../api/client";
import { loadWorkerLabels } from "../bots/supervisors";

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
      p = loadWorkerLabels({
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
      labelCache.set(key, p);
    }
    let live = true;
    void p.then((l) => live && setLabels(l));
    return () => {
      live = false;
    };
  }, [userId]);
  return labels;
}
