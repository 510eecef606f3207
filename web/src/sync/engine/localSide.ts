// The app's side of every sync: the collection as the cloud server holds it, and the writes back to it.

import type { CollectionApi } from "../../api/clients";
import { protocolToEnum } from "../../model/protocols";
import type { CollectionState, EnvironmentRecord, SyncScope, SyncStore } from "../format/types";

/** The collection's records, with the environments of the given groups, group by group. */
export async function loadCollectionState(
  api: CollectionApi,
  scope: SyncScope,
  groupIds: readonly string[] = [],
): Promise<CollectionState> {
  const { organizationId, workspaceId, collectionId } = scope;
  const [collections, folders, requests, ...groups] = await Promise.all([
    api.listCollections({ organizationId, workspaceId }),
    api.listFolders({ collectionId }),
    api.listRequests({ collectionId }),
    ...groupIds.map((groupId) => api.listEnvironments({ organizationId, workspaceId, groupId })),
  ]);
  const collection = collections.collections.find((item) => item.id === collectionId);
  if (!collection) throw new Error("The collection no longer exists.");
  const environments: EnvironmentRecord[] = groups.flatMap((answer, index) =>
    answer.environments.map((environment) => ({
      id: environment.id,
      name: environment.name,
      isDefault: environment.isDefault,
      groupId: groupIds[index],
      variables: environment.variables.map(({ key, value, isSecret }) => ({ key, value, isSecret })),
    })),
  );
  return { collection, folders: folders.folders, requests: requests.requests, environments };
}

// Sort orders are 32-bit integers on the server; an order read from a file may be any number.
function sortOrderOf(order: number): number {
  if (!Number.isFinite(order)) return 0;
  return Math.min(2 ** 31 - 1, Math.max(-(2 ** 31), Math.round(order)));
}

/**
 * The store that writes merged results for `scope`. `environments` names the synced groups and the
 * environments the plan was made from; without it, environments cannot be saved.
 */
export function syncStoreFor(
  api: CollectionApi,
  scope: SyncScope,
  environments?: { groupIds: readonly string[]; local: readonly EnvironmentRecord[] },
): SyncStore {
  const { organizationId, workspaceId, collectionId } = scope;
  const syncedGroup = (id: string) => {
    const loaded = environments?.local.find((environment) => environment.id === id);
    return loaded?.groupId !== undefined && environments?.groupIds.includes(loaded.groupId) ? loaded.groupId : undefined;
  };
  return {
    async updateCollection(fields) {
      await api.updateCollection({ collection: { id: collectionId, organizationId, workspaceId, ...fields } });
    },
    async createFolder(fields) {
      await api.createFolder({ organizationId, collectionId, ...fields, sortOrder: sortOrderOf(fields.sortOrder) });
    },
    async updateFolder(fields) {
      await api.updateFolder({
        folder: { organizationId, collectionId, ...fields, sortOrder: sortOrderOf(fields.sortOrder) },
      });
    },
    async deleteFolder(id) {
      await api.deleteFolder({ id });
    },
    async saveRequest(fields) {
      await api.saveRequest({
        request: {
          organizationId,
          collectionId,
          ...fields,
          protocol: protocolToEnum(fields.protocol),
          sortOrder: sortOrderOf(fields.sortOrder),
        },
      });
    },
    async deleteRequest(id) {
      await api.deleteRequest({ id });
    },
    async saveEnvironment({ id, name, isDefault, variables }) {
      const groupId = environments?.local.find((environment) => environment.id === id)?.groupId ?? environments?.groupIds[0];
      if (groupId === undefined) throw new Error("This link does not sync environments.");
      await api.saveEnvironment({
        environment: {
          id,
          organizationId,
          workspaceId,
          groupId,
          name,
          isDefault,
          variables: variables.map(({ key, value, isSecret }) => ({ environmentId: id, key, value, isSecret })),
        },
      });
    },
    async deleteEnvironment(id) {
      if (syncedGroup(id) !== undefined) await api.deleteEnvironment({ id });
    },
  };
}
