// The members a composer may mention: loaded for a community channel (never in DM mode)
// and again whenever the members change; they also feed the store's avatars, and its member
// list while the member column is hidden. A shown column keeps that list itself, in its own
// shape with each member's presence: rows of ours arriving after its answer would wipe both.
// A failed load offers no one.
import { useEffect } from "react";
import { api } from "../api/client";
import { useAsyncData } from "../lib/useAsyncData";
import { useStore } from "../store/store";
import { composerMember, type ComposerMember } from "./composer";

const NO_MEMBERS: ComposerMember[] = [];

export function useComposerMembers(channelId: string | null, dmMode: boolean): ComposerMember[] {
  const membersVersion = useStore((s) => s.membersVersion);
  const enabled = Boolean(channelId) && !dmMode;
  const loaded = useAsyncData(
    async () => {
      const list = await api.getChannelMembers(channelId!);
      const rows = Array.isArray(list) ? list : [];
      return { channelId: channelId!, rows, members: rows.map(composerMember) };
    },
    `${channelId} ${membersVersion}`,
    { enabled },
  );
  useEffect(() => {
    if (!loaded.data) return;
    const st = useStore.getState();
    st.setMemberAvatars(loaded.data.channelId, loaded.data.rows);
    if (!st.memberSidebarOpen) st.setMembers(loaded.data.rows);
  }, [loaded.data]);
  if (!enabled || loaded.error || !loaded.data) return NO_MEMBERS;
  return loaded.data.members;
}
