// The sync engine every link shares: the plan made from the app's copy, the last synced revision and the
// remote's head, and the pull, push, automatic pull and restore carried out on it.
//
// engine/: the sync over any remote (remote): the plan, its summary and the app's side of a sync
// (localSide); async steps take their remote, store and client as parameters. Imports format/ and merge/.

import { secretRequestFieldPaths, secretScopeFieldPaths, variableReferenceTest } from "../../model/secrets";
import {
  collectionSyncFiles,
  collectionSyncFilesOf,
  readRemoteFiles,
  readRemoteSnapshot,
  SyncRemoteInvalidError,
  syncFileChanges,
  syncFileItems,
  writeSyncFiles,
  writtenSyncSnapshot,
  type SyncFileItem,
} from "../format/files";
import { mergeSnapshots } from "../merge/merge";
import type {
  SyncCommitResult,
  SyncCommitSummary,
  SyncReadLimits,
  SyncRemote,
  SyncRemoteFile,
  SyncRemoteHead,
  SyncSkippedPath,
} from "./remote";
import { SyncPlanMemo } from "../format/planMemo";
import { repoSyncProblemLines, type SyncRepoConfig } from "../format/repoConfig";
import { diffSnapshots, recordId as recordIdOf, settingsToJson, SnapshotIndex, toSyncSnapshot } from "../format/snapshot";
import { credentialHeaders, messageWithSummary, planChangeSummary, summaryLine, summaryMarkdown } from "./summary";
import type {
  CollectionState,
  SyncChange,
  SyncConflict,
  SyncEntity,
  SyncFileSet,
  SyncFolder,
  SyncMapping,
  SyncPlaceName,
  SyncResolutions,
  SyncSnapshot,
  SyncStore,
  SyncWarning,
} from "../format/types";
import {
  compareCodeUnits,
  copySyncValue,
  getMember,
  holdsUnheldNumber,
  isSyncMapping,
  isUnheldNumber,
  setMember,
  syncValuesEqual,
} from "../format/values";
import { numberText } from "../format/yamlText";

export type { SyncRepoConfig } from "../format/repoConfig";

export interface SyncPolicyViolation {
  kind: "invalid-config" | "credential" | "variable";
  message: string;
  /** "credential": the request's name and the header. */
  request?: string;
  header?: string;
  /** "variable": the environment's name and the variable's key. */
  environment?: string;
  variable?: string;
}

/** A push that the repository's sync settings file does not allow. */
export class SyncPolicyError extends Error {
  readonly violations: SyncPolicyViolation[];

  constructor(violations: SyncPolicyViolation[]) {
    super(
      `The repository's .ombrelan/sync.yaml does not allow this push: ${violations.map((v) => v.message).join("; ")}`,
    );
    this.name = "SyncPolicyError";
    this.violations = violations;
  }
}

/** A pull or push while conflicts are open. */
export class SyncConflictsError extends Error {
  readonly conflicts: SyncConflict[];

  constructor(conflicts: SyncConflict[]) {
    const n = conflicts.length;
    super(`${n} ${n === 1 ? "conflict" : "conflicts"} must be resolved first`);
    this.name = "SyncConflictsError";
    this.conflicts = conflicts;
  }
}

export interface SyncPlan {
  headRevision: string;
  head: { author: string; time: string; message: string };
  /** The remote holds no collection yet. */
  remoteEmpty: boolean;
  conflicts: SyncConflict[];
  /** What the app's copy will take. */
  incoming: SyncChange[];
  /** What the remote will take. */
  outgoing: SyncChange[];
  upserts: { path: string; content: string }[];
  deletes: string[];
  warnings: SyncWarning[];
  environments: boolean;
  local: SyncSnapshot;
  ours: SyncSnapshot;
  theirs: SyncSnapshot;
  merged: SyncSnapshot;
  config?: SyncRepoConfig;
  policyViolations: SyncPolicyViolation[];
}

export interface PlanOptions {
  local: CollectionState;
  /** Revision of the last sync; "" before the first. */
  baseRevision: string;
  remote: SyncRemote;
  /** Absent when environments are not synced. */
  environments?: { syncedGroupIds: readonly string[] };
  resolutions?: SyncResolutions;
  /**
   * What the plans of this link keep for the next, made and dropped by the link's owner; the plan is the
   * same without it, made from nothing.
   */
  memo?: SyncPlanMemo;
}

const noBranchMessage = "The linked branch no longer exists.";
const collectionFile = "ombrelan.yaml";
const maxFolderDepth = 64;

function withoutEnvironments(snapshot: SyncSnapshot): SyncSnapshot {
  return { ...snapshot, environments: [] };
}

function collectionOnly(snapshot: SyncSnapshot): SyncSnapshot {
  return { collection: snapshot.collection, folders: [], requests: [], environments: [] };
}

/** The app's snapshot, and what of it the sync files can carry. */
function localSides(state: CollectionState, withEnvironments: boolean, memo: SyncPlanMemo | undefined) {
  const snapshot = toSyncSnapshot(state, memo);
  const local = withEnvironments ? snapshot : withoutEnvironments(snapshot);
  // The texts made here are what a remote in step holds: reading its files then needs no YAML parse.
  const written = writtenSyncSnapshot(local, { withTexts: true, memo });
  const read = written.snapshot;
  return { local, ours: withEnvironments ? read : withoutEnvironments(read), warnings: written.warnings };
}

