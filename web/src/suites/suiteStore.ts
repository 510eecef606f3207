// The suite being edited. There is no suite service here, so the draft lives in memory for as long
// as the window is open, and "unsaved" tells that it differs from what was last saved (never, yet).

import { create } from "zustand";
import type { SuiteDraft } from "../model/suiteModel";

interface SuiteState {
  draft: SuiteDraft;
  unsaved: boolean;
  change: (next: SuiteDraft) => void;
}

export const useSuiteStore = create<SuiteState>((set) => ({
  draft: { name: "Untitled suite", settings: {}, items: [] },
  unsaved: false,
  change: (next) => set({ draft: next, unsaved: true }),
}));
