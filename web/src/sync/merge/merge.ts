// Three-way merge of snapshots, down to records, fields and lines of text.
//
// merge/: this merge and the line merge of texts it uses (textMerge). Pure functions; imports format/ only.

import { fromMergeEnvironment, recordId, recordName, SnapshotIndex, snapshotsEqual } from "../format/snapshot";
import { mergeText } from "./textMerge";
import type {
  SyncConflict,
  SyncEntity,
  SyncFolder,
  SyncMapping,
  SyncMergeResult,
  SyncRequest,
  SyncResolutions,
  SyncSnapshot,
} from "../format/types";
import { copySyncValue, getMember, holdsUnheldNumber, isSyncMapping, presentKeys, setMember, syncValuesEqual } from "../format/values";

/** The key of a conflict: stable across merges of the same states. */
export function conflictKey(entity: SyncEntity, id: string, field: readonly string[] | "*"): string {
  return `${entity}:${id}:${field === "*" ? "*" : JSON.stringify(field)}`;
}

// The paths of a record's leaves: everything but a mapping with at least one member is a leaf.
function leafPaths(record: SyncMapping, prefix: string[] = [], out: string[][] = []): string[][] {
  for (const key of presentKeys(record)) {
    const value = record[key];
    const path = [...prefix, key];
    if (isSyncMapping(value) && presentKeys(value).length > 0) leafPaths(value, path, out);
    else out.push(path);
  }
  return out;
}

function valueAt(record: SyncMapping | undefined, path: readonly string[]): unknown {
  let value: unknown = record;
  for (const key of path) {
    if (!isSyncMapping(value)) return undefined;
    value = getMember(value, key);
  }
  return value;
}

function putAt(record: SyncMapping, path: readonly string[], value: unknown): void {
  let holder = record;
  for (const key of path.slice(0, -1)) {
    let next = getMember(holder, key);
    if (!isSyncMapping(next)) {
      next = {};
      setMember(holder, key, next);
    }
    holder = next as SyncMapping;
  }
  setMember(holder, path[path.length - 1], value);
}

interface MergeContext {
  entity: SyncEntity;
  id: string;
  name: string;
  resolutions: SyncResolutions;
  conflicts: SyncConflict[];
}

// A leaf whose merge gives no value is left out (undefined).
function mergeLeaf(context: MergeContext, path: string[], b: unknown, o: unknown, t: unknown): unknown {
  if (syncValuesEqual(o, t) || syncValuesEqual(o, b)) return t;
  if (syncValuesEqual(t, b)) return o;
  if (typeof o === "string" && typeof t === "string" && (typeof b === "string" || b === undefined)) {
    const merged = mergeText(b ?? "", o, t);
    if (merged !== undefined) return merged;
  }
  const key = conflictKey(context.entity, context.id, path);
  const resolution = getMember(context.resolutions, key) as SyncResolutions[string] | undefined;
  if (resolution === "ours") return o;
  if (resolution === "theirs") return t;
  if (isSyncMapping(resolution)) return resolution.value;
  context.conflicts.push({
    key,
    entity: context.entity,
    id: context.id,
    name: context.name,
    type: "field",
    field: path.join("."),
    base: b,
    ours: o,
    theirs: t,
  });
  return o;
}

// The side a record merge takes whole: alike on both sides or changed on one only; undefined when both changed.
// Theirs unchanged but holding a number the app cannot hold is merged leaf by leaf: where ours holds that
// value as the app does (null), the leaf keeps theirs, and so the file keeps its own value.
function takenWhole(base: SyncMapping, ours: SyncMapping, theirs: SyncMapping): SyncMapping | undefined {
  if (syncValuesEqual(ours, theirs) || syncValuesEqual(ours, base)) return theirs;
  if (syncValuesEqual(theirs, base) && !holdsUnheldNumber(theirs)) return ours;
  return undefined;
}

