// The user's bots on every device, grouped by device with this one marked, and the local
// edits that keep the list in step with a rename, a new avatar or a delete.
import { useCallback, useEffect, useState, useEffectEvent } from "react";
import { api } from "../../api/client";
import { getDeviceName, getMachineHash } from "../../device/identity";
import { groupBotsByDevice, type Bot, type BotDeviceGroup } from "./botRules";

export function useBotList(uid: string) {
  const [flat, setFlat] = useState<Bot[]>([]);
  const [groups, setGroups] = useState<BotDeviceGroup[]>([]);
  const [deviceOf, setDeviceOf] = useState<Record<string, string>>({});
  const [hash, setHash] = useState("");
  const [deviceName, setDeviceName] = useState("");
  const [loaded, setLoaded] = useState(false);

  const loadBots = useCallback(
    async (h = hash, dn = deviceName): Promise<Bot[]> => {
      if (!uid) return [];
      try {
        // Every device's bots: the hash only tells which group is this device.
        const answer = await api.getBots(uid);
        const g = groupBotsByDevice(answer?.data ?? answer, h, dn);
        setFlat(g.flat);
        setGroups(g.groups);
        setDeviceOf(g.deviceOf);
        return g.flat;
      } catch (e) {
        console.warn("[Bots] 读取机器人失败：", e);
        return [];
      } finally {
        setLoaded(true);
      }
    },
    [uid, hash, deviceName],
  );

  // Read for each user once this device is known; a user who changed meanwhile is read by
  // the newer run only.
  const loadFor = useEffectEvent((h: string, n: string) => void loadBots(h, n));
  useEffect(() => {
    let live = true;
    void Promise.all([getMachineHash().catch(() => ""), getDeviceName().catch(() => "")]).then(([h, n]) => {
      if (!live) return;
      setHash(h);
      setDeviceName(n);
      loadFor(h, n);
    });
    return () => {
      live = false;
    };
  }, [uid]);

  const patchBot = (id: string, patch: Partial<Bot>) => {
    const fix = (b: Bot) => (b.bot_id === id ? { ...b, ...patch } : b);
    setFlat((l) => l.map(fix));
    setGroups((gs) => gs.map((g) => ({ ...g, bots: g.bots.map(fix) })));
  };
  // Drops a deleted bot at once; the rest load again when any are left.
  const dropBot = (id: string): Bot[] => {
    const rest = flat.filter((b) => b.bot_id !== id);
    setFlat(rest);
    if (!rest.length) setGroups([]);
    return rest;
  };

  return { flat, groups, deviceOf, hash, deviceName, loaded, loadBots, patchBot, dropBot };
}
