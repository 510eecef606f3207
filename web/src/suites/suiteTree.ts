// The collections, folders and requests of the workspace that a suite can use.

import { useQueries } from "@tanstack/react-query";
import { collectionApi } from "../api/apiClient";
import { usePageLoad, type PageLoad } from "../api/loadRetry";
import { foldersKey, useCollections } from "../collections/queries";
import type { Collection, Folder, Request } from "../gen/ombrelan/v1/ombrelan_pb";

/** The requests of a collection as the suite editor and its coverage view load them. */
export const coverageRequestsKey = (collectionId: string) => ["ombrelan", "tests-coverage", "requests", collectionId] as const;

export interface WorkspaceTree {
  collections: Collection[];
  folders: Folder[];
  requests: Request[];
  pending: boolean;
  /**
   * What is shown came from the cache and is being loaded again as the page opens (it was marked
   * changed, or is old): it may be out of date, or the cloud may not answer.
   */
  refreshing: boolean;
  error: unknown;
  /** The load of all of it: why it failed, and the way to try again. */
  load: PageLoad;
}

export function useWorkspaceTree(organizationId: string, workspaceId: string): WorkspaceTree {
  const collections = useCollections(organizationId, workspaceId);
  const ids = (collections.data ?? []).map((collection) => collection.id);
  const folders = useQueries({
    queries: ids.map((collectionId) => ({
      queryKey: foldersKey(collectionId),
      queryFn: async (): Promise<Folder[]> => (await collectionApi.listFolders({ collectionId })).folders,
    })),
  });
  const requests = useQueries({
    queries: ids.map((collectionId) => ({
      queryKey: coverageRequestsKey(collectionId),
      queryFn: async (): Promise<Request[]> => (await collectionApi.listRequests({ collectionId })).requests,
    })),
  });
  const all = [...folders, ...requests];
  const load = usePageLoad(collections, ...all);
  return {
    collections: collections.data ?? [],
    folders: folders.flatMap((query) => query.data ?? []),
    requests: requests.flatMap((query) => query.data ?? []),
    pending: collections.isPending || all.some((query) => query.isPending),
    refreshing: [collections, ...all].some((query) => query.isFetching && !query.isFetchedAfterMount),
    error: load.error,
    load,
  };
}