function mergeRecords(
  context: MergeContext,
  base: SyncMapping,
  ours: SyncMapping,
  theirs: SyncMapping,
): SyncMapping {
  const whole = takenWhole(base, ours, theirs);
  if (whole) return whole;
  const paths: string[][] = [];
  const listed = new Set<string>();
  for (const record of [ours, theirs, base]) {
    for (const path of leafPaths(record)) {
      const key = JSON.stringify(path);
      if (!listed.has(key)) {
        listed.add(key);
        paths.push(path);
      }
    }
  }
  const merged: SyncMapping = {};
  for (const path of paths) {
    const value = mergeLeaf(context, path, valueAt(base, path), valueAt(ours, path), valueAt(theirs, path));
    if (value !== undefined) putAt(merged, path, copySyncValue(value));
  }
  return merged;
}

/**
 * Merges one record field by field; conflicts carry the entity and the id and name of ours. A resolution
 * given for a conflict's key settles it and keeps it out of the list.
 */
export function mergeRecordThreeWay(
  entity: SyncEntity,
  base: SyncMapping,
  ours: SyncMapping,
  theirs: SyncMapping,
  resolutions: SyncResolutions = {},
): { merged: SyncMapping; conflicts: SyncConflict[] } {
  const context: MergeContext = { entity, id: recordId(ours), name: recordName(ours), resolutions, conflicts: [] };
  return { merged: mergeRecords(context, base, ours, theirs), conflicts: context.conflicts };
}

const noRecord: SyncMapping = Object.freeze({});

// One item of any entity kind; undefined when it ends up deleted or was never there.
function mergeEntity(
  entity: SyncEntity,
  base: SyncMapping | undefined,
  ours: SyncMapping | undefined,
  theirs: SyncMapping | undefined,
  resolutions: SyncResolutions,
  conflicts: SyncConflict[],
): SyncMapping | undefined {
  if (!ours && !theirs) return undefined;
  if (ours && theirs) {
    // Most items are alike on both sides or changed on one: taken whole before a merge context is made.
    const b = base ?? noRecord;
    const whole = takenWhole(b, ours, theirs);
    if (whole) return whole;
    const result = mergeRecordThreeWay(entity, b, ours, theirs, resolutions);
    conflicts.push(...result.conflicts);
    return result.merged;
  }
  const remaining = (ours ?? theirs) as SyncMapping;
  if (!base) return remaining;
  if (syncValuesEqual(remaining, base)) return undefined;
  const id = recordId(remaining);
  const key = conflictKey(entity, id, "*");
  const resolution = getMember(resolutions, key) as SyncResolutions[string] | undefined;
  if (resolution === "ours") return ours;
  if (resolution === "theirs") return theirs;
  if (isSyncMapping(resolution)) return isSyncMapping(resolution.value) ? resolution.value : undefined;
  conflicts.push({
    key,
    entity,
    id,
    name: recordName(remaining) || recordName(base),
    type: "delete-modify",
    field: "",
    base,
    ours,
    theirs,
    deletedBy: ours ? "theirs" : "ours",
  });
  return ours;
}

const maxParentSteps = 64;

// Folders and requests whose parent is gone move to the top, unless a side still has that parent, which
// then comes back; folders in a cycle move to the top too. The merged items are left as they are (they may be
// a side's own, shared with other snapshots): a folder that moves is a copy.
function repairFolderTree(
  mergedFolders: SyncFolder[],
  requests: SyncRequest[],
  ourFolders: SyncFolder[],
  theirFolders: SyncFolder[],
): { folders: SyncFolder[]; requests: SyncRequest[] } {
  const folders = [...mergedFolders];
  const byId = new Map<string, SyncFolder>();
  for (const folder of folders) if (!byId.has(folder.id)) byId.set(folder.id, folder);
  const ourById = new Map(ourFolders.map((folder) => [folder.id, folder] as const));
  const theirById = new Map(theirFolders.map((folder) => [folder.id, folder] as const));
  // The copies made here, changed in place.
  const copies = new Set<SyncFolder>();
  const broughtBack: SyncFolder[] = [];

  // The folder moved to the top.
  const atTop = (folder: SyncFolder): SyncFolder => {
    if (copies.has(folder)) {
      folder.parentId = "";
      return folder;
    }
    const copy = { ...folder, parentId: "" };
    copies.add(copy);
    if (byId.get(folder.id) === folder) byId.set(folder.id, copy);
    return copy;
  };

  // Brings back the missing folders of the chain above; false when the chain cannot reach the top.
  const available = (parentId: string): boolean => {
    let id = parentId;
    for (let steps = 0; id !== "" && !byId.has(id); steps++) {
      if (steps >= maxParentSteps) return false;
      const found = ourById.get(id) ?? theirById.get(id);
      if (!found) return false;
      const copy = { ...found };
      copies.add(copy);
      byId.set(id, copy);
      broughtBack.push(copy);
      id = found.parentId;
    }
    return true;
  };

  folders.forEach((folder, i) => {
    if (!available(folder.parentId)) folders[i] = atTop(folder);
  });
  const placed = requests.map((request) => (available(request.folderId) ? request : { ...request, folderId: "" }));

  // A folder brought back on a chain that never reached the top has no parent either.
  for (const folder of broughtBack) if (folder.parentId !== "" && !byId.has(folder.parentId)) atTop(folder);

  const all = [...folders, ...broughtBack];
  all.forEach((folder, i) => {
    const passed = new Set([folder.id]);
    for (let parent = folder.parentId; parent !== ""; ) {
      if (passed.has(parent)) {
        all[i] = atTop(folder);
        break;
      }
      passed.add(parent);
      const next = byId.get(parent);
      if (!next) break;
      parent = next.parentId;
    }
  });
  return { folders: all, requests: placed };
}

