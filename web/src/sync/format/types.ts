// The shapes every collection sync works on, whatever the linked place.

import type { RequestProtocolName } from "../../model/protocols";

/** A settings document (or any nested mapping of one). */
export type SyncMapping = Record<string, unknown>;

export interface SyncCollection {
  id: string;
  name: string;
  description: string;
  settings: SyncMapping;
}

export interface SyncFolder {
  id: string;
  name: string;
  /** "" for a folder at the top of the collection. */
  parentId: string;
  order: number;
  settings: SyncMapping;
}

export interface SyncRequest {
  id: string;
  name: string;
  /** "" for a request at the top of the collection. */
  folderId: string;
  protocol: RequestProtocolName;
  method: string;
  url: string;
  order: number;
  body: string;
  docs: string;
  settings: SyncMapping;
}

export interface SyncVariable {
  key: string;
  /** Absent for a secret variable read from files. */
  value?: string;
  secret: boolean;
}

export interface SyncEnvironment {
  id: string;
  name: string;
  isDefault: boolean;
  variables: SyncVariable[];
}

export interface SyncSnapshot {
  collection: SyncCollection;
  folders: SyncFolder[];
  requests: SyncRequest[];
  /** Empty when environments are not synced. */
  environments: SyncEnvironment[];
}

export type SyncEntity = "collection" | "folder" | "request" | "environment";

export interface SyncChange {
  entity: SyncEntity;
  id: string;
  name: string;
  change: "added" | "modified" | "deleted";
}

export interface SyncConflict {
  key: string;
  entity: SyncEntity;
  id: string;
  name: string;
  type: "field" | "delete-modify";
  /** The dotted path of the field; "" for a delete-modify conflict. */
  field: string;
  base?: unknown;
  ours?: unknown;
  theirs?: unknown;
  deletedBy?: "ours" | "theirs";
}

/** How the user settled a conflict: one side, or a value of their own. */
export type SyncResolution = "ours" | "theirs" | { value: unknown };
export type SyncResolutions = Readonly<Record<string, SyncResolution>>;

export interface SyncMergeResult {
  merged: SyncSnapshot;
  conflicts: SyncConflict[];
  /** Applying the merge changes the app's copy. */
  changedLocally: boolean;
  /** The linked place needs new files. */
  changedRemotely: boolean;
}

export type SyncWarning =
  | { kind: "secret-redacted"; entity: "collection" | "folder" | "request"; id: string; name: string; field: string; variable: string }
  | { kind: "invalid-file"; path: string; message: string }
  | { kind: "id-generated"; path: string; id: string }
  | { kind: "unknown-file"; path: string }
  /** A file or folder the remote could not give; `message` names it and says what is kept. */
  | { kind: "unreadable-file"; path: string; reason: "too-large" | "too-deep" | "unreadable" | "denied" | "link" | "folder"; message: string }
  /**
   * An item's file holds numbers in its settings the app cannot hold (NaN, infinities): the app holds them
   * as null and the file keeps them; `fields` names each ("settings.timeoutMs"), `message` says so.
   */
  | {
      kind: "unheld-number";
      entity: "collection" | "folder" | "request";
      id: string;
      name: string;
      path: string;
      fields: string[];
      message: string;
    };

/** Files of a linked place: "/"-separated path relative to the collection's base folder -> text. */
export type SyncFileSet = Record<string, string>;

/** The records of the cloud server a sync starts from (only the members the sync reads). */
export interface CollectionRecord {
  id: string;
  name: string;
  description?: string;
  settingsJson?: string;
}

export interface FolderRecord {
  id: string;
  name: string;
  parentId?: string;
  sortOrder?: number;
  settingsJson?: string;
}

export interface RequestRecord {
  id: string;
  name: string;
  folderId?: string;
  protocol?: unknown;
  method?: string;
  url?: string;
  body?: string;
  docsMarkdown?: string;
  sortOrder?: number;
  settingsJson?: string;
}

export interface EnvironmentRecord {
  id: string;
  name: string;
  isDefault?: boolean;
  groupId?: string;
  variables: { key: string; value?: string; isSecret?: boolean }[];
}

export interface CollectionState {
  collection: CollectionRecord;
  folders: FolderRecord[];
  requests: RequestRecord[];
  environments?: EnvironmentRecord[];
}

/** The collection a sync works on, and where it lives. */
export interface SyncScope {
  organizationId: string;
  workspaceId: string;
  collectionId: string;
}

/** Writes merged results into the app's copy on the cloud server. */
export interface SyncStore {
  updateCollection(fields: { name: string; description: string; settingsJson: string }): Promise<void>;
  createFolder(fields: { id: string; name: string; parentId: string; sortOrder: number }): Promise<void>;
  updateFolder(fields: { id: string; name: string; parentId: string; sortOrder: number; settingsJson: string }): Promise<void>;
  deleteFolder(id: string): Promise<void>;
  /** Creates or replaces the request with that id. */
  saveRequest(fields: {
    id: string;
    name: string;
    folderId: string;
    protocol: string;
    method: string;
    url: string;
    body: string;
    docsMarkdown: string;
    settingsJson: string;
    sortOrder: number;
  }): Promise<void>;
  deleteRequest(id: string): Promise<void>;
  /** Needed only when environments are synced. */
  saveEnvironment?(environment: {
    id: string;
    name: string;
    isDefault: boolean;
    isNew: boolean;
    variables: { key: string; value: string; isSecret: boolean }[];
  }): Promise<void>;
  deleteEnvironment?(id: string): Promise<void>;
}

/** How texts name a linked place. */
export type SyncPlaceName = "repository" | "folder";
