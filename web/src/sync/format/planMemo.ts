// What the plans of one link keep for its next plan. Every function of format/ (and the engine's plan) is a
// pure function of its inputs: given a memo, it looks there first for work done by earlier calls and leaves
// there what the next call may use; given none, it starts from nothing. Either way it gives the same answer.
// The owner of a memo (a folder link in the folder loop, an open sync dialog) makes it, passes it to each plan,
// and drops it when it goes, which gives its memory back.

import { SyncFilesMemo } from "./files";
import { SnapshotMemo } from "./snapshot";
import type { SyncFileSet, SyncFolder, SyncMapping, SyncRequest, SyncWarning } from "./types";

// Two sets: the folder's files, and a base copy that is not the folder's files.
const keptFileSets = 2;

/**
 * The revisions of the file sets hashed last, each kept with its paths (in the order given) and texts: a
 * folder's files are hashed again every few seconds as new texts, and comparing them with the texts hashed
 * before costs a small part of hashing them.
 */
export class FileSetRevisions {
  private readonly kept: { paths: readonly string[]; contents: readonly string[]; revision: string }[] = [];

  /** The revision kept for the very same paths (in the same order) holding equal texts. */
  find(paths: readonly string[], files: Readonly<SyncFileSet>): string | undefined {
    const known = this.kept.find((kept) => {
      if (kept.paths.length !== paths.length) return false;
      for (let i = 0; i < paths.length; i++) {
        if (kept.paths[i] !== paths[i] || kept.contents[i] !== files[paths[i]]) return false;
      }
      return true;
    });
    return known?.revision;
  }

  keep(paths: readonly string[], files: Readonly<SyncFileSet>, revision: string): void {
    this.kept.unshift({ paths, contents: paths.map((path) => files[path]), revision });
    this.kept.length = Math.min(this.kept.length, keptFileSets);
  }
}

/** What the plans of one link keep for the next: the app's items, the files written and read, the revisions. */
export class SyncPlanMemo {
  /** The app's items made from its records, and the tables of items by id. */
  readonly snapshots = new SnapshotMemo();
  /** The files written and read: their entries, texts, mappings and reads, the listings and the slugs. */
  readonly files = new SyncFilesMemo();
  /** The revisions of the folder's file sets hashed last. */
  readonly revisions = new FileSetRevisions();
  /**
   * The warnings of numbers the app cannot hold made for the last plan's merged side, with what they were made
   * from: its collection's name and settings, and its folders and requests, all frozen (never changed). A plan
   * in step with its place merges the very same items again.
   */
  unheldNumbers:
    | {
        place: string;
        collectionName: string;
        collectionSettings: SyncMapping;
        folders: readonly SyncFolder[];
        requests: readonly SyncRequest[];
        warnings: readonly SyncWarning[];
      }
    | undefined;
}