function fileMap(files: readonly SyncRemoteFile[]): SyncFileSet {
  const map: SyncFileSet = {};
  for (const file of files) setMember(map, file.path, file.content);
  return map;
}

/** An earlier revision's files, with the blobs it left out taken from the head. */
function filledFiles(files: readonly SyncRemoteFile[], head: readonly SyncRemoteFile[]): SyncFileSet {
  const byBlob = new Map(head.map((file) => [file.blobSha, file.content]));
  return fileMap(files.map((file) => (file.omitted ? { ...file, content: byBlob.get(file.blobSha) ?? "" } : file)));
}

async function readHead(remote: SyncRemote): Promise<SyncRemoteHead> {
  const head = await remote.read("", []);
  if (!head) throw new Error(noBranchMessage);
  return head;
}

/**
 * A plan from its sides: the changes both ways, the files to write and delete, the policy's verdict, and the
 * numbers the files keep that the app cannot hold.
 */
function assemblePlan(
  sides: Omit<SyncPlan, "incoming" | "outgoing" | "upserts" | "deletes" | "policyViolations" | "config">,
  headFiles: SyncFileSet,
  kept: KeptAsTheyAre,
  config: SyncPlan["config"],
  place: SyncPlaceName,
  memo: SyncPlanMemo,
  index = new SnapshotIndex(memo),
): SyncPlan {
  const plan: SyncPlan = {
    ...sides,
    warnings: [...sides.warnings, ...unheldNumberWarnings(sides.merged, place, index, memo)],
    incoming: diffSnapshots(sides.ours, sides.merged, index),
    outgoing: diffSnapshots(sides.theirs, sides.merged, index),
    ...syncFileChanges(sides.merged, headFiles, kept === noneKept ? undefined : (path, item) => kept.holds(path, item), memo),
    policyViolations: [],
  };
  if (config) plan.config = config;
  plan.policyViolations = syncPolicyViolations(plan, plan.config);
  return plan;
}

const itemKey = (item: { entity: SyncEntity; id: string }) => `${item.entity}:${item.id}`;

// The fields of a settings mapping named in a warning before the rest are counted.
const namedUnheldFields = 3;

/** Each number in `value` the app cannot hold, by its field ("settings.retry.codes[1]") and its YAML text. */
function unheldFields(value: unknown, field: string, found: { field: string; text: string }[]): void {
  if (isUnheldNumber(value)) found.push({ field, text: numberText(value) });
  else if (Array.isArray(value)) value.forEach((item, i) => unheldFields(item, `${field}[${i}]`, found));
  else if (isSyncMapping(value)) for (const key of Object.keys(value)) unheldFields(value[key], `${field}.${key}`, found);
}

// The very same items in the same order.
const sameItems = (a: readonly object[], b: readonly object[]) => a.length === b.length && a.every((item, i) => item === b[i]);
const allFrozen = (items: readonly object[]) => items.every((item) => Object.isFrozen(item));

/**
 * The numbers the merged settings hold that the app's records cannot (NaN and the infinities, which JSON
 * writes as null), one warning for each item. A file gives such a number; the sync takes it for the app's
 * null, so the file keeps it while the app holds null. Those of the last plan's very same items are taken
 * from the link's memo.
 */
function unheldNumberWarnings(merged: SyncSnapshot, place: SyncPlaceName, index: SnapshotIndex, memo: SyncPlanMemo): SyncWarning[] {
  const { collection, folders, requests } = merged;
  const last = memo.unheldNumbers;
  if (
    last !== undefined &&
    last.place === place &&
    last.collectionName === collection.name &&
    last.collectionSettings === collection.settings &&
    sameItems(last.requests, requests) &&
    sameItems(last.folders, folders)
  ) {
    return copySyncValue([...last.warnings]);
  }
  const warnings = findUnheldNumbers(merged, place, index, memo);
  const frozen = Object.isFrozen(collection.settings) && allFrozen(folders) && allFrozen(requests);
  memo.unheldNumbers = frozen
    ? {
        place,
        collectionName: collection.name,
        collectionSettings: collection.settings,
        folders: [...folders],
        requests: [...requests],
        warnings: copySyncValue(warnings),
      }
    : undefined;
  return warnings;
}

function findUnheldNumbers(merged: SyncSnapshot, place: SyncPlaceName, index: SnapshotIndex, memo: SyncPlanMemo): SyncWarning[] {
  const warnings: SyncWarning[] = [];
  let paths: Map<string, string> | undefined;
  for (const [entity, items] of index.entities(merged)) {
    if (entity === "environment") continue;
    for (const item of items) {
      const id = recordIdOf(item);
      const settings = getMember(item, "settings");
      if (!holdsUnheldNumber(settings)) continue;
      const found: { field: string; text: string }[] = [];
      unheldFields(settings, "settings", found);
      paths ??= new Map([...syncFileItems(merged, memo)].map(([path, fileItem]) => [itemKey(fileItem), path]));
      const path = paths.get(itemKey({ entity, id }));
      const name = String(getMember(item, "name") ?? "");
      const named = found.slice(0, namedUnheldFields).map(({ field, text }) => `${field} is ${text}`);
      const more = found.length > named.length ? ` and ${found.length - named.length} more` : "";
      const one = found.length === 1;
      const what = `${entity.charAt(0).toUpperCase()}${entity.slice(1)} "${name}"${path === undefined ? "" : ` (${path})`}`;
      warnings.push({
        kind: "unheld-number",
        entity,
        id,
        name,
        path: path ?? "",
        fields: found.map(({ field }) => field),
        message:
          `${what} holds ${one ? "a number" : `${found.length} numbers`} the app cannot hold: ${named.join(", ")}${more}. ` +
          `The app holds ${one ? "it" : "them"} as null; the ${place} keeps ${one ? "it as it is" : "them as they are"}.`,
      });
    }
  }
  return warnings;
}

