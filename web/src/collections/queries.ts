// The Collections workspace's cached data. Every key begins "ombrelan", so a successful load tells
// the folder loop that the app's data may have changed.

import { useQueries, useQuery, type UseQueryResult } from "@tanstack/react-query";
import { collectionApi } from "../api/apiClient";
import type { Collection, Folder, Request } from "../gen/ombrelan/v1/ombrelan_pb";

export const collectionsKey = (organizationId: string, workspaceId: string) =>
  ["ombrelan", "collections", organizationId, workspaceId] as const;
export const foldersKey = (collectionId: string) => ["ombrelan", "folders", collectionId] as const;
export const requestsKey = (collectionId: string) => ["ombrelan", "requests", collectionId] as const;

export function useCollections(organizationId: string, workspaceId: string) {
  return useQuery({
    queryKey: collectionsKey(organizationId, workspaceId),
    queryFn: async (): Promise<Collection[]> => (await collectionApi.listCollections({ organizationId, workspaceId })).collections,
    enabled: organizationId !== "" && workspaceId !== "",
  });
}

export function useFolders(collectionId: string) {
  return useQuery({
    queryKey: foldersKey(collectionId),
    queryFn: async (): Promise<Folder[]> => (await collectionApi.listFolders({ collectionId })).folders,
    enabled: collectionId !== "",
  });
}

export function useRequests(collectionId: string) {
  return useQuery({
    queryKey: requestsKey(collectionId),
    queryFn: async (): Promise<Request[]> => (await collectionApi.listRequests({ collectionId })).requests,
    enabled: collectionId !== "",
  });
}

/** The requests of every given collection, as one list (empty while any is loading), and their queries. */
export function useRequestsOf(collectionIds: string[]): { requests: Request[]; pending: boolean; queries: UseQueryResult<Request[]>[] } {
  return useQueries({
    queries: collectionIds.map((collectionId) => ({
      queryKey: requestsKey(collectionId),
      queryFn: async (): Promise<Request[]> => (await collectionApi.listRequests({ collectionId })).requests,
    })),
    combine: (results) => ({
      requests: results.flatMap((result) => result.data ?? []),
      pending: results.some((result) => result.isPending),
      queries: results,
    }),
  });
}
