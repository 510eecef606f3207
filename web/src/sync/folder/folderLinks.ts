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
  /** The last sync of the link this one replaces (a folder chosen again); see `goesOnFromLastSync`. */
  lastSync?: LastFolderSync;
}

/** The last sync of a folder link: its revision and the folder inside the linked one it synced. */
export interface LastFolderSync {
  revision: string;
  basePath: string;
}

/** A folder typed by the user as a base path: trimmed, "/" and "\" cut at both ends, "\" made "/". */
export function cleanFolderBasePath(text: string): string {
  return text.trim().replace(/^[\\/]+|[\\/]+$/g, "").replaceAll("\\", "/");
}

/** True when two base paths name the same folder inside the linked one. */
export function sameBasePath(a: string, b: string): boolean {
  return cleanFolderBasePath(a) === cleanFolderBasePath(b);
}

/**
 * True when a link made on `io` with the folder inside it `basePath` goes on from `lastSync`: the folder
 * inside is the one that sync was made with, and the folder holds that sync's base copy whole. Anywhere
 * else the base copy says nothing of the files there (another folder inside, an older copy), so the new
 * link starts without a base.
 */
export async function goesOnFromLastSync(
  io: FolderSyncIo,
  collectionId: string,
  basePath: string,
  lastSync: LastFolderSync | undefined,
): Promise<boolean> {
  if (lastSync === undefined || !sameBasePath(basePath, lastSync.basePath)) return false;
  return folderHoldsSyncAt(io, collectionId, lastSync.revision);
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
  const lastSyncKept = await goesOnFromLastSync(io, choice.collectionId, choice.basePath, choice.lastSync);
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
  if (lastSyncKept && choice.lastSync) {
    // A new link has no base; marked synced at the last sync's revision, it merges against that sync.
    const { revision } = choice.lastSync;
    const marked = await client.markSynced({ collectionId: choice.collectionId, revision, pulled: false, changes: 0, automatic: false });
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