/** Files and items the remote could not give: a plan neither writes, deletes nor takes them. */
interface KeptAsTheyAre {
  holds(path: string, item: SyncFileItem | undefined): boolean;
}

const noneKept: KeptAsTheyAre = { holds: () => false };

function skippedTest(skipped: readonly SyncSkippedPath[]): (path: string) => SyncSkippedPath | undefined {
  return (path) =>
    skipped.find((entry) =>
      entry.reason === "too-deep"
        ? path.startsWith(`${entry.path}/`)
        : // A link may stand for a file or for a whole folder; a folder stands for what lies in it too.
          path === entry.path ||
          ((entry.reason === "link" || entry.reason === "folder") && path.startsWith(`${entry.path}/`)),
    );
}

const formatBytes = (n: number) => n.toLocaleString("en-US");

function skipReasonText(reason: SyncSkippedPath["reason"], limits: SyncReadLimits | undefined): string {
  switch (reason) {
    case "too-large":
      return limits ? `the file is larger than ${formatBytes(limits.maxFileBytes)} bytes` : "the file is too large";
    case "too-deep":
      return limits ? `the folder lies more than ${limits.maxFolderDepth} folders deep` : "the folder lies too deep";
    case "link":
      return "it is a link, and links are not followed";
    case "folder":
      return "it is a folder, not a file";
    case "denied":
      return "the file's permissions do not allow reading it";
    default:
      return "the file is not readable UTF-8 text";
  }
}

function skippedMessage(
  entry: SyncSkippedPath,
  items: SyncFileItem[],
  limits: SyncReadLimits | undefined,
  place: SyncPlaceName,
): string {
  const named = items.map((item) => `${item.entity} "${item.name}"`);
  const listed = `${named.slice(0, 3).join(", ")}${named.length > 3 ? ` and ${named.length - 3} more` : ""} (${entry.path})`;
  const what =
    named.length > 0
      ? listed.charAt(0).toUpperCase() + listed.slice(1)
      : entry.reason === "too-deep"
        ? `What lies in ${entry.path}`
        : entry.reason === "link"
          ? `The link ${entry.path}`
          : entry.reason === "folder"
            ? `The folder ${entry.path}`
            : `The file ${entry.path}`;
  const why = skipReasonText(entry.reason, limits);
  return `${what} cannot be read from the ${place}: ${why}. It is left as it is, in the app and in the ${place}.`;
}

/**
 * The head's collection files, and what it holds but cannot give: the paths its remote skipped, and any
 * folder standing where a collection file belongs (in a repository, a path that goes on below such a
 * name). Nothing below such a folder is read.
 */
function headCollection(
  head: SyncRemoteHead,
  withEnvironments: boolean,
  memo: SyncPlanMemo,
): { files: Readonly<SyncFileSet>; skipped: SyncSkippedPath[] } {
  const skipped = [...(head.skipped ?? [])];
  const folders = new Set(skipped.flatMap((entry) => (entry.reason === "folder" ? [entry.path] : [])));
  const parents: SyncFileSet = {};
  let lastFolder: string | undefined;
  for (const { path } of head.files) {
    // The files of a folder follow one another: the folders each lies in are noted once.
    const slash = path.lastIndexOf("/");
    if (slash < 0 || (slash === lastFolder?.length && path.startsWith(lastFolder))) continue;
    lastFolder = path.slice(0, slash);
    forEachFolderOf(path, (folder) => void setMember(parents, folder, ""));
  }
  for (const path of Object.keys(collectionSyncFiles(parents, withEnvironments)).sort(compareCodeUnits)) {
    if (folders.has(path)) continue;
    folders.add(path);
    skipped.push({ path, reason: "folder" });
  }
  const listed = collectionSyncFilesOf(head.files, withEnvironments, memo);
  if (folders.size === 0) return { files: listed, skipped };
  const files: SyncFileSet = {};
  for (const path of Object.keys(listed)) {
    if (!forEachFolderOf(path, (folder) => folders.has(folder))) setMember(files, path, listed[path]);
  }
  return { files, skipped };
}

/** Calls `visit` with each folder `path` lies in, outermost first, until it answers true; true when it did. */
function forEachFolderOf(path: string, visit: (folder: string) => boolean | void): boolean {
  for (let slash = path.indexOf("/"); slash >= 0; slash = path.indexOf("/", slash + 1)) {
    if (visit(path.slice(0, slash))) return true;
  }
  return false;
}

// Why the collection file cannot be used: it is missing or unreadable, while other collection files exist.
function collectionFileProblem(count: number, unreadable: SyncSkippedPath | undefined, limits: SyncReadLimits | undefined): string {
  const others = (word: string) => `${count} ${word}collection ${count === 1 ? "file exists" : "files exist"}`;
  if (!unreadable) return `missing, but ${others("")}`;
  const why = skipReasonText(unreadable.reason, limits);
  return count > 0 ? `${why}; ${others("other ")}` : why;
}

const folderFileName = "_folder.yaml";

