// Linking a collection to a folder of this computer: the folder's device id, the link on the server and
// the collection's entry in the folder's sync settings; and the folder proposed for a collection.

import type { FolderSyncIo } from "./folderIo";
import { folderHoldsSyncAt, readDeviceId } from "./folderState";
import { readFolderSyncConfig } from "./folderRemote";
import { collectionSlug } from "../repo/providers";
import { repoSyncConfigPath, writeRepoSyncConfig, type SyncRepoConfigCollection } from "../format/repoConfig";
import type { CollectionSyncClient } from "../service/syncService";
import type { SyncLink } from "../../gen/collectionsync/v1/collectionsync_pb";

/** Adds or updates the collection's entry of the folder's settings file; false when it already held it. */
export async function writeFolderSyncConfig(io: FolderSyncIo, entry: SyncRepoConfigCollection): Promise<boolean> {
  const text = writeRepoSyncConfig(await io.read(repoSyncConfigPath), entry);
  if (text === undefined) return false;
  await io.write(repoSyncConfigPath, text);
  return true;
}

export interface LocalLinkChoice {
  collectionId: string;
  collectionName: string;
  basePath: string;
  autoPush: boolean;
  environmentGroupIds?: readonly string[];
  /** Add the collection's entry to the folder's settings file (on unless false). */
  writeConfig?: boolean;
  /**
   * The revision of the last sync of the link this one replaces (a folder chosen again). When the folder
   * holds the base copy of that sync, the new link goes on from it.
   */
  lastSync?: string;
}

/**
 * Links a collection to a folder of this computer. The link stands even when the settings file cannot be
 * written; the reason is then the `note`. `lastSyncKept`: the link goes on from the last sync of the link
 * it replaces (its base is that sync's revision); otherwise it starts without a base.
 */
export async function createLocalLink(
  { client }: { client: Pick<CollectionSyncClient, "createLocalSyncLink" | "markSynced"> },
  io: FolderSyncIo,
  { folder, deviceName }: { folder: string; deviceName: string },
  choice: LocalLinkChoice,
): Promise<{ link: SyncLink; note: string; lastSyncKept: boolean }> {
  const groupIds = [...(choice.environmentGroupIds ?? [])];
  // Looked at before the link is made, so the folder's base copy is what the last sync left there.
  const lastSync = choice.lastSync ?? "";
  const lastSyncKept = await folderHoldsSyncAt(io, choice.collectionId, lastSync);
  const deviceId = await readDeviceId(io, true);
  const answer = await client.createLocalSyncLink({
    collectionId: choice.collectionId,
    deviceId,
    deviceName,
    folder,
    basePath: choice.basePath,
    includeEnvironments: groupIds.length > 0,
    environmentGroupIds: groupIds,
    autoPush: choice.autoPush,
  });
  let link = answer.link;
  if (!link) throw new Error("The link could not be created.");
  if (lastSyncKept) {
    // A new link has no base; marked synced at the last sync's revision, it merges against that sync.
    const marked = await client.markSynced({ collectionId: choice.collectionId, revision: lastSync, pulled: false, changes: 0, automatic: false });
    if (marked.link) link = marked.link;
  }
  let note = "";
  if (choice.writeConfig !== false) {
    try {
      await writeFolderSyncConfig(io, {
        name: choice.collectionName,
        path: link.basePath,
        id: choice.collectionId,
        environments: groupIds.length > 0,
      });
    } catch (error) {
      note = error instanceof Error ? error.message : String(error);
    }
  }
  return { link, note, lastSyncKept };
}

const nameKey = (name: string) => name.trim().toLowerCase();

/** The folder proposed for a collection inside a folder about to be linked ("" for the folder itself). */
export async function suggestLocalBasePath(io: FolderSyncIo, collection: { id: string; name: string }): Promise<string> {
  const config = await readFolderSyncConfig(io);
  if (config?.state === "valid") {
    const id = collection.id.toLowerCase();
    const entry =
      config.collections.find((e) => e.id !== "" && e.id.toLowerCase() === id) ??
      config.collections.find((e) => e.id === "" && nameKey(e.name) === nameKey(collection.name));
    if (entry) return entry.path;
  }
  if (config === undefined && (await io.read("ombrelan.yaml")) === undefined) return "";
  return `collections/${collectionSlug(collection.name)}`;
}
