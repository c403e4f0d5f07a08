import type { DmChannel, MemberEntry } from "../types";
import type { Slice } from "./slice";

// Members, friends, direct and group chats, and which bots are online.
export interface PeopleSlice {
  members: MemberEntry[];
  membersVersion: number;
  memberSidebarOpen: boolean;
  memberAvatars: Record<string, Record<string, string>>;
  friends: unknown[];
  dmChannels: DmChannel[];
  groupChannels: DmChannel[];
  botOnlineStatuses: Record<string, string>;
  setMembers(list: MemberEntry[]): void;
  refreshMembers(): void;
  toggleMemberSidebar(): void;
  setMemberAvatars(channelId: string, list: { user_id?: string; userId?: string; avatar?: string | null }[]): void;
  setFriends(list: unknown[]): void;
  setDmChannels(list: DmChannel[]): void;
  setGroupChannels(list: DmChannel[]): void;
  setBotOnlineStatus(id: string, status: string): void;
  setBotOnlineStatuses(map: Record<string, string>): void;
}

export const createPeopleSlice: Slice<PeopleSlice> = (set) => ({
  members: [],
  membersVersion: 0,
  memberSidebarOpen: true,
  memberAvatars: {},
  friends: [],
  dmChannels: [],
  groupChannels: [],
  botOnlineStatuses: {},
  setMembers: (members) => set({ members }),
  refreshMembers: () => set((st) => ({ membersVersion: st.membersVersion + 1 })),
  toggleMemberSidebar: () => set((st) => ({ memberSidebarOpen: !st.memberSidebarOpen })),
  setMemberAvatars: (channelId, list) =>
    set((st) => {
      const map: Record<string, string> = {};
      for (const e of list) {
        const id = e.user_id ?? e.userId;
        if (id && e.avatar) map[String(id)] = e.avatar;
      }
      return { memberAvatars: { ...st.memberAvatars, [channelId]: map } };
    }),
  setFriends: (friends) => set({ friends }),
  setDmChannels: (dmChannels) => set({ dmChannels }),
  setGroupChannels: (groupChannels) => set({ groupChannels }),
  setBotOnlineStatus: (id, status) => set((st) => ({ botOnlineStatuses: { ...st.botOnlineStatuses, [id]: status } })),
  setBotOnlineStatuses: (map) => set((st) => ({ botOnlineStatuses: { ...st.botOnlineStatuses, ...map } })),
});