/** The ids of the folders read from each folder file, by the file's path ("<dir>/_folder.yaml", read or not). */
function folderIdsByFile(sources: ReadonlyMap<string, string>): Map<string, string> {
  const ids = new Map<string, string>();
  for (const [key, path] of sources) if (key.startsWith("folder:")) ids.set(path, key.slice("folder:".length));
  return ids;
}

/**
 * A directory whose folder file the remote could not give is still the folder that file holds: the reader
 * makes a new folder for it, which takes the id the app (or else the base) knows for that file, so the
 * requests and folders below it stay where they are.
 */
function pinSkippedFolders(
  theirs: SyncSnapshot,
  theirSources: ReadonlyMap<string, string>,
  skipped: readonly SyncSkippedPath[],
  sides: { ours: SyncSnapshot; baseSources: ReadonlyMap<string, string> },
  memo: SyncPlanMemo,
): SyncSnapshot {
  const folderFiles = skipped.filter((entry) => entry.path.split("/").pop() === folderFileName);
  if (folderFiles.length === 0) return theirs;
  const ourItems = syncFileItems(sides.ours, memo);
  const readIds = folderIdsByFile(theirSources);
  const baseIds = folderIdsByFile(sides.baseSources);
  const held = new Set(theirs.folders.map((folder) => folder.id));
  const renamed = new Map<string, string>();
  for (const { path } of folderFiles) {
    const read = readIds.get(path);
    const ourItem = ourItems.get(path);
    const owner = ourItem?.entity === "folder" ? ourItem.id : baseIds.get(path);
    if (read === undefined || owner === undefined || held.has(owner)) continue;
    renamed.set(read, owner);
  }
  if (renamed.size === 0) return theirs;
  const idOf = (id: string) => renamed.get(id) ?? id;
  return {
    ...theirs,
    folders: theirs.folders.map((folder) => ({ ...folder, id: idOf(folder.id), parentId: idOf(folder.parentId) })),
    requests: theirs.requests.map((request) =>
      renamed.has(request.folderId) ? { ...request, folderId: idOf(request.folderId) } : request,
    ),
  };
}

/**
 * Items whose files the remote could not give are not deleted there: base and theirs take ours' copy of
 * each (or lose it, when the app has none), so the merge leaves them as they are on both sides.
 */
function keepSkippedItems(
  skipped: readonly SyncSkippedPath[],
  sides: { ours: SyncSnapshot; theirs: SyncSnapshot; base: SyncSnapshot; baseSources: ReadonlyMap<string, string> },
  remote: Pick<SyncRemote, "readLimits" | "place">,
  memo: SyncPlanMemo,
): { theirs: SyncSnapshot; base: SyncSnapshot; kept: KeptAsTheyAre; warnings: SyncWarning[] } {
  const { ours, theirs, base, baseSources } = sides;
  const skippedAt = skippedTest(skipped);
  const pinned = new Set<string>();
  const byEntry = new Map<SyncSkippedPath, SyncFileItem[]>();
  const note = (entry: SyncSkippedPath | undefined, item: SyncFileItem) => {
    if (!entry || pinned.has(itemKey(item))) return;
    pinned.add(itemKey(item));
    byEntry.set(entry, [...(byEntry.get(entry) ?? []), item]);
  };
  for (const [path, item] of syncFileItems(ours, memo)) note(skippedAt(path), item);
  const baseItems = new Map<string, SyncFileItem>();
  for (const entity of ["folder", "request", "environment"] as const) {
    const list = entity === "folder" ? base.folders : entity === "request" ? base.requests : base.environments;
    for (const item of list) baseItems.set(itemKey({ entity, id: item.id }), { entity, id: item.id, name: item.name });
  }
  for (const [key, path] of baseSources) {
    const item = baseItems.get(key);
    if (item) note(skippedAt(path), item);
  }

  const keep = (snapshot: SyncSnapshot): SyncSnapshot => {
    const side = <T extends { id: string }>(entity: SyncEntity, list: T[], mine: T[]): T[] => [
      ...list.filter((item) => !pinned.has(itemKey({ entity, id: item.id }))),
      ...mine.filter((item) => pinned.has(itemKey({ entity, id: item.id }))),
    ];
    return {
      collection: snapshot.collection,
      folders: side("folder", snapshot.folders, ours.folders),
      requests: side("request", snapshot.requests, ours.requests),
      environments: side("environment", snapshot.environments, ours.environments),
    };
  };
  const warnings: SyncWarning[] = skipped.map((entry) => ({
    kind: "unreadable-file",
    path: entry.path,
    reason: entry.reason,
    message: skippedMessage(entry, byEntry.get(entry) ?? [], remote.readLimits, remote.place ?? "repository"),
  }));
  return {
    theirs: keep(theirs),
    base: keep(base),
    kept: { holds: (path, item) => skippedAt(path) !== undefined || (item !== undefined && pinned.has(itemKey(item))) },
    warnings,
  };
}

