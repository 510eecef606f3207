import { createContext, useContext } from "react";

/** The answer of the sync-health banner: shown as a badge on the Collections entry of the rail. */
export interface SyncHealthBadge {
  /** Severity, e.g. "warning" or "error"; set as `data-level`. */
  level: string;
  /** One line telling what is wrong; the badge's title and accessible label. */
  title: string;
}

/**
 * Hooks the main layout mounts once with the signed-in organization and the active workspace.
 * Each is called on every render of the layout, so a provider must keep the same functions for
 * the life of the layout.
 */
export interface FrameHooks {
  /** Keeps collections linked to folders of this computer in step (desktop only). */
  useLocalFolderAutoSync(organizationId: string, workspaceId: string): void;
  /** The sync-health badge to show, or null when all is well. */
  useSyncHealthBanner(organizationId: string, workspaceId: string): SyncHealthBadge | null;
}

export const defaultFrameHooks: FrameHooks = {
  useLocalFolderAutoSync: () => {},
  useSyncHealthBanner: () => null,
};

export const FrameHooksContext = createContext<FrameHooks>(defaultFrameHooks);

export function useFrameHooks(): FrameHooks {
  return useContext(FrameHooksContext);
}
