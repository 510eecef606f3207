// A linked folder as the remote side of a sync: its collection files are the head, the base copy kept in
// ".ombrelan/local" is the only earlier revision, and every write is refused once the folder changed
// after the plan read it.
//
// folder/: folders of this computer: file access through the host, the folder's sync state, the folder
// remote, the folder loop and automatic push, folder links. May import format/, merge/, engine/, service/
// and repo/.

import { folderListingLimits, type FolderSyncIo } from "./folderIo";
import {
  computeFolderRevision,
  folderHoldsNoCollection,
  joinFolderPath,
  readCollectionFiles,
  readCollectionListing,
  readLocalSyncState,
  SyncFolderChangedError,
  SyncFolderMissingError,
  writeLocalSyncState,
} from "./folderState";
import type { SyncRemote, SyncRemoteHead } from "../engine/remote";
import { parseRepoSyncConfig, repoSyncConfigPath, repoSyncProblemLines, type SyncRepoConfig } from "../format/repoConfig";
import type { CollectionSyncClient } from "../service/syncService";
import type { SyncPlanMemo } from "../format/planMemo";
import type { SyncFileSet } from "../format/types";
import { setMember } from "../format/values";

/** The calls of the collection sync service a folder remote makes. */
export type FolderRemoteClient = Pick<CollectionSyncClient, "reportLocalSync" | "markSynced" | "reportSyncConflicts">;

/** The sync settings of a linked folder, or undefined when it has no settings file. */
export async function readFolderSyncConfig(io: FolderSyncIo): Promise<SyncRepoConfig | undefined> {
  const text = await io.read(repoSyncConfigPath);
  return text === undefined ? undefined : parseRepoSyncConfig(text);
}

function headOf(revision: string, files: SyncFileSet): SyncRemoteHead {
  return {
    revision,
    author: "",
    time: "",
    message: "",
    files: Object.entries(files).map(([path, content]) => ({ path, blobSha: path, content, omitted: false })),
  };
}

/** Where a folder remote's collection lies; `baseRevision` and `repoName` are those of the link. */
export interface FolderRemoteTarget {
  collectionId: string;
  basePath: string;
  /** The revision of the last sync; set, a folder without anything of the collection is missing. */
  baseRevision?: string;
  /** The folder's full path, named when it is missing. */
  repoName?: string;
}

/**
 * The folder of a link as the remote of a sync of `collectionId`; `memo`, the link's, keeps the revisions of
 * the folder's files hashed last.
 */
export function folderRemote(
  io: FolderSyncIo,
  client: FolderRemoteClient,
  { collectionId, basePath, baseRevision = "", repoName = "" }: FolderRemoteTarget,
  memo?: SyncPlanMemo,
): SyncRemote {
  /** The collection files, refused when they are no longer those of `revision`. */
  const filesAt = async (revision: string): Promise<SyncFileSet> => {
    const files = await readCollectionFiles(io, basePath);
    if (computeFolderRevision(files, memo) !== revision) throw new SyncFolderChangedError();
    return files;
  };

  return {
    async read(revision) {
      if (revision !== "") {
        const state = await readLocalSyncState(io, collectionId);
        return state && state.revision === revision ? headOf(revision, state.files) : undefined;
      }
      const listing = await readCollectionListing(io, basePath);
      // A folder that synced before and now holds nothing of the collection is gone, not empty: it is
      // neither reported nor offered for a push that would create the collection anew.
      if (baseRevision !== "" && (await folderHoldsNoCollection(io, collectionId, listing))) {
        throw new SyncFolderMissingError({ repoName, basePath });
      }
      const { files, skipped } = listing;
      const config = await readFolderSyncConfig(io);
      const head = headOf(computeFolderRevision(files, memo), files);
      if (skipped.length > 0) head.skipped = skipped;
      await client
        .reportLocalSync({
          collectionId,
          kind: "check",
          revision: head.revision,
          message: "",
          changes: 0,
          configState: config?.state ?? "missing",
          configError: config?.state === "invalid" ? repoSyncProblemLines(config).join("; ") : "",
        })
        .catch(() => undefined);
      if (config) head.config = config;
      return head;
    },

    async commit({ parentRevision, upserts, deletes, message }) {
      const files = await filesAt(parentRevision);
      for (const path of deletes) {
        await io.remove(joinFolderPath(basePath, path));
        delete files[path];
      }
      for (const { path, content } of upserts) {
        await io.write(joinFolderPath(basePath, path), content);
        setMember(files, path, content);
      }
      const revision = computeFolderRevision(files, memo);
      await writeLocalSyncState(io, collectionId, { revision, files });
      await client.reportLocalSync({
        collectionId,
        kind: "push",
        revision,
        message,
        changes: upserts.length + deletes.length,
        configState: "",
        configError: "",
      });
      return { revision };
    },

    async markSynced(revision, pulled) {
      const files = await filesAt(revision);
      await writeLocalSyncState(io, collectionId, { revision, files });
      await client.markSynced({
        collectionId,
        revision,
        pulled: pulled !== undefined,
        changes: pulled?.changes ?? 0,
        automatic: pulled?.automatic ?? false,
      });
    },

    async reportConflicts(revision, count, automatic) {
      await client.reportSyncConflicts({ collectionId, revision, conflicts: count, automatic });
    },

    // A file the listing would not give back would look deleted to the next plan.
    readLimits: folderListingLimits,
    place: "folder",
  };
}
