import type { ServerUser } from "../types";
import type { Slice } from "./slice";

export interface TitleBarColor {
  start: string;
  end: string;
}

// How the page looks on this device, as the appearance section sets it.
export interface Appearance {
  theme: string;
  compact: boolean;
  messageScale: number;
  chatScale: number;
}

export const DEFAULT_APPEARANCE: Appearance = { theme: "深色", compact: false, messageScale: 100, chatScale: 100 };

export interface DeviceInfo {
  machineHash: string;
  os: string;
  deviceName: string;
}

// The signed-in account and what belongs to it on this device.
export interface AccountSlice {
  serverToken: string | null;
  serverUser: ServerUser | null;
  userStatus: string;
  totalExp: number;
  titleBarColor: TitleBarColor | null;
  appearance: Appearance;
  deviceInfo: DeviceInfo | null;
  setServerAuth(token: string, user: ServerUser): void;
  clearServerAuth(): void;
  logout(): void;
  setUserStatus(s: string): void;
  addExp(n: number): void;
  setTotalExp(n: number): void;
  resetExp(): void;
  setTitleBarColor(c: TitleBarColor | null): void;
  setAppearance(change: Partial<Appearance>): void;
  setDeviceInfo(d: DeviceInfo | null): void;
}

export const createAccountSlice: Slice<AccountSlice> = (set) => ({
  serverToken: null,
  serverUser: null,
  userStatus: "online",
  totalExp: 0,
  titleBarColor: null,
  appearance: DEFAULT_APPEARANCE,
  deviceInfo: null,
  setServerAuth: (serverToken, serverUser) => set({ serverToken, serverUser, navigatedSinceSignIn: false }),
  clearServerAuth: () => set({ serverToken: null, serverUser: null }),
  logout: () =>
    set({
      serverToken: null,
      serverUser: null,
      connected: false,
      servers: [],
      currentServerId: null,
      currentChannelId: null,
      messages: {},
      notifications: [],
    }),
  setUserStatus: (userStatus) => set({ userStatus }),
  addExp: (n) => set((st) => ({ totalExp: st.totalExp + n })),
  setTotalExp: (totalExp) => set({ totalExp }),
  resetExp: () => set({ totalExp: 0 }),
  setTitleBarColor: (titleBarColor) => set({ titleBarColor }),
  // A stored record from an older build may lack a field: the defaults fill it.
  setAppearance: (change) => set((st) => ({ appearance: { ...DEFAULT_APPEARANCE, ...st.appearance, ...change } })),
  setDeviceInfo: (deviceInfo) => set({ deviceInfo }),
});