/** The plan of a sync of any kind of link. */
export async function planFolderSync(options: PlanOptions): Promise<SyncPlan> {
  const withEnvironments = options.environments !== undefined;
  // Without the link's memo, one that goes with this plan: its steps share what they find.
  const memo = options.memo ?? new SyncPlanMemo();
  const { local, ours, warnings } = localSides(options.local, withEnvironments, memo);

  const head = await readHead(options.remote);
  const { files: headFiles, skipped } = headCollection(head, withEnvironments, memo);
  const { place } = options.remote;
  // A folder in the collection file's place is kept as the app has it; a file that cannot be read stops.
  const heldCollection = skipped.find((entry) => entry.path === collectionFile);
  const collectionKept = heldCollection?.reason === "folder" && Object.keys(headFiles).length > 0;
  const remoteEmpty = !Object.hasOwn(headFiles, collectionFile) && !collectionKept;
  let theirs: SyncSnapshot;
  let theirSources: ReadonlyMap<string, string> = new Map();
  if (remoteEmpty) {
    const count = Object.keys(headFiles).length;
    const unreadable = heldCollection?.reason === "folder" ? undefined : heldCollection;
    if (count > 0 || unreadable) {
      const message = collectionFileProblem(count, unreadable, options.remote.readLimits);
      throw new SyncRemoteInvalidError([{ path: collectionFile, message }], place);
    }
    theirs = collectionOnly(ours);
  } else {
    const files = collectionKept
      ? { ...headFiles, [collectionFile]: writeSyncFiles(collectionOnly(ours), memo).files[collectionFile] }
      : headFiles;
    ({ snapshot: theirs, sources: theirSources } = readRemoteFiles(files, ours, withEnvironments, place, memo));
  }

  // A place that holds no collection (a branch without it, a folder whose files were taken away) deletes
  // nothing in the app: its first push creates the files again.
  let base = remoteEmpty ? theirs : collectionOnly(ours);
  let baseSources: ReadonlyMap<string, string> = new Map();
  if (remoteEmpty || options.baseRevision === head.revision) {
    base = theirs;
  } else if (options.baseRevision !== "") {
    const earlier = await options.remote.read(
      options.baseRevision,
      head.files.map((file) => file.blobSha),
    );
    if (earlier) {
      const files = collectionSyncFiles(filledFiles(earlier.files, head.files), withEnvironments);
      if (Object.hasOwn(files, collectionFile)) {
        ({ snapshot: base, sources: baseSources } = readRemoteFiles(files, ours, withEnvironments, place, memo));
      }
    }
  }
  if (options.environments) {
    const synced = options.environments.syncedGroupIds;
    const localGroups = new Map((options.local.environments ?? []).map((environment) => [environment.id, environment.groupId]));
    base = {
      ...base,
      environments:
        synced.length === 0
          ? []
          : base.environments.filter((environment) => {
              if (!localGroups.has(environment.id)) return true;
              const group = localGroups.get(environment.id);
              return group !== undefined && synced.includes(group);
            }),
    };
  }

  let kept = noneKept;
  if (skipped.length > 0) {
    const baseIsHead = base === theirs;
    theirs = pinSkippedFolders(theirs, theirSources, skipped, { ours, baseSources }, memo);
    if (baseIsHead) base = theirs;
    const held = keepSkippedItems(skipped, { ours, theirs, base, baseSources }, options.remote, memo);
    ({ theirs, base, kept } = held);
    warnings.push(...held.warnings);
  }

  // The merge and the plan's comparisons look up the same snapshots' items by id.
  const index = new SnapshotIndex(memo);
  const merge = mergeSnapshots(base, ours, theirs, options.resolutions ?? {}, index);
  return assemblePlan(
    {
      headRevision: head.revision,
      head: { author: head.author, time: head.time, message: head.message },
      remoteEmpty,
      conflicts: merge.conflicts,
      warnings,
      environments: withEnvironments,
      local,
      ours,
      theirs,
      merged: merge.merged,
    },
    headFiles,
    kept,
    head.config,
    place ?? "repository",
    memo,
    index,
  );
}

/** The plan that makes the collection equal to an earlier revision (environments never take part). */
export async function restorePlan(options: {
  local: CollectionState;
  remote: SyncRemote;
  revision: string;
  memo?: SyncPlanMemo;
}): Promise<SyncPlan> {
  const memo = options.memo ?? new SyncPlanMemo();
  const { local, ours } = localSides(options.local, false, memo);
  const head = await readHead(options.remote);
  const { files: headFiles, skipped } = headCollection(head, false, memo);
  const version = await options.remote.read(
    options.revision,
    head.files.map((file) => file.blobSha),
  );
  if (!version) throw new Error("This version no longer exists in the repository.");
  const versionFiles = collectionSyncFiles(filledFiles(version.files, head.files), false);
  if (!Object.hasOwn(versionFiles, collectionFile)) {
    throw new Error("The collection was not in the repository at this version.");
  }
  const restored = readRemoteFiles(versionFiles, ours, false, undefined, memo);
  let merged = restored.snapshot;
  let theirs = collectionOnly(ours);
  if (Object.hasOwn(headFiles, collectionFile)) {
    try {
      theirs = readRemoteSnapshot(headFiles, ours, false, memo);
    } catch (error) {
      if (!(error instanceof SyncRemoteInvalidError)) throw error;
    }
  }
  // What the head could not give stays as the app has it, not as the version had it.
  let kept = noneKept;
  const warnings: SyncWarning[] = [];
  if (skipped.length > 0) {
    const held = keepSkippedItems(
      skipped,
      { ours, theirs: merged, base: theirs, baseSources: restored.sources },
      options.remote,
      memo,
    );
    ({ theirs: merged, base: theirs, kept } = held);
    warnings.push(...held.warnings);
  }
  return assemblePlan(
    {
      headRevision: head.revision,
      head: { author: version.author, time: version.time, message: version.message },
      remoteEmpty: false,
      conflicts: [],
      warnings,
      environments: false,
      local,
      ours,
      theirs,
      merged,
    },
    headFiles,
    kept,
    head.config,
    options.remote.place ?? "repository",
    memo,
  );
}

