// Where the main window lands after sign-in: the supervisor's DM on the workbench once the
// local identity has settled, else (after a wait, or on a later sign-in of the run) the
// channel the place on screen picks.
import { useEffect, useRef, useState } from "react";
import { pickSupervisorChannel } from "../chat/DmList";
import { getLocalBotIds } from "../store/localBotCache";
import { useStore } from "../store/store";
import { placeLanding } from "../chat/navigation";
import { decideBootLanding, describeSupervisorPickFailure, LANDING_WAIT_MS } from "./landing";
import type { LocalIdentity } from "./useSignedInSession";
import type { Phase } from "./phase";

export function useBootLanding(phase: Phase, { identitySettled, supervisorBotId }: LocalIdentity) {
  const user = useStore((s) => s.serverUser);
  const placeTarget = useStore((s) => placeLanding(s));
  const currentChannelId = useStore((s) => s.currentChannelId);
  const workbenchOpen = useStore((s) => s.workbenchOpen);
  const dmChannels = useStore((s) => s.dmChannels);
  const readySince = useRef<number | null>(null);
  const openedFor = useRef<string | null>(null);
  const [, tick] = useState(0);

  const ready = phase === "ready";
  const userId = user ? String(user.id) : null;
  if (ready && user && readySince.current === null) readySince.current = Date.now();
  if (!user) readySince.current = null;
  const waitedMs = readySince.current === null ? 0 : Date.now() - readySince.current;
  const supervisorChannelId: string | null = pickSupervisorChannel({
    botId: supervisorBotId,
    localBotIds: getLocalBotIds(),
    dmChannels,
  });
  const decision = decideBootLanding({
    ready,
    userId,
    channelId: supervisorChannelId,
    identitySettled: identitySettled && dmChannels.length > 0 && Boolean(supervisorBotId),
    waitedMs,
    openedFor: openedFor.current,
  });
  useEffect(() => {
    if (readySince.current === null) return;
    const left = LANDING_WAIT_MS - (Date.now() - readySince.current);
    if (left <= 0) return;
    const t = setTimeout(() => tick((n) => n + 1), left + 20);
    return () => clearTimeout(t);
  }, [ready, userId]);
  // Landing on the workbench, once per signed-in user.
  useEffect(() => {
    if (decision.landing !== "workbench" || !supervisorChannelId || userId === null) return;
    openedFor.current = userId;
    // The user already went elsewhere (the work page, a view on the operation bar): the
    // landing does not take them back.
    const st = useStore.getState();
    if (st.workOpen || st.navigatedSinceSignIn) return;
    useStore.getState().openWorkbench(supervisorChannelId);
    useStore.getState().setDmMode(true);
  }, [decision.landing, supervisorChannelId, userId]);
  // A workbench left open across a sign-out comes back on the supervisor's channel.
  useEffect(() => {
    if (!workbenchOpen || currentChannelId || !supervisorChannelId || userId === null) return;
    useStore.getState().openWorkbench(supervisorChannelId);
  }, [workbenchOpen, currentChannelId, supervisorChannelId, userId]);
  // Otherwise the place on screen takes the channel its button would pick (消息 a
  // conversation, 群组 a community's channel) once its lists are in, so its heading, messages
  // and composer name one channel.
  useEffect(() => {
    const fallback =
      decision.landing === "fallback" || (decision.landing === "pending" && decision.reason === "already_landed");
    if (!fallback || !placeTarget) return;
    const st = useStore.getState();
    if (!st.dmMode) {
      const matches = dmChannels.filter((d) => d.friendId === supervisorBotId && d.member_count === 2).length;
      console.warn(
        "[App] 启动未解析出总管私聊，落到第一个频道：" +
          describeSupervisorPickFailure({
            botId: supervisorBotId,
            localBotIds: getLocalBotIds(),
            dmMatchCount: matches,
          }) +
          `（landing=${decision.landing}, reason=${decision.reason}）`,
      );
    }
    st.setCurrentChannel(placeTarget);
  }, [decision.landing, decision.reason, placeTarget, dmChannels, supervisorBotId]);
}
