// The names the user gave the bots behind each worker alias, read once per signed-in user
// and shared by every panel that shows them. A load that failed is not kept: the next panel
// that mounts asks again. A worker bound after the names were read (the first worker of a
// fresh start) would otherwise keep its alias for the whole page load, so an alias the
// names do not know is read again, once per alias.
import { useEffect, useState } from "react";
import { invoke } from "../shell/shell";
import { api } from "../api/client";
import { readWorkerLabels } from "../bots/supervisors";

type Labels = Record<string, string>;
interface Entry {
  labels: Promise<Labels>;
  // Aliases already read again for: a second miss means the alias has no named bot.
  asked: Set<string>;
}

const labelCache = new Map<string, Entry>();

function readLabels(userId: string | number): Promise<Labels> {
  return readWorkerLabels({
    getBots: () => api.getBots(String(userId)),
    getBatchBotBindings: (ids) => api.getBatchBotBindings(ids),
    getPreferred: async () => {
      const id = await invoke("read_pindle_config", { key: "bot-identity" });
      const out: Record<string, string> = {};
      for (const [alias, e] of Object.entries(id ?? {})) {
        const b = (e as { bot_id?: unknown } | null)?.bot_id;
        if (typeof b === "string" && b) out[alias] = b;
      }
      return out;
    },
  });
}

function entryFor(key: string, userId: string | number, asked: Set<string>): Entry {
  const held = labelCache.get(key);
  if (held) return held;
  const entry: Entry = { labels: readLabels(userId), asked };
  labelCache.set(key, entry);
  entry.labels.catch(() => {
    if (labelCache.get(key) === entry) labelCache.delete(key);
  });
  return entry;
}

// `named`: the aliases the caller is about to show (assignees, requesters).
export function useWorkerLabels(userId: string | number | undefined, named: readonly string[] = []): Labels {
  const [labels, setLabels] = useState<Labels>({});
  const namedKey = [...new Set(named.filter(Boolean))].sort().join("\n");
  useEffect(() => {
    if (userId === undefined) {
      setLabels({});
      return;
    }
    const key = `worker-labels:${userId}`;
    const wanted = namedKey ? namedKey.split("\n") : [];
    let live = true;
    const show = (entry: Entry) =>
      entry.labels.then(
        (l) => {
          if (!live) return;
          setLabels(l);
          const unmet = wanted.filter((a) => !(a in l) && !entry.asked.has(a));
          if (!unmet.length || labelCache.get(key) !== entry) return;
          labelCache.delete(key);
          void show(entryFor(key, userId, new Set([...entry.asked, ...unmet])));
        },
        // A failed read keeps what was shown: the aliases stand in meanwhile.
        () => undefined,
      );
    void show(entryFor(key, userId, new Set()));
    return () => {
      live = false;
    };
  }, [userId, namedKey]);
  return labels;
}
