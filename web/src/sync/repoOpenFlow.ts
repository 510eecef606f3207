// Opening a workspace from a repository: reading its sync settings, matching them with the workspace's
// collections, then linking (and where needed creating and filling) one collection after the other.

import { Code, ConnectError } from "@connectrpc/connect";

import type { CollectionApi } from "../api/clients";
import type { RepositoryAddress } from "./providers";
import { repoSyncConfigState, repoSyncProblemLines, type SyncRepoConfig } from "./repoConfig";
import { matchRepoCollections, SyncOpenConfigError, type RepoOpenItem } from "./repoOpen";
import type { CollectionSyncClient } from "./syncService";

export interface RepoOpenContext {
  client: Pick<CollectionSyncClient, "readRepoSyncConfig" | "getSyncLink" | "createSyncLink" | "readRemoteFiles" | "commitRemoteFiles" | "markSynced" | "reportSyncConflicts">;
  store: CollectionApi;
  organizationId: string;
  workspaceId: string;
}

export interface RepoOpenPlan {
  repo: RepositoryAddress;
  branch: string;
  config: SyncRepoConfig;
  items: RepoOpenItem[];
}

async function hasLink(client: RepoOpenContext["client"], collectionId: string): Promise<boolean> {
  try {
    return (await client.getSyncLink({ collectionId })).link !== undefined;
  } catch (error) {
    if (error instanceof ConnectError && error.code === Code.NotFound) return false;
    throw error;
  }
}

/** Reads the repository's sync settings and what opening it would do in the workspace. */
export async function readRepoForOpen(
  context: RepoOpenContext,
  { repo, branch }: { repo: RepositoryAddress; branch?: string },
): Promise<RepoOpenPlan> {
  const name = `${repo.owner}/${repo.name}`;
  const answer = await context.client.readRepoSyncConfig({
    provider: repo.provider,
    repoOwner: repo.owner,
    repoName: repo.name,
    branch: branch ?? "",
  });
  const config = repoSyncConfigState(answer.config);
  if (!config || config.state === "missing") {
    throw new SyncOpenConfigError(
      `${name} has no .ombrelan/sync.yaml. Link a collection to it in the app and choose "Write sync.yaml", or add the file by hand.`,
    );
  }
  if (config.state === "invalid") {
    throw new SyncOpenConfigError(`.ombrelan/sync.yaml of ${name} has errors.`, repoSyncProblemLines(config));
  }
  if (config.collections.length === 0) throw new SyncOpenConfigError(`.ombrelan/sync.yaml of ${name} lists no collections.`);
  const chosen = branch || config.defaultBranch || config.branch;
  if (!chosen) throw new SyncOpenConfigError(".ombrelan/sync.yaml names no defaultBranch; say which branch to link.");

  const { collections } = await context.store.listCollections({
    organizationId: context.organizationId,
    workspaceId: context.workspaceId,
  });
  const matched = matchRepoCollections(config, collections);
  const ids = matched.filter((item) => item.collectionId !== "").map((item) => item.collectionId);
  const links = await Promise.all(ids.map((id) => hasLink(context.client, id)));
  const linked = new Set(ids.filter((_, index) => links[index]));
  const items = matchRepoCollections(
    config,
    collections.map(({ id, name: collectionName }) => ({ id, name: collectionName, linked: linked.has(id) })),
  );
  return { repo, branch: chosen, config, items };
}
