// Repository and bucket links: the remote side of a sync over the cloud server's collection sync service,
// and the flows that make such a link.
//
// repo/: repositories and buckets linked through the cloud: providers and layouts, the cloud remote,
// opening a workspace from a repository and its panel. May import format/, merge/, engine/ and service/.

import { Code, ConnectError } from "@connectrpc/connect";
import type { QueryClient } from "@tanstack/react-query";
import type { ReadRemoteFilesResponse, SyncLink } from "../../gen/collectionsync/v1/collectionsync_pb";
import { repoSyncConfigState } from "../format/repoConfig";
import type { SyncRemote, SyncRemoteHead } from "../engine/remote";
import { syncLinkQueryKey, type CollectionSyncClient } from "../service/syncService";

export interface CloudRemoteOptions {
  /** Push to a new branch (a pull request) instead of the linked branch. */
  viaPullRequest?: boolean;
}

function headOf(answer: ReadRemoteFilesResponse): Omit<SyncRemoteHead, "config"> {
  return {
    revision: answer.revision,
    author: answer.revisionAuthor,
    time: answer.revisionTime,
    message: answer.revisionMessage,
    files: answer.files.map(({ path, blobSha, content, omitted }) => ({ path, blobSha, content, omitted })),
  };
}

/** The remote of a repository or bucket link of `collectionId`. */
export function cloudRemote(
  client: CollectionSyncClient,
  collectionId: string,
  options: CloudRemoteOptions = {},
): SyncRemote {
  return {
    async read(revision, knownBlobShas) {
      let answer: ReadRemoteFilesResponse;
      try {
        answer = await client.readRemoteFiles({ collectionId, revision, knownBlobShas: [...knownBlobShas] });
      } catch (error) {
        // A revision that no longer exists (force-push, deleted bucket version) just has no base copy.
        if (revision !== "" && error instanceof ConnectError && error.code === Code.NotFound) return undefined;
        throw error;
      }
      const head: SyncRemoteHead = headOf(answer);
      const config = repoSyncConfigState(answer.config);
      if (config) head.config = config;
      return head;
    },
    async commit({ parentRevision, upserts, deletes, message, summary }) {
      const answer = await client.commitRemoteFiles({
        collectionId,
        parentRevision,
        upserts: upserts.map(({ path, content }) => ({ path, content })),
        deletes: [...deletes],
        message,
        viaPullRequest: options.viaPullRequest ?? false,
        summary: summary && { markdown: summary.markdown, line: summary.line, postStatus: summary.postStatus },
      });
      const link = answer.link;
      if (answer.revision !== "" || !link?.pullRequestBranch) return { revision: answer.revision };
      return {
        revision: "",
        pullRequest: {
          branch: link.pullRequestBranch,
          number: Number(link.pullRequestNumber),
          url: link.pullRequestUrl,
          title: link.pullRequestTitle,
          state: link.pullRequestState,
        },
      };
    },
    async markSynced(revision, pulled) {
      await client.markSynced({
        collectionId,
        revision,
        pulled: pulled !== undefined,
        changes: pulled?.changes ?? 0,
        automatic: pulled?.automatic ?? false,
      });
    },
    async reportConflicts(revision, count, automatic) {
      await client.reportSyncConflicts({ collectionId, revision, conflicts: count, automatic });
    },
  };
}

/** The head of another branch of the link's repository (no settings state). */
export async function readBranchHead(
  client: CollectionSyncClient,
  collectionId: string,
  branch: string,
): Promise<Omit<SyncRemoteHead, "config">> {
  const answer = await client.readRemoteFiles({ collectionId, branch, revision: "", knownBlobShas: [] });
  return headOf(answer);
}

export interface RepositoryLinkChoice {
  collectionId: string;
  provider: string;
  repoOwner: string;
  repoName: string;
  branch: string;
  basePath: string;
  /** The user left the option to write the sync settings on. */
  writeConfig: boolean;
  /** State of the repository's settings file on that branch, as ReadRepoSyncConfig reported it. */
  configState?: string;
}

function remember(cache: QueryClient | undefined, link: SyncLink | undefined, collectionId: string): SyncLink {
  if (!link) throw new Error("The server did not return the new link.");
  cache?.setQueryData(syncLinkQueryKey(collectionId), link);
  return link;
}

/** Links a collection to a folder of a repository; an invalid settings file is never rewritten. */
export async function createRepositoryLink(
  client: CollectionSyncClient,
  choice: RepositoryLinkChoice,
  cache?: QueryClient,
): Promise<SyncLink> {
  const { collectionId, provider, repoOwner, repoName, branch, basePath } = choice;
  const answer = await client.createSyncLink({
    collectionId,
    provider,
    repoOwner,
    repoName,
    branch,
    basePath,
    writeConfig: choice.writeConfig && choice.configState !== "invalid",
  });
  return remember(cache, answer.link, collectionId);
}

/** Links a collection to a folder of a bucket of one of the workspace's bucket connections. */
export async function createBucketLink(
  client: CollectionSyncClient,
  choice: { collectionId: string; bucketConnectionId: string; basePath: string },
  cache?: QueryClient,
): Promise<SyncLink> {
  const answer = await client.createSyncLink({
    collectionId: choice.collectionId,
    bucketConnectionId: choice.bucketConnectionId,
    basePath: choice.basePath.trim(),
  });
  return remember(cache, answer.link, choice.collectionId);
}
