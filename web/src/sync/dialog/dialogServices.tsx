// What the sync dialog needs from outside: the cloud service's client and a few shell services.
// Components take them from context so tests hand in their own.

import { createContext, useContext, type ComponentType } from "react";
import type { CollectionApi } from "../../api/clients";
import type { SyncChange, SyncConflict, SyncResolutions, SyncScope, SyncWarning } from "../format/types";
import type { SyncRepoConfig as SyncRepoConfigMessage } from "../../gen/collectionsync/v1/collectionsync_pb";
import type { FolderSyncIo } from "../folder/folderIo";
import type { SyncPlanMemo } from "../format/planMemo";
import type { LastFolderSync } from "../folder/folderLinks";
import type { RepositoryLinkChoice } from "../repo/cloudRemote";
import type { RevisionFiles } from "./compare";
import type { SyncDialogLink } from "./link";
import type { PushOutcome, SwitchOutcome } from "./texts";

interface LinkAnswer {
  link?: SyncDialogLink;
}

export interface SyncHistoryEvent {
  id: string;
  kind: string;
  actorName: string;
  botAccountLogin: string;
  place: string;
  revision: string;
  message: string;
  changes: number;
  automatic: boolean;
  createdAt: string;
}

export interface ProviderConnectionStatus {
  provider: string;
  available: boolean;
  serverUrl: string;
  connection?: { login: string; kind: string; serverUrl: string; connectedAt: string };
}

/** The linked place's settings file as the plan read it. */
export interface SyncDialogRepoConfig {
  /** "missing", "valid" or "invalid". */
  state: string;
  problemLines: string[];
  collections: { name: string; path: string; id: string }[];
  /** "refuse" or "mask". */
  secretsPolicy: string;
  allowedVariables?: string[];
  reviewSummary: boolean;
}

/** The members of a sync plan the dialog reads, with the notes worked out from it. */
export interface SyncDialogPlan {
  headRevision: string;
  head: { author: string; time: string; message: string };
  remoteEmpty: boolean;
  conflicts: SyncConflict[];
  incoming: SyncChange[];
  outgoing: SyncChange[];
  upserts: number;
  deletes: number;
  warnings: SyncWarning[];
  config?: SyncDialogRepoConfig;
  policyViolations: string[];
  defaultCommitMessage: string;
  /** Secret variables of synced environments that come without a value here. */
  missingSecrets: { count: number; variable: string; environment: string };
  /** Header values of outgoing requests that look like credentials. */
  credentialHeaders: { header: string; request: string }[];
  /** Environments written by a push that are not deletions. */
  outgoingEnvironments: number;
  /** The change summary for reviewers; undefined when it has no entries. */
  summary?: { line: string; markdown: string };
}

/** Where a sync of a link happens: the collection, and for a folder link the folder's file access. */
export interface SyncTarget {
  link: SyncDialogLink;
  scope: SyncScope;
  /** Set for a folder link that is ready on this computer. */
  io?: FolderSyncIo;
  /** What the plans made for this target keep for the next (the open dialog's); without it, each plan starts anew. */
  memo?: SyncPlanMemo;
}

/** The sync itself: comparing, pulling and pushing (the plan is the engine's own value). */
export interface SyncDialogEngine<Plan = unknown> {
  plan(target: SyncTarget, resolutions: SyncResolutions): Promise<{ plan: Plan; view: SyncDialogPlan }>;
  pull(target: SyncTarget, plan: Plan): Promise<void>;
  push(target: SyncTarget, plan: Plan, message: string): Promise<PushOutcome>;
  /** Pulls the link's remote revision when it merges without conflicts; never pushes. */
  pullAutomatically(target: SyncTarget): Promise<"pulled" | "conflicts" | "nothing">;
  markSynced(target: SyncTarget, revision: string): Promise<void>;
  reportConflicts(target: SyncTarget, revision: string, count: number): Promise<void>;
  /**
   * Brings the collection to the branch of the target's link after a switch: its head as it is
   * (discarding the edits not pushed), or merged with them.
   */
  bringToBranch(target: SyncTarget, discard: boolean): Promise<{ outcome: SwitchOutcome["outcome"]; incoming: number }>;
  /** What restoring `revision` would change (the collection without environments, against the remote). */
  restorePlan(target: SyncTarget, revision: string): Promise<{ plan: Plan; view: SyncDialogPlan }>;
  /** Pushes a restore plan as a new commit of that version. */
  restore(target: SyncTarget, plan: Plan, version: RemoteVersion): Promise<void>;
  /** The files at the head of another branch of the link's repository. */
  readBranchHead(target: SyncTarget, branch: string): Promise<RevisionFiles>;
}

