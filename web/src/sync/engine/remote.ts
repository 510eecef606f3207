// What a sync engine asks of the linked place, whatever it is (repository, bucket or folder).

import type { SyncRepoConfig } from "../format/repoConfig";
import type { SyncPlaceName } from "../format/types";

export interface SyncRemoteFile {
  path: string;
  /** Absent or empty when `omitted`. */
  content: string;
  blobSha: string;
  /** The caller already has this blob: the remote left the content out. */
  omitted: boolean;
}

export interface SyncRemoteHead {
  revision: string;
  author: string;
  time: string;
  message: string;
  /** Paths relative to the collection's base folder. */
  files: SyncRemoteFile[];
  /** The linked place's sync settings file, when the remote reads one. */
  config?: SyncRepoConfig;
  /**
   * What the remote holds but could not give: a file (or a whole folder) its reader leaves out. Their
   * items are not deleted there, so a plan leaves them as they are on both sides.
   */
  skipped?: SyncSkippedPath[];
}

/**
 * Why a remote could not give a file: its size, its folder depth, its bytes (not readable UTF-8 text), its
 * permissions (this computer's user may not read it), a link in its place (a link to a folder stands for
 * everything below it), or a folder in its place (which stands for everything below it).
 */
export type SyncSkipReason = "too-large" | "too-deep" | "unreadable" | "denied" | "link" | "folder";

export interface SyncSkippedPath {
  /** Relative to the collection's base folder: the file, or for "too-deep", "link" and "folder" the folder not read. */
  path: string;
  reason: SyncSkipReason;
}

/** The largest files and the deepest folders a remote reads back; a push must not write beyond them. */
export interface SyncReadLimits {
  /** Bytes of UTF-8 a file may have. */
  maxFileBytes: number;
  /** Folders a file may lie below the collection's base folder. */
  maxFolderDepth: number;
}

export interface SyncCommitSummary {
  markdown: string;
  line: string;
  postStatus: boolean;
}

export interface SyncCommit {
  parentRevision: string;
  upserts: { path: string; content: string }[];
  deletes: string[];
  message: string;
  summary?: SyncCommitSummary;
}

export interface SyncPullRequest {
  branch: string;
  number: number;
  url: string;
  title: string;
  state: string;
}

export interface SyncCommitResult {
  revision: string;
  /** Set when the push went to a branch waiting to be merged instead of the linked branch. */
  pullRequest?: SyncPullRequest;
}

export interface SyncPulled {
  changes: number;
  automatic: boolean;
}

/** The linked place, as every sync sees it. Every operation may fail; the engine passes failures on. */
export interface SyncRemote {
  /** The head ("" revision) or an earlier revision; undefined when there is no such branch or revision. */
  read(revision: string, knownBlobShas: readonly string[]): Promise<SyncRemoteHead | undefined>;
  commit(commit: SyncCommit): Promise<SyncCommitResult>;
  markSynced(revision: string, pulled?: SyncPulled): Promise<void>;
  reportConflicts?(revision: string, count: number, automatic: boolean): Promise<void>;
  /** Set when the remote cannot read back every file it is given. */
  readLimits?: SyncReadLimits;
  /** How texts name the linked place; "repository" when not given. */
  place?: SyncPlaceName;
}