/** The plan that makes the app's copy equal to the remote's head and sends nothing. */
export async function headPlan(options: { local: CollectionState; remote: SyncRemote; memo?: SyncPlanMemo }): Promise<SyncPlan> {
  const head = await readHead(options.remote);
  const plan = await restorePlan({ ...options, revision: head.revision });
  return { ...plan, outgoing: [], upserts: [], deletes: [], policyViolations: [] };
}

export function hasIncoming(plan: Pick<SyncPlan, "incoming">): boolean {
  return plan.incoming.length > 0;
}

export function hasOutgoingFiles(plan: Pick<SyncPlan, "upserts" | "deletes">): boolean {
  return plan.upserts.length > 0 || plan.deletes.length > 0;
}

/** Takes the remote's changes into the app and records the head as synced. */
export async function pullPlan(
  plan: SyncPlan,
  store: SyncStore,
  remote: SyncRemote,
  options: { automatic?: boolean } = {},
): Promise<void> {
  if (plan.conflicts.length > 0) throw new SyncConflictsError(plan.conflicts);
  await applyIncomingChanges(plan, store);
  await markHeadSynced(plan, remote, options.automatic ?? false);
}

async function markHeadSynced(plan: SyncPlan, remote: SyncRemote, automatic: boolean): Promise<void> {
  if (plan.remoteEmpty) return;
  const pulled = hasIncoming(plan) ? { changes: plan.incoming.length, automatic } : undefined;
  await remote.markSynced(plan.headRevision, pulled);
}

/** A push would write files the remote could not read back, so the next plan would take them as deleted. */
export class SyncFileLimitError extends Error {
  readonly files: { path: string; message: string }[];

  constructor(files: { path: string; message: string }[]) {
    super(`This push would write files that cannot be read back: ${files.map((file) => file.message).join("; ")}`);
    this.name = "SyncFileLimitError";
    this.files = files;
  }
}

/** The files of a plan that the remote would not read back, each with a text naming its item and the limit. */
export function unreadableUpserts(
  plan: Pick<SyncPlan, "upserts" | "merged">,
  limits: SyncReadLimits | undefined,
): { path: string; message: string }[] {
  if (!limits) return [];
  const encoder = new TextEncoder();
  let items: Map<string, SyncFileItem> | undefined;
  const found: { path: string; message: string }[] = [];
  for (const { path, content } of plan.upserts) {
    const depth = path.split("/").length - 1;
    const bytes = depth > limits.maxFolderDepth ? 0 : encoder.encode(content).length;
    if (depth <= limits.maxFolderDepth && bytes <= limits.maxFileBytes) continue;
    items ??= syncFileItems(plan.merged);
    const item = items.get(path);
    const what = item ? `${item.entity} "${item.name}" (${path})` : path;
    found.push({
      path,
      message:
        depth > limits.maxFolderDepth
          ? `${what} would lie ${depth} folders deep, and files are read only ${limits.maxFolderDepth} folders deep`
          : `${what} would be ${formatBytes(bytes)} bytes, and files are read only up to ${formatBytes(limits.maxFileBytes)} bytes`,
    });
  }
  return found;
}

/** Takes the remote's changes into the app, then commits the merged files on top of the head. */
export async function pushPlan(plan: SyncPlan, store: SyncStore, remote: SyncRemote, message: string): Promise<SyncCommitResult> {
  if (plan.conflicts.length > 0) throw new SyncConflictsError(plan.conflicts);
  if (hasOutgoingFiles(plan) && plan.policyViolations.length > 0) throw new SyncPolicyError(plan.policyViolations);
  const unreadable = unreadableUpserts(plan, remote.readLimits);
  if (unreadable.length > 0) throw new SyncFileLimitError(unreadable);
  await applyIncomingChanges(plan, store);
  if (!hasOutgoingFiles(plan)) {
    await markHeadSynced(plan, remote, false);
    return { revision: plan.headRevision };
  }
  const summary = pushReviewSummary(plan);
  return remote.commit({
    parentRevision: plan.headRevision,
    upserts: plan.upserts,
    deletes: plan.deletes,
    message: summary ? messageWithSummary(message, planChangeSummary(plan)) : message,
    ...(summary ? { summary } : {}),
  });
}

export interface AutomaticPullOptions {
  local: CollectionState;
  baseRevision: string;
  remote: SyncRemote;
  environments?: { syncedGroupIds: readonly string[] };
  /** Makes the store when something is to be written. */
  store: () => SyncStore;
  memo?: SyncPlanMemo;
}

/** Pulls without asking: stops (and reports) on conflicts, else takes what came in. */
export async function pullAutomatically(
  options: AutomaticPullOptions,
): Promise<{ outcome: "conflicts" | "pulled" | "up-to-date"; plan: SyncPlan }> {
  const { local, baseRevision, remote, environments, memo } = options;
  const plan = await planFolderSync({ local, baseRevision, remote, environments, memo });
  if (plan.conflicts.length > 0) {
    if (remote.reportConflicts) {
      try {
        await remote.reportConflicts(plan.headRevision, plan.conflicts.length, true);
      } catch {
        // The report only feeds the health view; the sync outcome stands without it.
      }
    }
    return { outcome: "conflicts", plan };
  }
  if (hasIncoming(plan)) {
    await pullPlan(plan, options.store(), remote, { automatic: true });
    return { outcome: "pulled", plan };
  }
  if (!plan.remoteEmpty && plan.headRevision !== baseRevision) await remote.markSynced(plan.headRevision);
  return { outcome: "up-to-date", plan };
}

