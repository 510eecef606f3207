// The state of a linked folder: its collection files and their revision, this computer's device id and
// the base copy of each linked collection, kept in the folder's ".ombrelan" folder.

import CryptoJS from "crypto-js/core";
import "crypto-js/sha256"; // adds CryptoJS.algo.SHA256
import { v4 as uuidv4 } from "uuid";

import { localFolderLabel, type FolderLinkPlace, type FolderSkippedEntry, type FolderSyncIo } from "./folderIo";
import type { SyncPlanMemo } from "../format/planMemo";
import type { SyncFileSet } from "../format/types";
import { compareCodeUnits, isSyncMapping, setMember } from "../format/values";

export const maxCollectionFiles = 5000;

const gitignorePath = ".ombrelan/.gitignore";
const gitignoreText =
  "# Ombrelan: state of local folder sync on this computer. Not for version control.\nlocal/\n";
const devicePath = ".ombrelan/local/device";
const deviceIdPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/** A push or mark of a folder found the folder changed since the plan read it. */
export class SyncFolderChangedError extends Error {
  constructor() {
    super("The folder changed while the changes were being prepared. Compare again.");
    this.name = "SyncFolderChangedError";
  }
}

/** The linked folder carries another computer's device id. */
export class SyncFolderElsewhereError extends Error {
  readonly folder: string;
  readonly deviceName: string;

  constructor(folder: string, deviceName: string) {
    super(
      `This collection is synced with ${folder}${deviceName ? ` on ${deviceName}` : " on another computer"}. Pull and push it there.`,
    );
    this.name = "SyncFolderElsewhereError";
    this.folder = folder;
    this.deviceName = deviceName;
  }
}

/**
 * The folder of a link that synced before holds neither the collection nor the state of its last sync:
 * it was removed or renamed, or its drive is not mounted. Planning against it would offer to create the
 * collection anew, so nothing is planned or written there.
 */
export class SyncFolderMissingError extends Error {
  readonly folder: string;

  constructor(link: Pick<FolderLinkPlace, "repoName" | "basePath">) {
    const folder = localFolderLabel(link);
    super(
      `The linked folder is missing: the collection was expected in ${folder}, but neither its files nor its sync state are there. ` +
        "Connect the drive it is on, choose the folder again if it was moved or renamed, or unlink the collection.",
    );
    this.name = "SyncFolderMissingError";
    this.folder = folder;
  }
}

/** True for a path (relative to the base path) of one of the collection's files. */
export function isCollectionFile(path: string): boolean {
  const segments = path.split("/");
  if (segments.some((segment) => segment.startsWith("."))) return false;
  const name = segments[segments.length - 1];
  if (segments[0] === "environments") return segments.length === 2 && name.endsWith(".env.yaml");
  return path === "ombrelan.yaml" || name === "_folder.yaml" || path.endsWith(".request.yaml");
}

function joinPath(basePath: string, path: string): string {
  return basePath === "" ? path : `${basePath}/${path}`;
}

// A folder the listing did not walk may hold collection files unless no collection file can lie below it.
function mayHoldCollectionFiles(folder: string): boolean {
  const segments = folder.split("/");
  return segments[0] !== "environments" && !segments.some((segment) => segment.startsWith("."));
}

/**
 * The collection files below the base path (path -> content), and those the listing could not read: files
 * too large or unreadable, and folders too deep to be walked that may hold some.
 */
export async function readCollectionListing(
  io: FolderSyncIo,
  basePath: string,
): Promise<{ files: SyncFileSet; skipped: FolderSkippedEntry[] }> {
  const listing = await io.list(basePath);
  const files: SyncFileSet = {};
  let count = 0;
  for (const file of listing.files) {
    if (!isCollectionFile(file.path)) continue;
    if (++count > maxCollectionFiles) {
      throw new Error("The folder holds more than 5000 collection files. Link the folder of one collection.");
    }
    setMember(files, file.path, file.content);
  }
  // A link that is not named as a collection file stands for a folder (the host reports only those); a
  // folder matters only where a collection file belongs.
  const skipped = (listing.skipped ?? []).filter((entry) =>
    isCollectionFile(entry.path) ||
    ((entry.reason === "too-deep" || (entry.reason === "link" && !entry.path.endsWith(".yaml"))) &&
      mayHoldCollectionFiles(entry.path)),
  );
  return { files, skipped };
}

/** The collection files below the base path, path -> content. */
export async function readCollectionFiles(io: FolderSyncIo, basePath: string): Promise<SyncFileSet> {
  return (await readCollectionListing(io, basePath)).files;
}

/**
 * The SHA-256 (lower-case hex) over the files in code-unit order of their paths: path, NUL, content, NUL.
 * With a link's memo, a set of the same paths (in the same order) holding equal texts as one of the last two
 * sets hashed is known by comparing them: the folder loop and every plan hash the folder's files again every
 * few seconds, each time as new texts.
 */
export function computeFolderRevision(files: SyncFileSet, memo?: SyncPlanMemo): string {
  const paths = Object.keys(files);
  const known = memo?.revisions.find(paths, files);
  if (known !== undefined) return known;
  // Hashed file by file, so the folder's text is never held whole a second time.
  const hasher = CryptoJS.algo.SHA256.create();
  for (const path of [...paths].sort(compareCodeUnits)) hasher.update(utf8Words(`${path}\0${files[path]}\0`));
  const revision = hasher.finalize().toString();
  memo?.revisions.keep(paths, files, revision);
  return revision;
}

