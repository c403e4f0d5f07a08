import type { ServerUser } from "../types";
import type { Slice } from "./slice";

export interface TitleBarColor {
  start: string;
  end: string;
}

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
  deviceInfo: DeviceInfo | null;
  setServerAuth(token: string, user: ServerUser): void;
  clearServerAuth(): void;
  logout(): void;
  setUserStatus(s: string): void;
  addExp(n: number): void;
  setTotalExp(n: number): void;
  resetExp(): void;
  setTitleBarColor(c: TitleBarColor | null): void;
  setDeviceInfo(d: DeviceInfo | null): void;
}

export const createAccountSlice: Slice<AccountSlice> = (set) => ({
  serverToken: null,
  serverUser: null,
  userStatus: "online",
  totalExp: 0,
  titleBarColor: null,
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
  setDeviceInfo: (deviceInfo) => set({ deviceInfo }),
});
