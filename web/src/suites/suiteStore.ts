// The suite being edited. There is no suite service here, so the draft lives in memory for as long
// as the window is open, and "unsaved" tells that it differs from what was last saved (never, yet).
// The changes the AI tab offered for it, and a "Keep all" still applying them, live with it.

import { create } from "zustand";
import { SuiteAiSession } from "../ai/suiteAiSession";
import type { SuiteDraft } from "../model/suiteModel";

interface SuiteState {
  draft: SuiteDraft;
  unsaved: boolean;
  change: (next: SuiteDraft) => void;
  ai: SuiteAiSession;
}

export const useSuiteStore = create<SuiteState>((set) => ({
  draft: { name: "Untitled suite", settings: {}, items: [] },
  unsaved: false,
  change: (next) => set({ draft: next, unsaved: true }),
  ai: new SuiteAiSession(),
}));
