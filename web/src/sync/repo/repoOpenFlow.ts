// Opening a workspace from a repository: reading its sync settings, matching them with the workspace's
// collections, then linking (and where needed creating and filling) one collection after the other.

import { Code, ConnectError } from "@connectrpc/connect";

import type { CollectionApi } from "../../api/clients";
import { apiErrorMessage } from "../../api/errors";
import { cloudRemote } from "./cloudRemote";
import { loadCollectionState, syncStoreFor } from "../engine/localSide";
import { hasIncoming, planFolderSync, pullPlan } from "../engine/plan";
import { SyncPlanMemo } from "../format/planMemo";
import type { RepositoryAddress } from "./providers";
import { repoSyncConfigState, repoSyncProblemLines, type SyncRepoConfig } from "../format/repoConfig";
import { matchRepoCollections, SyncOpenConfigError, type RepoOpenItem, type RepoOpenResult } from "./repoOpen";
import type { CollectionSyncClient } from "../service/syncService";

export interface RepoOpenContext {
  client: CollectionSyncClient;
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

/** Links every item of the plan that is not linked yet, one after the other; a failure stops only its item. */
export async function openRepoCollections(
  context: RepoOpenContext,
  plan: RepoOpenPlan,
  { onProgress }: { onProgress?: (result: RepoOpenResult) => void } = {},
): Promise<RepoOpenResult[]> {
  const results: RepoOpenResult[] = [];
  for (const item of plan.items) {
    const result: RepoOpenResult = {
      name: item.entry.name,
      path: item.entry.path,
      collectionId: item.collectionId,
      outcome: "skipped",
      created: false,
      changes: 0,
      conflicts: 0,
      notes: [],
      error: "",
    };
    if (item.action !== "linked") {
      try {
        await openRepoCollection(context, plan, item, result);
      } catch (error) {
        result.outcome = "failed";
        result.error = apiErrorMessage(error, "");
      }
    }
    results.push(result);
    onProgress?.(result);
  }
  return results;
}

async function openRepoCollection(
  context: RepoOpenContext,
  plan: RepoOpenPlan,
  item: RepoOpenItem,
  result: RepoOpenResult,
): Promise<void> {
  const { client, store, organizationId, workspaceId } = context;
  if (item.action === "create") {
    const answer = await store.createCollection({ organizationId, workspaceId, name: item.entry.name, description: "" });
    if (!answer.collection) throw new Error("The collection could not be created.");
    result.collectionId = answer.collection.id;
    result.created = true;
  }
  const collectionId = result.collectionId;
  try {
    await client.createSyncLink({
      collectionId,
      provider: plan.repo.provider,
      repoOwner: plan.repo.owner,
      repoName: plan.repo.name,
      branch: plan.branch,
      basePath: item.entry.path,
    });
  } catch (error) {
    if (result.created) {
      await store.deleteCollection({ id: collectionId }).catch(() => undefined);
      result.collectionId = "";
      result.created = false;
    }
    throw error;
  }
  result.outcome = "linked";
  if (item.entry.environments) {
    result.notes.push("The file syncs environments for this collection; choose the environment groups in Git sync to turn that on here.");
  }
  if (plan.config.pullRequests) {
    result.notes.push("The file asks for pushes via pull request; a workspace admin turns that on in Git sync.");
  }

  const scope = { organizationId, workspaceId, collectionId };
  const local = await loadCollectionState(store, scope);
  const remote = cloudRemote(client, collectionId);
  // The second plan, with the remote's side taken, finds the first one's work again.
  const memo = new SyncPlanMemo();
  let synced = await planFolderSync({ local, baseRevision: "", remote, memo });
  if (synced.remoteEmpty) {
    result.notes.push("The folder has no collection yet: push to fill it.");
    return;
  }
  if (synced.conflicts.length > 0 && result.created) {
    const resolutions = Object.fromEntries(synced.conflicts.map((conflict) => [conflict.key, "theirs" as const]));
    synced = await planFolderSync({ local, baseRevision: "", remote, resolutions, memo });
  }
  if (synced.conflicts.length > 0) {
    result.outcome = "conflicts";
    result.conflicts = synced.conflicts.length;
    return;
  }
  await pullPlan(synced, syncStoreFor(store, scope), remote);
  if (hasIncoming(synced)) {
    result.outcome = "pulled";
    result.changes = synced.incoming.length;
  }
}
