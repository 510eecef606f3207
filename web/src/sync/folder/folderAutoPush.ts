// The folder loop's automatic write: the app's edits go to the folder when the folder is as last synced
// and nothing comes in, conflicts or breaks the folder's rules.

import type { CollectionApi } from "../../api/clients";
import type { FolderSyncIo } from "./folderIo";
import type { SyncPlanMemo } from "../format/planMemo";
import type { LoopLink } from "./folderLoop";
import { folderRemote, type FolderRemoteClient } from "./folderRemote";
import { loadCollectionState, syncStoreFor } from "../engine/localSide";
import { defaultCommitMessage, hasIncoming, hasOutgoingFiles, planFolderSync, pushPlan, unreadableUpserts } from "../engine/plan";

/** True when it wrote the folder; false when the plan was not one to push without the user. */
export async function pushAppChangesToFolder(
  link: LoopLink,
  { client, io, store, memo }: { client: FolderRemoteClient; io: FolderSyncIo; store: CollectionApi; memo?: SyncPlanMemo },
): Promise<boolean> {
  const scope = { organizationId: link.organizationId, workspaceId: link.workspaceId, collectionId: link.collectionId };
  const groupIds = link.includeEnvironments ? [...link.environmentGroupIds] : [];
  const local = await loadCollectionState(store, scope, groupIds);
  const remote = folderRemote(io, client, link, memo);
  const plan = await planFolderSync({
    local,
    baseRevision: link.baseRevision,
    remote,
    memo,
    ...(groupIds.length > 0 ? { environments: { syncedGroupIds: link.syncedEnvironmentGroupIds } } : {}),
  });
  if (plan.conflicts.length > 0 || hasIncoming(plan) || !hasOutgoingFiles(plan) || plan.policyViolations.length > 0) {
    return false;
  }
  // A file the folder could not read back would be refused by the push; the dialog says why.
  if (unreadableUpserts(plan, remote.readLimits).length > 0) return false;
  const environments = groupIds.length > 0 ? { groupIds, local: local.environments ?? [] } : undefined;
  await pushPlan(plan, syncStoreFor(store, scope, environments), remote, defaultCommitMessage(plan));
  return true;
}
