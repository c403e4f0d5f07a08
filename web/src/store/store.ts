// The page store: one observable state for every view of the main window, built from
// slices by what they hold, persisted in browser storage through a whitelist
// (store/persist.ts).
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import {
  migratePersisted,
  PERSIST_KEY,
  PERSIST_VERSION,
  pickWhitelist,
  safeStorage,
  whitelistMemo,
  writeChanged,
} from "./persist";
import { createAccountSlice } from "./slices/account";
import { createBotActivitySlice } from "./slices/botActivity";
import { createCommunitiesSlice } from "./slices/communities";
import { createDialogsSlice } from "./slices/dialogs";
import { createLinkSlice } from "./slices/link";
import { createMessagesSlice } from "./slices/messages";
import { createNotificationsSlice } from "./slices/notifications";
import { createPeopleSlice } from "./slices/people";
import { createSelectionSlice } from "./slices/selection";
import type { PageState } from "./slices/slice";

export type { ChatMessage, Channel, DmChannel, Server, ServerUser, Notification } from "./types";
export type { PageState } from "./slices/slice";
export type { ApprovalPrompt } from "./slices/dialogs";
export { MAX_PENDING_FILES } from "./slices/messages";
export { DEFAULT_APPEARANCE, type Appearance } from "./slices/account";

const kept = whitelistMemo();

export const useStore = create<PageState>()(
  persist(
    (...a) => ({
      ...createLinkSlice(...a),
      ...createCommunitiesSlice(...a),
      ...createSelectionSlice(...a),
      ...createMessagesSlice(...a),
      ...createPeopleSlice(...a),
      ...createBotActivitySlice(...a),
      ...createDialogsSlice(...a),
      ...createAccountSlice(...a),
      ...createNotificationsSlice(...a),
    }),
    {
      name: PERSIST_KEY,
      version: PERSIST_VERSION,
      storage: writeChanged(createJSONStorage<Partial<PageState>>(() => safeStorage)!),
      partialize: (state) => kept(state as unknown as Record<string, unknown>) as Partial<PageState>,
      migrate: (persisted) => migratePersisted(persisted) as unknown as PageState,
      // Whatever a stored record holds, sign-in never comes back from it.
      merge: (persisted, current) => ({ ...current, ...pickWhitelist(persisted as Record<string, unknown>) }),
    },
  ),
);

export const storeApi = useStore;