// The UTF-8 bytes of a text as the hash library's big-endian words (lone surrogates become U+FFFD).
function utf8Words(text: string): CryptoJS.lib.WordArray {
  const bytes = new TextEncoder().encode(text);
  const words: number[] = new Array((bytes.length + 3) >>> 2).fill(0);
  for (let i = 0; i < bytes.length; i++) words[i >>> 2] |= bytes[i] << (24 - (i % 4) * 8);
  return CryptoJS.lib.WordArray.create(words, bytes.length);
}

export async function folderRevisionOf(io: FolderSyncIo, basePath: string, memo?: SyncPlanMemo): Promise<string> {
  return computeFolderRevision(await readCollectionFiles(io, basePath), memo);
}

/** The base copy of a linked collection: the folder's revision at the last sync and its files then. */
export interface LocalSyncState {
  revision: string;
  files: SyncFileSet;
}

function statePath(collectionId: string): string {
  return `.ombrelan/local/${collectionId}.json`;
}

/** The collection's base copy, or undefined when there is none that can be read. */
export async function readLocalSyncState(io: FolderSyncIo, collectionId: string): Promise<LocalSyncState | undefined> {
  const text = await io.read(statePath(collectionId));
  if (text === undefined) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (!isSyncMapping(parsed) || typeof parsed.revision !== "string" || !isSyncMapping(parsed.files)) return undefined;
  const files: SyncFileSet = {};
  for (const [path, content] of Object.entries(parsed.files)) {
    if (typeof content === "string") setMember(files, path, content);
  }
  return { revision: parsed.revision, files };
}

/**
 * True when the folder holds the base copy of the collection's sync at `revision`, whole: its state file
 * names that revision and its files are those of it. A link made again on such a folder (one moved,
 * renamed or mounted elsewhere) may go on from that sync. A state that cannot be read counts as absent.
 */
export async function folderHoldsSyncAt(io: FolderSyncIo, collectionId: string, revision: string): Promise<boolean> {
  if (revision === "") return false;
  const state = await readLocalSyncState(io, collectionId).catch(() => undefined);
  return state !== undefined && state.revision === revision && computeFolderRevision(state.files) === revision;
}

/**
 * True when a listing of the base path found nothing of the collection (no file, nothing it could not read)
 * and the folder holds no state file of it either: nothing says the collection was ever there.
 */
export async function folderHoldsNoCollection(
  io: FolderSyncIo,
  collectionId: string,
  listing: { files: SyncFileSet; skipped: readonly FolderSkippedEntry[] },
): Promise<boolean> {
  if (listing.skipped.length > 0 || Object.keys(listing.files).length > 0) return false;
  return (await io.read(statePath(collectionId))) === undefined;
}

/**
 * True when the folder of a link that synced before, made on this computer (named by `thisDevice`), is
 * gone: its device file went with it and nothing of the collection is there. Such a folder is missing,
 * not another computer's.
 */
export async function folderGoneHere(
  io: FolderSyncIo,
  link: { collectionId?: string; basePath: string; baseRevision?: string; localDeviceName?: string },
  thisDevice: (() => Promise<string>) | undefined,
): Promise<boolean> {
  const { collectionId, baseRevision, localDeviceName } = link;
  if (!collectionId || !baseRevision || !localDeviceName || !thisDevice) return false;
  if ((await readDeviceId(io, false)) !== "") return false;
  if ((await thisDevice().catch(() => "")) !== localDeviceName) return false;
  return folderHoldsNoCollection(io, collectionId, await readCollectionListing(io, link.basePath));
}

async function ensureGitignore(io: FolderSyncIo): Promise<void> {
  if ((await io.read(gitignorePath)) === undefined) await io.write(gitignorePath, gitignoreText);
}

export async function writeLocalSyncState(io: FolderSyncIo, collectionId: string, state: LocalSyncState): Promise<void> {
  await ensureGitignore(io);
  await io.write(statePath(collectionId), `${JSON.stringify({ revision: state.revision, files: state.files })}\n`);
}

/** The folder's device id; when it has none, a new one when `create`, else "". */
export async function readDeviceId(io: FolderSyncIo, create = true): Promise<string> {
  const text = (await io.read(devicePath))?.trim() ?? "";
  if (deviceIdPattern.test(text)) return text;
  if (!create) return "";
  const id = uuidv4().toLowerCase();
  await ensureGitignore(io);
  await io.write(devicePath, `${id}\n`);
  return id;
}

/** Resolves when the folder carries the device id the link recorded. */
export async function assertFolderOwnedHere(
  io: FolderSyncIo,
  link: Pick<FolderLinkPlace, "repoOwner" | "repoName" | "localDeviceName">,
): Promise<void> {
  if ((await readDeviceId(io, false)) !== link.repoOwner || link.repoOwner === "") {
    throw new SyncFolderElsewhereError(link.repoName, link.localDeviceName);
  }
}

export { joinPath as joinFolderPath };