function valueAt(root: SyncMapping, path: readonly string[]): unknown {
  let at: unknown = root;
  for (const segment of path) at = isSyncMapping(at) ? getMember(at, segment) : undefined;
  return at;
}

function setValueAt(root: SyncMapping, path: readonly string[], value: unknown): void {
  let at: unknown = root;
  for (const segment of path.slice(0, -1)) at = isSyncMapping(at) ? getMember(at, segment) : undefined;
  if (isSyncMapping(at)) setMember(at, path[path.length - 1], value);
}

/**
 * Merged settings with the app's own credentials put back where the sync files only carry the placeholder
 * the writer made, or where the remote left the value as the app's copy had it.
 */
function restoreLocalCredentials(
  kind: "scope" | "request",
  merged: SyncMapping,
  ours: SyncMapping,
  local: SyncMapping,
): SyncMapping {
  const restored = copySyncValue(merged);
  for (const dotted of kind === "request" ? secretRequestFieldPaths : secretScopeFieldPaths) {
    const path = dotted.split(".");
    const localValue = valueAt(local, path);
    if (typeof localValue !== "string" || localValue.trim() === "" || variableReferenceTest(localValue)) continue;
    const mergedValue = valueAt(restored, path);
    const last = path[path.length - 1];
    const placeholder = typeof mergedValue === "string" && new RegExp(`^\\{\\{[A-Za-z0-9_]+_${last}\\}\\}$`).test(mergedValue);
    if (placeholder || (mergedValue !== undefined && syncValuesEqual(mergedValue, valueAt(ours, path)))) {
      setValueAt(restored, path, localValue);
    }
  }
  return restored;
}

function changeIds(plan: SyncPlan, entity: SyncEntity, change: SyncChange["change"]): Set<string> {
  return new Set(plan.incoming.filter((item) => item.entity === entity && item.change === change).map((item) => item.id));
}

function folderDepth(folders: readonly SyncFolder[], id: string): number {
  const byId = new Map(folders.map((folder) => [folder.id, folder]));
  let depth = 0;
  for (let at = byId.get(id)?.parentId; at && depth < maxFolderDepth; depth++) {
    const parent = byId.get(at);
    if (!parent) break;
    at = parent.parentId;
  }
  return depth;
}

function byDepth(folders: readonly SyncFolder[], within: readonly SyncFolder[]): SyncFolder[] {
  return folders
    .map((folder, index) => ({ folder, index, depth: folderDepth(within, folder.id) }))
    .sort((a, b) => a.depth - b.depth || a.index - b.index)
    .map(({ folder }) => folder);
}

/** Writes the plan's incoming changes into the app, parents before children, requests before folders. */
export async function applyIncomingChanges(plan: SyncPlan, store: SyncStore): Promise<void> {
  if (plan.incoming.length === 0) return;
  const { merged, ours, local } = plan;

  if (changeIds(plan, "collection", "modified").size > 0) {
    await store.updateCollection({
      name: merged.collection.name,
      description: merged.collection.description,
      settingsJson: settingsToJson(
        restoreLocalCredentials("scope", merged.collection.settings, ours.collection.settings, local.collection.settings),
      ),
    });
  }

  const addedFolders = changeIds(plan, "folder", "added");
  const modifiedFolders = changeIds(plan, "folder", "modified");
  const folderOrder = byDepth(merged.folders, merged.folders);
  for (const folder of folderOrder.filter((item) => addedFolders.has(item.id))) {
    await store.createFolder({ id: folder.id, name: folder.name, parentId: folder.parentId, sortOrder: folder.order });
  }
  for (const folder of folderOrder.filter((item) => addedFolders.has(item.id) || modifiedFolders.has(item.id))) {
    let settings = folder.settings;
    if (modifiedFolders.has(folder.id)) {
      const oursFolder = ours.folders.find((item) => item.id === folder.id);
      const localFolder = local.folders.find((item) => item.id === folder.id);
      settings = restoreLocalCredentials("scope", folder.settings, oursFolder?.settings ?? {}, localFolder?.settings ?? {});
    } else if (settingsToJson(settings) === "") continue;
    await store.updateFolder({
      id: folder.id,
      name: folder.name,
      parentId: folder.parentId,
      sortOrder: folder.order,
      settingsJson: settingsToJson(settings),
    });
  }

  const addedRequests = changeIds(plan, "request", "added");
  const modifiedRequests = changeIds(plan, "request", "modified");
  for (const request of merged.requests) {
    if (!addedRequests.has(request.id) && !modifiedRequests.has(request.id)) continue;
    let settings = request.settings;
    if (modifiedRequests.has(request.id)) {
      const oursRequest = ours.requests.find((item) => item.id === request.id);
      const localRequest = local.requests.find((item) => item.id === request.id);
      settings = restoreLocalCredentials("request", request.settings, oursRequest?.settings ?? {}, localRequest?.settings ?? {});
    }
    await store.saveRequest({
      id: request.id,
      name: request.name,
      folderId: request.folderId,
      protocol: request.protocol,
      method: request.method,
      url: request.url,
      body: request.body,
      docsMarkdown: request.docs,
      settingsJson: settingsToJson(settings),
      sortOrder: request.order,
    });
  }

  const environmentChanges = plan.incoming.filter((item) => item.entity === "environment");
  if (plan.environments && environmentChanges.length > 0) {
    const { saveEnvironment, deleteEnvironment } = store;
    if (!saveEnvironment || !deleteEnvironment) throw new Error("This client cannot apply environment changes.");
    const added = changeIds(plan, "environment", "added");
    const modified = changeIds(plan, "environment", "modified");
    for (const environment of merged.environments) {
      if (!added.has(environment.id) && !modified.has(environment.id)) continue;
      const localEnvironment = local.environments.find((item) => item.id === environment.id);
      await saveEnvironment.call(store, {
        id: environment.id,
        name: environment.name,
        isDefault: environment.isDefault,
        isNew: added.has(environment.id),
        variables: environment.variables.map((variable) => ({
          key: variable.key,
          value: variable.secret
            ? (localEnvironment?.variables.find((item) => item.key === variable.key)?.value ?? "")
            : (variable.value ?? ""),
          isSecret: variable.secret,
        })),
      });
    }
    for (const change of environmentChanges.filter((item) => item.change === "deleted")) {
      await deleteEnvironment.call(store, change.id);
    }
  }

  for (const change of plan.incoming.filter((item) => item.entity === "request" && item.change === "deleted")) {
    await store.deleteRequest(change.id);
  }
  const deletedFolders = changeIds(plan, "folder", "deleted");
  const deepestFirst = plan.incoming
    .filter((item) => item.entity === "folder" && deletedFolders.has(item.id))
    .map((item, index) => ({ id: item.id, index, depth: folderDepth(ours.folders, item.id) }))
    .sort((a, b) => b.depth - a.depth || a.index - b.index);
  for (const { id } of deepestFirst) await store.deleteFolder(id);
}

