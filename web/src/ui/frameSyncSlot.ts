import { createContext, type ComponentType } from "react";

/** The answer of the sync-health banner: shown as a badge on the Collections entry of the rail. */
export interface SyncHealthBadge {
  /** Severity, e.g. "warning" or "error"; set as `data-level`. */
  level: string;
  /** One line telling what is wrong; the badge's title and accessible label. */
  title: string;
}

export interface FrameSyncProps {
  organizationId: string;
  workspaceId: string;
  /** Takes the sync-health badge to show, or null when all is well, whenever it changes. */
  onBadge(badge: SyncHealthBadge | null): void;
}

/**
 * The frame's sync, mounted once by the main layout with the signed-in organization and the active
 * workspace: it keeps collections linked to folders of this computer in step (desktop only) and
 * reports the sync-health badge; it renders nothing. The main layout shows without waiting for it, so
 * the app gives a lazily loaded one and the sync engine loads after the layout's first frame.
 */
export const FrameSyncContext = createContext<ComponentType<FrameSyncProps> | null>(null);