/** The methods of the collection sync service that the dialog's sections call. */
export interface RemoteVersion {
  revision: string;
  author: string;
  message: string;
  time: string;
}

export interface SyncBranchEntry {
  name: string;
  default: boolean;
  current: boolean;
}

export interface RepositoryEntry {
  owner: string;
  name: string;
  fullName: string;
  private: boolean;
  defaultBranch: string;
  canPush: boolean;
}

export interface BucketConnectionEntry {
  id: string;
  name: string;
  kind: string;
  bucket: string;
  prefix: string;
}

export interface BotConnectionEntry {
  id: string;
  provider: string;
  serverUrl: string;
  accountLogin: string;
  kind: string;
  commitAuthor: string;
}

export interface GitHubAppInstallationEntry {
  id: bigint;
  accountLogin: string;
  accountType: string;
  repositorySelection: string;
  contentsWrite: boolean;
}

export interface SyncDialogClient {
  listBotConnections(request: { workspaceId: string }): Promise<{ connections: BotConnectionEntry[]; githubAppBotAvailable: boolean }>;
  setSyncLinkBot(request: { collectionId: string; botConnectionId: string }): Promise<LinkAnswer>;
  deleteBotConnection(request: { workspaceId: string; id: string }): Promise<unknown>;
  listGitHubAppInstallations(request: { workspaceId: string }): Promise<{
    installations: GitHubAppInstallationEntry[];
    installUrl: string;
  }>;
  createGitHubAppBotConnection(request: { workspaceId: string; installationId: bigint }): Promise<{ connection?: BotConnectionEntry }>;
  createBotConnection(request: {
    workspaceId: string;
    provider: string;
    token: string;
    serverUrl: string;
    username: string;
  }): Promise<{ connection?: BotConnectionEntry }>;
  updateLocalSyncLink(request: { collectionId: string; autoPush: boolean }): Promise<LinkAnswer>;
  listBucketConnections(request: { workspaceId: string }): Promise<{ connections: BucketConnectionEntry[] }>;
  createBucketConnection(request: {
    workspaceId: string;
    kind: string;
    name: string;
    bucket: string;
    region: string;
    endpoint: string;
    prefix: string;
    accessKeyId: string;
    secretAccessKey: string;
  }): Promise<{ connection?: BucketConnectionEntry }>;
  deleteBucketConnection(request: { workspaceId: string; id: string }): Promise<unknown>;
  listRepositories(request: { provider: string }): Promise<{ repositories: RepositoryEntry[]; manageUrl: string }>;
  listBranches(request: { provider: string; owner: string; name: string }): Promise<{ branches: string[] }>;
  readRepoSyncConfig(request: {
    provider: string;
    repoOwner: string;
    repoName: string;
    branch: string;
  }): Promise<{ config?: SyncRepoConfigMessage }>;
  startConnect(request: { provider: string; returnPath: string }): Promise<{ authorizeUrl: string; installUrl: string }>;
  connectToken(request: { provider: string; token: string; serverUrl: string; username: string }): Promise<unknown>;
  listRemoteCommits(request: { collectionId: string }): Promise<{ commits: RemoteVersion[] }>;
  listSyncLinkBranches(request: { collectionId: string; query: string }): Promise<{
    branches: SyncBranchEntry[];
    total: number;
    defaultBranch: string;
    currentBranch: string;
    canCreate: boolean;
  }>;
  switchSyncLinkBranch(request: {
    collectionId: string;
    branch: string;
    unsyncedChanges: number;
    discard: boolean;
  }): Promise<LinkAnswer>;
  createSyncBranch(request: { collectionId: string; name: string; switchTo: boolean; unsyncedChanges: number }): Promise<LinkAnswer>;
  compareSyncBranches(request: { collectionId: string; base: string; head: string }): Promise<{ compareUrl: string }>;
  getSyncLink(request: { collectionId: string }): Promise<LinkAnswer>;
  listConnections(request: object): Promise<{ providers: ProviderConnectionStatus[] }>;
  deleteConnection(request: { provider: string }): Promise<unknown>;
  deleteSyncLink(request: { collectionId: string }): Promise<unknown>;
  listSyncHistory(request: { collectionId: string; limit: number; before: string }): Promise<{
    events: SyncHistoryEvent[];
    nextBefore: string;
  }>;
  updateSyncLinkSchedule(request: {
    collectionId: string;
    minutes: number;
    autoPull: boolean;
    notifyEmail: boolean;
  }): Promise<LinkAnswer>;
  updateSyncLinkWebhook(request: {
    collectionId: string;
    enabled: boolean;
    autoPull: boolean;
    rotateSecret: boolean;
  }): Promise<LinkAnswer & { secret: string }>;
  writeSyncRepoConfig(request: { collectionId: string; keepUpdated: boolean; dryRun: boolean }): Promise<
    LinkAnswer & { written: boolean; config?: { content: string } }
  >;
  updateSyncLinkPushMode(request: { collectionId: string; viaPullRequest: boolean }): Promise<LinkAnswer>;
  refreshSyncPullRequest(request: { collectionId: string; dismiss: boolean }): Promise<LinkAnswer & { outcome: string }>;
  updateSyncLinkEnvironments(request: { collectionId: string; environmentGroupIds: string[] }): Promise<LinkAnswer>;
}