/** Secret variables of the merged environments whose value this app does not have. */
export function missingSecretValues(plan: SyncPlan): { environment: string; variable: string }[] {
  if (!plan.environments) return [];
  const missing: { environment: string; variable: string }[] = [];
  for (const environment of plan.merged.environments) {
    const localEnvironment = plan.local.environments.find((item) => item.id === environment.id);
    for (const variable of environment.variables) {
      if (!variable.secret) continue;
      const value = localEnvironment?.variables.find((item) => item.key === variable.key)?.value;
      if (value === undefined || value === "") missing.push({ environment: environment.name, variable: variable.key });
    }
  }
  return missing;
}

/** What the repository's sync settings file forbids in this push. */
export function syncPolicyViolations(
  plan: Pick<SyncPlan, "merged" | "outgoing" | "environments">,
  config: SyncRepoConfig | undefined,
): SyncPolicyViolation[] {
  if (!config || config.state === "missing") return [];
  if (config.state === "invalid") {
    const lines = repoSyncProblemLines(config);
    const more = config.problems.length > 1 ? ` (and ${config.problems.length - 1} more)` : "";
    return [
      {
        kind: "invalid-config",
        message: `the file has errors, so its secrets policy cannot be read: ${lines[0] ?? "it cannot be read"}${more}`,
      },
    ];
  }
  const outgoing = (entity: SyncEntity) =>
    new Set(plan.outgoing.filter((item) => item.entity === entity && item.change !== "deleted").map((item) => item.id));
  const violations: SyncPolicyViolation[] = [];
  if (config.secretsPolicy === "refuse") {
    const requests = outgoing("request");
    for (const request of plan.merged.requests.filter((item) => requests.has(item.id))) {
      for (const header of credentialHeaders(request)) {
        violations.push({
          kind: "credential",
          request: request.name,
          header,
          message: `request "${request.name}" has a typed value in the ${header} header (use a {{variable}})`,
        });
      }
    }
  }
  if (config.allowedVariables && plan.environments) {
    const allowed = new Set(config.allowedVariables);
    const environments = outgoing("environment");
    for (const environment of plan.merged.environments.filter((item) => environments.has(item.id))) {
      for (const variable of environment.variables) {
        if (variable.secret || !variable.value || allowed.has(variable.key)) continue;
        violations.push({
          kind: "variable",
          environment: environment.name,
          variable: variable.key,
          message: `variable ${variable.key} of environment "${environment.name}" is not in secrets.allowedVariables (mark it secret, or add it to the list)`,
        });
      }
    }
  }
  return violations;
}

/** The change summary a push adds for reviewers, unless the settings file turns it off. */
export function pushReviewSummary(plan: SyncPlan): SyncCommitSummary | undefined {
  const valid = plan.config?.state === "valid";
  if (valid && !plan.config!.reviewSummary) return undefined;
  const summary = planChangeSummary(plan);
  if (summary.entries.length === 0) return undefined;
  return {
    markdown: summaryMarkdown(summary),
    line: summaryLine(summary),
    postStatus: valid && plan.config!.reviewStatus,
  };
}

export function defaultCommitMessage(plan: SyncPlan): string {
  const items = plan.outgoing.filter((item) => item.entity !== "collection");
  const parts = (
    [
      ["added", "added"],
      ["modified", "changed"],
      ["deleted", "deleted"],
    ] as const
  )
    .map(([change, word]) => ({ n: items.filter((item) => item.change === change).length, word }))
    .filter(({ n }) => n > 0)
    .map(({ n, word }) => `${n} ${word}`);
  const counts = parts.length > 0 ? ` (${parts.join(", ")})` : "";
  return `Update ${plan.merged.collection.name} from Ombrelan${counts}`;
}

export function restoreCommitMessage(plan: SyncPlan, revision: string): string {
  return `Restore ${plan.merged.collection.name} to ${revision.slice(0, 7)} from Ombrelan`;
}
