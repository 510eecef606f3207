// When a link last synced, as the dialog and the health card show it.
//
// A folder chosen again whose new link goes on from the earlier link's last sync is marked synced as the
// link is made: the server then gives the time of that marking as the link's last sync, though nothing
// was synced. This computer, where the folder is, remembers the earlier link's time for the new link for
// as long as the server still gives the marking's time; the first real sync ends it.

import type { SyncDialogLink } from "./link";

type LinkSyncTime = Pick<SyncDialogLink, "id" | "lastSyncedAt">;

const keyPrefix = "ombrelan.desktop.sync.lastSyncBeforeRelink.";

function defaultStorage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

/** Remembers `syncedAt` as the last sync of `link`, just made again and marked synced at `link.lastSyncedAt`. */
export function rememberLastSyncBeforeRelink(link: LinkSyncTime, syncedAt: string, storage = defaultStorage()): void {
  try {
    storage?.setItem(keyPrefix + link.id, JSON.stringify({ markedAt: link.lastSyncedAt, syncedAt }));
  } catch {
    // Storage full or blocked: the marking's time is shown.
  }
}

/**
 * The time `link` last synced: the server's, unless the link was made again and has not synced since; then
 * the time of the earlier link's last sync. `relinked` tells the second case.
 */
export function lastSyncOf(link: LinkSyncTime, storage = defaultStorage()): { at: string; relinked: boolean } {
  const key = keyPrefix + link.id;
  let text: string | null = null;
  try {
    text = storage?.getItem(key) ?? null;
  } catch {
    text = null;
  }
  if (text === null || link.id === "") return { at: link.lastSyncedAt, relinked: false };
  let kept: unknown;
  try {
    kept = JSON.parse(text);
  } catch {
    kept = undefined;
  }
  const { markedAt, syncedAt } = (typeof kept === "object" && kept !== null ? kept : {}) as Record<string, unknown>;
  if (typeof markedAt === "string" && markedAt !== "" && markedAt === link.lastSyncedAt && typeof syncedAt === "string") {
    return { at: syncedAt, relinked: true };
  }
  // Synced since (or not readable): the server's time holds from now on.
  try {
    storage?.removeItem(key);
  } catch {
    // Left for the next look; it is never taken for a matching one.
  }
  return { at: link.lastSyncedAt, relinked: false };
}