/** A folder of this computer looked at before it is linked. */
export interface FolderLook {
  config?: Pick<SyncDialogRepoConfig, "state" | "collections" | "secretsPolicy" | "allowedVariables">;
  /** The folder proposed for the collection inside it ("" for the folder itself). */
  suggested: string;
}

/** A folder chosen again for a link, looked at with the folder inside it before it is linked. */
export interface FolderChosenAgainLook {
  /** The new link goes on from the last sync (`goesOnFromLastSync`); otherwise it starts without a base. */
  kept: boolean;
  /** The folder holds the base copy of the last sync, whichever folder inside it is chosen. */
  holdsLastSync: boolean;
  /** The folder inside it holds no collection file, nor one that could not be read: the first push fills it. */
  empty: boolean;
}

/** Linking a collection: the link flows of repositories, buckets and folders. */
export interface SyncLinking {
  desktop(): boolean;
  lookAtFolder(folder: string, collection: { id: string; name: string }): Promise<FolderLook>;
  /** `lastSync`: the last sync of the link whose folder is chosen again. */
  lookAtFolderChosenAgain(
    folder: string,
    choice: { collectionId: string; basePath: string; lastSync: LastFolderSync },
  ): Promise<FolderChosenAgainLook>;
  linkFolder(
    folder: string,
    choice: { collectionId: string; collectionName: string; basePath: string; autoPush: boolean; lastSync?: LastFolderSync },
  ): Promise<SyncDialogLink>;
  linkRepository(choice: RepositoryLinkChoice): Promise<SyncDialogLink>;
  linkBucket(choice: { collectionId: string; bucketConnectionId: string; basePath: string }): Promise<SyncDialogLink>;
}

export interface SyncDialogServices {
  client: SyncDialogClient;
  collectionApi: CollectionApi;
  openExternalUrl(url: string): void;
  /** The label of a link's provider; "" for a provider the app does not know. */
  providerLabel(provider: string): string;
  copyText(text: string): Promise<void>;
  engine: SyncDialogEngine;
  /** Whether a folder link can be used on this computer, and why not (`missing`: its folder is gone). */
  useLocalFolderLink(link: SyncDialogLink): { ready: boolean; reason: string; io?: FolderSyncIo; missing?: boolean };
  linking: SyncLinking;
  /** The forms that link an unlinked collection. */
  LinkChooser: ComponentType<LinkChooserProps>;
}

export interface LinkChooserProps {
  collectionId: string;
  collectionName: string;
  onClose: () => void;
  workspaceId: string;
}

export const SyncDialogServicesContext = createContext<SyncDialogServices | undefined>(undefined);

export function useSyncDialogServices(): SyncDialogServices {
  const services = useContext(SyncDialogServicesContext);
  if (!services) throw new Error("The sync dialog needs its services.");
  return services;
}
