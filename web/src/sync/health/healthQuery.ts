// The workspace's sync health as the app keeps it in the query cache, and the rail badge made of it.

import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { isServerWorkspaceId } from "../../ui/workspaceId";
import type { SyncHealthBadge } from "../../ui/frameSyncSlot";
import { type LoopLink } from "../folder/folderLoop";
import { syncHealthBadgeOf, type HealthEntry, type HealthLink } from "./health";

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

/**
 * The badge of the Collections rail entry, or null when nothing needs the user; the same object until
 * the health changes.
 */
export function useSyncHealthBanner(client: HealthClient, organizationId: string, workspaceId: string): SyncHealthBadge | null {
  const on = healthOn(organizationId, workspaceId);
  const { data } = useSyncHealthQuery(client, organizationId, workspaceId, on);
  return useMemo(() => (on && data ? syncHealthBadgeOf(data.links, data.failingChannels) : null), [on, data]);
}
