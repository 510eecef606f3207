// The dialog's sync engine over the app's records, the cloud service and a linked folder: the plan,
// pull, push, automatic pull, branch switch and restore steps, and what the dialog shows of a plan.

import type { CollectionApi } from "../../api/clients";
import { readBranchHead, cloudRemote } from "../repo/cloudRemote";
import { folderRemote } from "../folder/folderRemote";
import { loadCollectionState, syncStoreFor } from "../engine/localSide";
import {
  defaultCommitMessage,
  headPlan,
  missingSecretValues,
  planFolderSync,
  pullAutomatically,
  pullPlan,
  pushPlan,
  restoreCommitMessage,
  restorePlan,
  type SyncPlan,
} from "../engine/plan";
import type { SyncRemote } from "../engine/remote";
import { repoSyncProblemLines } from "../format/repoConfig";
import { credentialHeaders, planChangeSummary, summaryLine, summaryMarkdown } from "../engine/summary";
import type { CollectionSyncClient } from "../service/syncService";
import type { CollectionState } from "../format/types";
import type { SyncDialogEngine, SyncDialogPlan, SyncTarget } from "./dialogServices";

/** What the dialog shows of a plan. */
export function dialogPlanView(plan: SyncPlan): SyncDialogPlan {
  const missing = missingSecretValues(plan);
  const headers = plan.outgoing.flatMap((change) => {
    if (change.entity !== "request" || change.change === "deleted") return [];
    const request = plan.merged.requests.find((item) => item.id === change.id);
    return request ? credentialHeaders(request).map((header) => ({ header, request: request.name })) : [];
  });
  const summary = planChangeSummary(plan);
  const config = plan.config;
  return {
    headRevision: plan.headRevision,
    head: plan.head,
    remoteEmpty: plan.remoteEmpty,
    conflicts: plan.conflicts,
    incoming: plan.incoming,
    outgoing: plan.outgoing,
    upserts: plan.upserts.length,
    deletes: plan.deletes.length,
    warnings: plan.warnings,
    config: config && {
      state: config.state,
      problemLines: repoSyncProblemLines(config),
      collections: config.collections,
      secretsPolicy: config.secretsPolicy,
      allowedVariables: config.allowedVariables,
      reviewSummary: config.reviewSummary,
    },
    policyViolations: plan.policyViolations.map((violation) => violation.message),
    defaultCommitMessage: defaultCommitMessage(plan),
    missingSecrets: {
      count: missing.length,
      variable: missing[0]?.variable ?? "",
      environment: missing[0]?.environment ?? "",
    },
    credentialHeaders: headers,
    outgoingEnvironments: plan.outgoing.filter((change) => change.entity === "environment" && change.change !== "deleted").length,
    summary: summary.entries.length > 0 ? { line: summaryLine(summary), markdown: summaryMarkdown(summary, 20000) } : undefined,
  };
}

export interface SyncEngineDeps {
  client: CollectionSyncClient;
  collectionApi: CollectionApi;
}

export function createSyncDialogEngine({ client, collectionApi }: SyncEngineDeps): SyncDialogEngine<SyncPlan> {
  const groupsOf = ({ link }: SyncTarget) => (link.includeEnvironments ? link.environmentGroupIds : []);
  const syncedOf = (target: SyncTarget) =>
    groupsOf(target).length > 0 ? { syncedGroupIds: target.link.syncedEnvironmentGroupIds } : undefined;
  const remoteOf = ({ link, io, memo }: SyncTarget): SyncRemote => {
    if (link.provider === "local") {
      if (!io) throw new Error("The folder of this link is not on this computer.");
      return folderRemote(io, client, link, memo);
    }
    return cloudRemote(client, link.collectionId, { viaPullRequest: link.pushViaPullRequest });
  };
  const load = (target: SyncTarget) => loadCollectionState(collectionApi, target.scope, groupsOf(target));
  const storeOf = (target: SyncTarget, state: CollectionState | undefined) => {
    const groups = groupsOf(target);
    return syncStoreFor(
      collectionApi,
      target.scope,
      state && groups.length > 0 ? { groupIds: groups, local: state.environments ?? [] } : undefined,
    );
  };
  // What a plan of the link's head is made from: the app's copy, the last synced revision, the remote.
  const planInputs = (target: SyncTarget, local: CollectionState, remote = remoteOf(target)) => ({
    local,
    baseRevision: target.link.baseRevision,
    remote,
    environments: syncedOf(target),
    memo: target.memo,
  });
  // The plans handed out keep the state they were made from, so the store writes with its environments.
  const states = new WeakMap<SyncPlan, CollectionState>();

  return {
    async plan(target, resolutions) {
      const local = await load(target);
      const plan = await planFolderSync({ ...planInputs(target, local), resolutions });
      states.set(plan, local);
      return { plan, view: dialogPlanView(plan) };
    },
    async pull(target, plan) {
      await pullPlan(plan, storeOf(target, states.get(plan)), remoteOf(target));
    },
    async push(target, plan, message) {
      return pushPlan(plan, storeOf(target, states.get(plan)), remoteOf(target), message);
    },
    async pullAutomatically(target) {
      const local = await load(target);
      const result = await pullAutomatically({ ...planInputs(target, local), store: () => storeOf(target, local) });
      return result.outcome === "up-to-date" ? "nothing" : result.outcome;
    },
    async markSynced(target, revision) {
      await remoteOf(target).markSynced(revision);
    },
    async reportConflicts(target, revision, count) {
      await remoteOf(target).reportConflicts?.(revision, count, false);
    },
    async bringToBranch(target, discard) {
      const local = await load(target);
      const remote = remoteOf(target);
      let plan = await planFolderSync(planInputs(target, local, remote));
      // A branch without the collection has nothing to give it, edits to discard included: it stays as it is.
      if (plan.remoteEmpty) return { outcome: "empty", incoming: 0 };
      if (discard) plan = await headPlan({ local, remote, memo: target.memo });
      if (plan.conflicts.length > 0) return { outcome: "conflicts", incoming: 0 };
      await pullPlan(plan, storeOf(target, discard ? undefined : local), remote);
      return { outcome: "switched", incoming: plan.incoming.length };
    },
    async restorePlan(target, revision) {
      const local = await loadCollectionState(collectionApi, target.scope, []);
      const plan = await restorePlan({ local, remote: remoteOf(target), revision, memo: target.memo });
      return { plan, view: dialogPlanView(plan) };
    },
    async restore(target, plan, version) {
      await pushPlan(plan, syncStoreFor(collectionApi, target.scope), remoteOf(target), restoreCommitMessage(plan, version.revision));
    },
    readBranchHead(target, branch) {
      return readBranchHead(client, target.link.collectionId, branch);
    },
  };
}
