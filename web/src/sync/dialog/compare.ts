// Comparing two revisions of one link: what the second changes against the first, and the fields
// both changed in ways that do not merge.

import { collectionSyncFiles, readRemoteSnapshot } from "../format/files";
import { mergeSnapshots } from "../merge/merge";
import { diffSnapshots } from "../format/snapshot";
import type { SyncChange, SyncConflict, SyncFileSet, SyncSnapshot } from "../format/types";

export interface RevisionFiles {
  files: readonly { path: string; content: string }[];
}

export interface RevisionComparison {
  changes: SyncChange[];
  differences: SyncConflict[];
  baseEmpty: boolean;
  headEmpty: boolean;
}

function emptyCollection(collectionId: string): SyncSnapshot {
  return {
    collection: { id: collectionId, name: "", description: "", settings: {} },
    folders: [],
    requests: [],
    environments: [],
  };
}

function collectionOnly(snapshot: SyncSnapshot): SyncSnapshot {
  return { collection: snapshot.collection, folders: [], requests: [], environments: [] };
}

function sideSnapshot(side: RevisionFiles, collectionId: string, environments: boolean): SyncSnapshot | undefined {
  const all: SyncFileSet = {};
  for (const file of side.files) all[file.path] = file.content;
  const files = collectionSyncFiles(all, environments);
  if (!("ombrelan.yaml" in files)) return undefined;
  return readRemoteSnapshot(files, emptyCollection(collectionId), environments);
}

/** Raises `SyncRemoteInvalidError` when either side holds files that cannot be read. */
export function compareRevisions({
  collectionId,
  base,
  head,
  environments,
}: {
  collectionId: string;
  base: RevisionFiles;
  head: RevisionFiles;
  environments: boolean;
}): RevisionComparison {
  const baseSide = sideSnapshot(base, collectionId, environments);
  const headSide = sideSnapshot(head, collectionId, environments);
  if (!baseSide && !headSide) return { changes: [], differences: [], baseEmpty: true, headEmpty: true };
  const from = baseSide ?? collectionOnly(headSide!);
  const to = headSide ?? collectionOnly(baseSide!);
  const differences =
    baseSide && headSide
      ? mergeSnapshots(collectionOnly(baseSide), baseSide, headSide).conflicts.filter((conflict) => conflict.type === "field")
      : [];
  return { changes: diffSnapshots(from, to), differences, baseEmpty: !baseSide, headEmpty: !headSide };
}
