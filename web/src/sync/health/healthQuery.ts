// The workspace's sync health as the app keeps it in the query cache, and the rail badge made of it.

import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { isServerWorkspaceId } from "../../ui/workspaceId";
import type { SyncHealthBadge } from "../../ui/frameSyncSlot";
import { type LoopLink } from "../folder/folderLoop";
import { syncHealthBadgeOf, withMissingFolders, type HealthEntry, type HealthLink, type MissingFolders } from "./health";

const healthRefetchMs = 5 * 60_000;
const healthFreshMs = 60_000;

export interface SyncHealthAnswer {
  links: (HealthEntry & { link?: HealthLink & LoopLink })[];
  failingChannels: readonly unknown[];
}

export interface HealthClient {
  listSyncHealth(request: { organizationId: string; workspaceId: string }): Promise<SyncHealthAnswer>;
}

export function syncHealthQueryKey(organizationId: string, workspaceId: string): readonly string[] {
  return ["collectionsync", "health", organizationId, workspaceId];
}

/** The health of a workspace's links, kept in the cache: refetched every 5 minutes until a fetch fails. */
export function useSyncHealthQuery(client: HealthClient, organizationId: string, workspaceId: string, on: boolean) {
  return useQuery({
    queryKey: syncHealthQueryKey(organizationId, workspaceId),
    queryFn: () => client.listSyncHealth({ organizationId, workspaceId }),
    enabled: on,
    retry: false,
    staleTime: healthFreshMs,
    refetchInterval: (query) => (query.state.status === "error" ? false : healthRefetchMs),
  });
}

export const healthOn = (organizationId: string, workspaceId: string) => organizationId !== "" && isServerWorkspaceId(workspaceId);

// The folder loop's findings of folders gone missing on this computer (link id -> text), kept beside the
// server's health answer: only this computer can tell, and the badge and the overview both show them.
const missingFoldersKey = ["collectionsync", "missing-folders"] as const;

/** Records (or, with "", clears) that the folder of a link is missing on this computer. */
export function setFolderMissing(queryClient: QueryClient, linkId: string, text: string): void {
  queryClient.setQueryData<MissingFolders>(missingFoldersKey, (old = {}) => {
    const next = { ...old };
    if (text === "") delete next[linkId];
    else next[linkId] = text;
    return next;
  });
}

const noMissingFolders: MissingFolders = {};

/** The folders the folder loop found missing, by link id. */
export function useMissingFolders(): MissingFolders {
  const queryClient = useQueryClient();
  const { data } = useQuery({
    queryKey: missingFoldersKey,
    // Nothing to fetch: the loop sets the answer; a refetch keeps what it set.
    queryFn: () => queryClient.getQueryData<MissingFolders>(missingFoldersKey) ?? noMissingFolders,
    staleTime: Infinity,
    gcTime: Infinity,
  });
  return data ?? noMissingFolders;
}

/**
 * The badge of the Collections rail entry, or null when nothing needs the user; the same object until
 * the health changes.
 */
export function useSyncHealthBanner(client: HealthClient, organizationId: string, workspaceId: string): SyncHealthBadge | null {
  const on = healthOn(organizationId, workspaceId);
  const { data } = useSyncHealthQuery(client, organizationId, workspaceId, on);
  const missing = useMissingFolders();
  return useMemo(
    () => (on && data ? syncHealthBadgeOf(withMissingFolders(data.links, missing), data.failingChannels) : null),
    [on, data, missing],
  );
}
