// What the work page reads from the native side and the companion: the library settings,
// the projects, the agents work can be handed to, and the video models.
import { useEffect, useState } from "react";
import { api as companion } from "../../api/client";
import { loadWorkerLabels, readLocalBotAliasMap } from "../../bots/supervisors";
import type { VideoModelOption, WorkApi, WorkProject, WorkSettings } from "../client";
import type { BotBindingsAnswer } from "../../api/records";
import { pickWithCache } from "../rules/video";

export interface Assignee {
  alias: string;
  name: string;
  botId?: string | null;
}

export function useWorkSettings(api: WorkApi) {
  const [settings, setSettings] = useState<WorkSettings | null>(null);
  useEffect(() => {
    api.getSettings?.()?.then(
      (s) => setSettings(s as WorkSettings | null),
      () => setSettings({ rootOk: false }),
    );
  }, [api]);
  return [settings, setSettings] as const;
}

export function useProjects(api: WorkApi, rootOk: boolean) {
  const [projects, setProjects] = useState<WorkProject[]>([]);
  useEffect(() => {
    if (!rootOk) return;
    api.listProjects?.()?.then(
      (r) => setProjects(Array.isArray(r) ? r : ((r as { projects?: WorkProject[] } | null)?.projects ?? [])),
      () => setProjects([]),
    );
  }, [rootOk, api]);
  return [projects, setProjects] as const;
}

// The agents' names are the ones the user gave their bots, where the companion knows them.
export function useAssignees(
  api: WorkApi,
  { enabled, userId }: { enabled: boolean; userId: string | number | undefined },
): Assignee[] {
  const [assignees, setAssignees] = useState<Assignee[]>([]);
  useEffect(() => {
    if (!enabled) return;
    let on = true;
    void (async () => {
      let list: Assignee[] = [];
      try {
        list = (await api.listAssignees?.()) ?? [];
      } catch {
        list = [];
      }
      if (userId !== undefined) {
        const labels = await loadWorkerLabels({
          getBots: () => companion.getBots(String(userId)),
          getBatchBotBindings: async (ids) => {
            const r: BotBindingsAnswer | null = await companion.getBatchBotBindings(ids);
            return r?.data ?? r;
          },
          getPreferred: async () => {
            const m = await readLocalBotAliasMap();
            return m ? Object.fromEntries(Object.entries(m).map(([a, v]) => [a, v.bot_id])) : {};
          },
        });
        list = list.map((a) => ({ ...a, name: labels[a.alias] || a.name }));
      }
      if (on) setAssignees(list);
    })();
    return () => {
      on = false;
    };
  }, [enabled, userId, api]);
  return assignees;
}

// The models, and which one this machine will try first (probed, or remembered a while).
export function useVideoModels(api: WorkApi) {
  const [videoModels, setVideoModels] = useState<VideoModelOption[]>([]);
  const [autoHint, setAutoHint] = useState("");
  useEffect(() => {
    if (!api.videoModels) return;
    let on = true;
    api.videoModels().then(
      async (models) => {
        if (!on) return;
        setVideoModels(models);
        if (!models.length || !api.testVideoModel) return;
        const r = await pickWithCache(
          models,
          async (e) => Boolean((await api.testVideoModel!(e.provider, e.model)) ?? true),
          Date.now(),
        );
        if (on && r.ok && r.picked)
          setAutoHint(
            `本机会先用 ${r.picked.provider}/${r.picked.model}${r.source === "cache" ? "（5 分钟内缓存）" : "（刚探测）"}`,
          );
      },
      () => on && setVideoModels([]),
    );
    return () => {
      on = false;
    };
  }, [api]);
  return { videoModels, autoHint };
}
