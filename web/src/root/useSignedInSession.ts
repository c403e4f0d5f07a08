// What runs for the signed-in user: the sound warm-up, the sync connection and the
// notifications, the bots' names, and the local identity (the supervisor bot) that the
// landing waits for.
import { useEffect, useState } from "react";
import { api } from "../api/client";
import { refreshLocalBotIds, readSupervisorBotId } from "../bots/localBots";
import { warmUpNotifySound } from "../chat/sounds";
import { botNameByIdFrom, setBotNames } from "../chat/botNames";
import { syncSupervisorDm } from "../relay/mainAgent";
import { useServerSync } from "../sync/serverSync";
import { useStore } from "../store/store";
import { whenIdle } from "./idle";
import type { BotsAnswer } from "../api/records";

export const NOTIFICATIONS_EVERY_MS = 30_000;

export interface LocalIdentity {
  identitySettled: boolean;
  supervisorBotId: string | null;
}

export function useSignedInSession(): LocalIdentity {
  const user = useStore((s) => s.serverUser);
  const { connect } = useServerSync();
  const [identitySettled, setIdentitySettled] = useState(false);
  const [supervisorBotId, setSupervisorBotId] = useState<string | null>(null);
  const userId = user ? String(user.id) : null;

  // Notification sounds are readied once someone is signed in, when the page is idle:
  // starting the audio output holds the page's thread for a moment (longer with no sound
  // server), which the first screen should not wait behind.
  useEffect(() => {
    if (userId === null) return;
    return whenIdle(() => warmUpNotifySound());
  }, [userId]);

  // The sync connection and the notifications, again whenever the user changes (the
  // client's token follows the store from the first screen on: auth/accountClient.ts).
  useEffect(() => {
    if (userId === null) return;
    void connect();
    const load = () =>
      api.getNotifications(userId).then(
        (answer: unknown) => {
          const data = (answer as { data?: unknown } | null)?.data;
          const list: { id?: unknown }[] = Array.isArray(answer) ? answer : Array.isArray(data) ? data : [];
          for (const n of list) useStore.getState().addNotification({ ...n, id: String(n.id) });
        },
        (e: unknown) => console.warn("[App] 通知加载失败:", e),
      );
    void load();
    const timer = setInterval(load, NOTIFICATIONS_EVERY_MS);
    return () => clearInterval(timer);
  }, [userId, connect]);

  // Bot display names for the signed-in user; an answer for an older user is dropped.
  useEffect(() => {
    if (userId === null) {
      setBotNames({});
      return;
    }
    let live = true;
    api.getBots(userId).then(
      (answer: BotsAnswer | null) => {
        if (live) setBotNames(botNameByIdFrom(answer?.devices));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [userId]);

  // Local identity after sign-in.
  useEffect(() => {
    setIdentitySettled(false);
    setSupervisorBotId(null);
    if (userId === null) return;
    let live = true;
    void (async () => {
      try {
        await refreshLocalBotIds(userId);
      } catch (e) {
        console.warn("[App] 刷新本机机器人身份失败：", e);
      }
      try {
        const outcome = await syncSupervisorDm({ userId });
        if (outcome === "written") console.log("[App] 已补记主私聊 id");
        else if (outcome !== "unchanged") console.log(`[App] 主私聊 id 未补记（${outcome}），原因见 dm-link.log`);
      } catch (e) {
        console.warn("[App] 主私聊 id 补记失败：", e);
      }
      const bot = await readSupervisorBotId();
      if (live) {
        setSupervisorBotId(bot);
        setIdentitySettled(true);
      }
    })();
    return () => {
      live = false;
    };
  }, [userId]);

  return { identitySettled, supervisorBotId };
}