/**
 * Merges the app's copy (ours) and the linked place's copy (theirs) of a collection, both made from
 * `base`. Conflicts the resolutions do not settle are listed, and the merged snapshot holds ours there.
 * `index` holds the snapshots' items by id for whoever compares them after the merge too.
 */
export function mergeSnapshots(
  base: SyncSnapshot,
  ours: SyncSnapshot,
  theirs: SyncSnapshot,
  resolutions: SyncResolutions = {},
  index = new SnapshotIndex(),
): SyncMergeResult {
  const conflicts: SyncConflict[] = [];
  const baseEntities = index.entities(base);
  const ourEntities = index.entities(ours);
  const theirEntities = index.entities(theirs);
  const mergedKinds = baseEntities.map(([entity, baseItems], kind) => {
    const ourItems = ourEntities[kind][1];
    const theirItems = theirEntities[kind][1];
    if (entity === "collection") {
      const collection = mergeEntity(entity, baseItems[0], ourItems[0], theirItems[0], resolutions, conflicts);
      return [collection ?? ourItems[0]];
    }
    // A remote in step with the last sync is its own base: its items are indexed once.
    const baseById = index.byId(baseItems);
    const ourById = index.byId(ourItems);
    const theirById = index.byId(theirItems);
    const items: SyncMapping[] = [];
    const merge = (id: string, ourItem: SyncMapping | undefined) => {
      const item = mergeEntity(entity, baseById.get(id), ourItem, theirById.get(id), resolutions, conflicts);
      if (item) items.push(item);
    };
    // Ours' items first, then theirs', then those only the base has, each in its side's order.
    for (const [id, ourItem] of ourById) merge(id, ourItem);
    for (const id of theirById.keys()) if (!ourById.has(id)) merge(id, undefined);
    if (baseById !== theirById) {
      for (const id of baseById.keys()) if (!ourById.has(id) && !theirById.has(id)) merge(id, undefined);
    }
    return items;
  });
  const tree = repairFolderTree(
    mergedKinds[1] as unknown as SyncFolder[],
    mergedKinds[2] as unknown as SyncRequest[],
    ours.folders,
    theirs.folders,
  );
  const merged: SyncSnapshot = {
    collection: mergedKinds[0][0] as unknown as SyncSnapshot["collection"],
    folders: tree.folders,
    requests: tree.requests,
    environments: mergedKinds[3].map(fromMergeEnvironment),
  };
  // Each comparison costs a walk over both snapshots, and a plan makes its own: made when first asked for.
  let changedLocally: boolean | undefined;
  let changedRemotely: boolean | undefined;
  return {
    merged,
    conflicts,
    get changedLocally() {
      return (changedLocally ??= !snapshotsEqual(merged, ours, index));
    },
    get changedRemotely() {
      return (changedRemotely ??= !snapshotsEqual(merged, theirs, index));
    },
  };
}
