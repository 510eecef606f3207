// The state of a folder link as the sync dialog sees it: not a folder link, being checked, served by
// another computer, missing on this computer, or ready with the folder's file access.

import { useQuery } from "@tanstack/react-query";

import {
  folderSyncDeviceName,
  folderSyncIoFor,
  isLocalLink,
  localFolderLabel,
  supportsLocalFolderSync,
  type FolderLinkPlace,
  type FolderSyncIo,
} from "./folderIo";
import { assertFolderOwnedHere, folderGoneHere, SyncFolderElsewhereError, SyncFolderMissingError } from "./folderState";

export interface FolderLinkRef extends FolderLinkPlace {
  id: string;
  /** With the base revision: a link that synced before can find its folder missing. */
  collectionId?: string;
  baseRevision?: string;
}

export type LocalFolderLinkState =
  | { state: "none" }
  | { state: "checking" }
  | { state: "elsewhere"; reason: string }
  | { state: "missing"; reason: string }
  | { state: "ready"; io: FolderSyncIo };

export interface LocalFolderLinkDeps {
  desktop: () => boolean;
  ioFor: (root: string) => FolderSyncIo;
  /** This computer's name: a folder of a link made here whose device file is gone is missing. */
  deviceName?: () => Promise<string>;
}

const defaultDeps: LocalFolderLinkDeps = {
  desktop: supportsLocalFolderSync,
  ioFor: (root) => folderSyncIoFor(root),
  deviceName: () => folderSyncDeviceName(),
};

function placeOf(link: FolderLinkPlace): string {
  return `${localFolderLabel(link)}${link.localDeviceName ? ` on ${link.localDeviceName}` : " on another computer"}`;
}

export function useLocalFolderLink(
  link: FolderLinkRef | null | undefined,
  deps: LocalFolderLinkDeps = defaultDeps,
): LocalFolderLinkState {
  const folderLink = link && isLocalLink(link) ? link : undefined;
  const desktop = deps.desktop();
  const query = useQuery({
    queryKey: ["collectionsync", "local-folder", folderLink?.id ?? "", folderLink?.repoOwner ?? "", folderLink?.repoName ?? ""],
    queryFn: async () => {
      const link = folderLink!;
      const io = deps.ioFor(link.repoName);
      try {
        await assertFolderOwnedHere(io, link);
      } catch (error) {
        throw (await folderGoneHere(io, link, deps.deviceName)) ? new SyncFolderMissingError(link) : error;
      }
      return io;
    },
    enabled: folderLink !== undefined && desktop,
    staleTime: 60_000,
    retry: false,
  });

  if (!folderLink) return { state: "none" };
  if (!desktop) {
    return {
      state: "elsewhere",
      reason: `This collection is synced with the folder ${placeOf(folderLink)}. Folders are synced by the desktop app, the CLI and the IDE plugins on that computer; here you can see the link and its history.`,
    };
  }
  if (query.isPending) return { state: "checking" };
  if (query.isError) {
    if (query.error instanceof SyncFolderMissingError) return { state: "missing", reason: query.error.message };
    if (query.error instanceof SyncFolderElsewhereError) {
      return {
        state: "elsewhere",
        reason: `This collection is synced with the folder ${placeOf(folderLink)}. It is not on this computer (or the folder was moved or copied): pull and push it there, or unlink and link the folder again here.`,
      };
    }
    return { state: "elsewhere", reason: `The folder ${folderLink.repoName} cannot be read: ${errorText(query.error)}` };
  }
  return { state: "ready", io: query.data };
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
