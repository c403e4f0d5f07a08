import type { Slice } from "./slice";

// What is on screen: the channel, the view, and the workbench and work page over them.
export interface SelectionSlice {
  currentChannelId: string | null;
  viewMode: string;
  dmMode: boolean;
  lastDMChannelId: string | null;
  lastCommunityChannelId: string | null;
  channelScrollTop: Record<string, number>;
  setCurrentChannel(id: string | null): void;
  setViewMode(mode: string): void;
  setDmMode(on: boolean): void;
  rememberChannelScroll(id: string, top: number): void;
  // A channel left at its bottom opens at its bottom again, however much came meanwhile.
  forgetChannelScroll(id: string): void;
  workbenchOpen: boolean;
  workbenchReturnChannelId: string | null;
  workOpen: boolean;
  // The user picked a view on the operation bar since signing in: the late landing leaves it.
  navigatedSinceSignIn: boolean;
  openWorkbench(channelId: string): void;
  closeWorkbench(): void;
  openWork(): void;
  closeWork(): void;
}

export const createSelectionSlice: Slice<SelectionSlice> = (set) => ({
  currentChannelId: null,
  viewMode: "channels",
  dmMode: false,
  lastDMChannelId: null,
  lastCommunityChannelId: null,
  channelScrollTop: {},
  setCurrentChannel: (id) => set({ currentChannelId: id, workbenchOpen: false, workbenchReturnChannelId: null }),
  setViewMode: (viewMode) => set({ viewMode }),
  setDmMode: (dmMode) => set({ dmMode }),
  rememberChannelScroll: (id, top) => set((st) => ({ channelScrollTop: { ...st.channelScrollTop, [id]: top } })),
  forgetChannelScroll: (id) =>
    set((st) => {
      if (!(id in st.channelScrollTop)) return st;
      const rest = { ...st.channelScrollTop };
      delete rest[id];
      return { channelScrollTop: rest };
    }),

  workbenchOpen: false,
  workbenchReturnChannelId: null,
  workOpen: false,
  navigatedSinceSignIn: false,
  openWorkbench: (channelId) =>
    set((st) => ({
      workbenchOpen: true,
      workOpen: false,
      workbenchReturnChannelId: st.workbenchOpen ? st.workbenchReturnChannelId : st.currentChannelId,
      currentChannelId: channelId,
    })),
  closeWorkbench: () =>
    set((st) => ({
      workbenchOpen: false,
      currentChannelId: st.workbenchReturnChannelId ?? st.currentChannelId,
      workbenchReturnChannelId: null,
    })),
  openWork: () => set({ workOpen: true, workbenchOpen: false, userSettingsOpen: false }),
  closeWork: () => set({ workOpen: false }),
});
