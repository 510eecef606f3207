// The members of a sync link (the cloud service's SyncLink message, camel-cased) that the sync
// dialog reads. Kept as a structural type so the generated message and test fixtures both fit.

export interface SyncDialogLink {
  id: string;
  collectionId: string;
  provider: string;
  repoOwner: string;
  repoName: string;
  branch: string;
  basePath: string;
  includeEnvironments: boolean;
  environmentGroupIds: string[];
  /** The groups whose files the linked place already holds. */
  syncedEnvironmentGroupIds: string[];
  baseRevision: string;
  lastSyncedAt: string;
  webUrl: string;
  bucketConnectionName: string;
  botConnectionId: string;
  botAccountLogin: string;
  webhookEnabled: boolean;
  webhookUrl: string;
  autoPull: boolean;
  remoteRevision: string;
  remoteChangedAt: string;
  behind: boolean;
  scheduleMinutes: number;
  scheduleNextRunAt: string;
  scheduleLastRunAt: string;
  scheduleLastError: string;
  scheduleFailures: number;
  scheduleFailing: boolean;
  scheduleNotifyEmail: boolean;
  pushViaPullRequest: boolean;
  /** "" when the provider has no such mode; "branch": a branch without a pull request. */
  pullRequestSupport: string;
  pullRequestBranch: string;
  /** A 64-bit integer on the wire. */
  pullRequestNumber: bigint | number;
  pullRequestUrl: string;
  pullRequestTitle: string;
  pullRequestState: string;
  manageConfig: boolean;
  localDeviceName: string;
  localAutoPush: boolean;
  localCheckedAt: string;
}

/** The word for the linked place in the dialog's texts. */
export type SyncPlaceWord = "repository" | "bucket" | "folder";

export function placeWord(link: Pick<SyncDialogLink, "provider">): SyncPlaceWord {
  if (link.provider === "local") return "folder";
  if (link.provider === "s3") return "bucket";
  return "repository";
}

/** A link with every member empty, for building links member by member. */
export function emptySyncDialogLink(): SyncDialogLink {
  return {
    id: "",
    collectionId: "",
    provider: "",
    repoOwner: "",
    repoName: "",
    branch: "",
    basePath: "",
    includeEnvironments: false,
    environmentGroupIds: [],
    syncedEnvironmentGroupIds: [],
    baseRevision: "",
    lastSyncedAt: "",
    webUrl: "",
    bucketConnectionName: "",
    botConnectionId: "",
    botAccountLogin: "",
    webhookEnabled: false,
    webhookUrl: "",
    autoPull: false,
    remoteRevision: "",
    remoteChangedAt: "",
    behind: false,
    scheduleMinutes: 0,
    scheduleNextRunAt: "",
    scheduleLastRunAt: "",
    scheduleLastError: "",
    scheduleFailures: 0,
    scheduleFailing: false,
    scheduleNotifyEmail: false,
    pushViaPullRequest: false,
    pullRequestSupport: "",
    pullRequestBranch: "",
    pullRequestNumber: 0,
    pullRequestUrl: "",
    pullRequestTitle: "",
    pullRequestState: "",
    manageConfig: false,
    localDeviceName: "",
    localAutoPush: false,
    localCheckedAt: "",
  };
}
