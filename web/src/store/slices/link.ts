import type { Slice } from "./slice";

export interface LinkSlice {
  connected: boolean;
  connecting: boolean;
  setConnected(v: boolean): void;
  setConnecting(v: boolean): void;
}

export const createLinkSlice: Slice<LinkSlice> = (set) => ({
  connected: false,
  connecting: false,
  setConnected: (connected) => set({ connected }),
  setConnecting: (connecting) => set({ connecting }),
});
