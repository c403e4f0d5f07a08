// The page store. This first cut holds what the root shows; the page areas add their
// fields here as they arrive.
import { create } from "zustand";

export interface AppState {
  version: string | null;
  setVersion: (version: string | null) => void;
}

export const useAppStore = create<AppState>((set) => ({
  version: null,
  setVersion: (version) => set({ version }),
}));
