import type { Notification } from "../types";
import type { Slice } from "./slice";

export interface NotificationsSlice {
  notifications: Notification[];
  addNotification(n: Notification): void;
  removeNotification(id: string): void;
  markAllNotificationsAsRead(): void;
  clearNotifications(): void;
}

export const createNotificationsSlice: Slice<NotificationsSlice> = (set) => ({
  notifications: [],
  addNotification: (n) =>
    set((st) => (st.notifications.some((x) => x.id === n.id) ? {} : { notifications: [n, ...st.notifications] })),
  removeNotification: (id) => set((st) => ({ notifications: st.notifications.filter((n) => n.id !== id) })),
  markAllNotificationsAsRead: () =>
    set((st) => ({ notifications: st.notifications.map((n) => ({ ...n, isRead: true })) })),
  clearNotifications: () => set({ notifications: [] }),
});
