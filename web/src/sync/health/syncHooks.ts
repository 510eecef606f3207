// The hooks the main layout mounts: the workspace's sync health (shared by the rail badge and the folder
// loop) and the folder loop itself.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef } from "react";

import { isServerWorkspaceId } from "../../app/workspaceId";
import type { SyncHealthBadge } from "../../app/frameSync";
import type { FolderSyncIo } from "../folder/folderIo";
import {
  folderLoopLinks,
  localLinkStateKey,
  runFolderPass,
  type LocalFolderStepDeps,
  type LocalLinkState,
  type LoopLink,
  type LoopSyncClient,
} from "../folder/folderLoop";
import { syncHealthBadgeOf, type HealthEntry, type HealthLink } from "./health";
import { invalidateSyncQueries } from "../service/queries";

export const folderLoopIntervalMs = 4000;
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

const healthOn = (organizationId: string, workspaceId: string) => organizationId !== "" && isServerWorkspaceId(workspaceId);

/**
 * The badge of the Collections rail entry, or null when nothing needs the user; the same object until
 * the health changes.
 */
export function useSyncHealthBanner(client: HealthClient, organizationId: string, workspaceId: string): SyncHealthBadge | null {
  const on = healthOn(organizationId, workspaceId);
  const { data } = useSyncHealthQuery(client, organizationId, workspaceId, on);
  return useMemo(() => (on && data ? syncHealthBadgeOf(data.links, data.failingChannels) : null), [on, data]);
}

export interface FolderLoopDeps<C extends LoopSyncClient & HealthClient> {
  client: C;
  desktop: () => boolean;
  ioFor: (root: string) => FolderSyncIo;
  autoPush?: LocalFolderStepDeps<C>["autoPush"];
}

/**
 * Runs the folder loop for the workspace's folder links while the app runs on the desktop: one pass at
 * once and then every 4 seconds while the page is visible, passes never overlapping.
 */
export function useLocalFolderAutoSync<C extends LoopSyncClient & HealthClient>(
  deps: FolderLoopDeps<C>,
  organizationId: string,
  workspaceId: string,
): void {
  const queryClient = useQueryClient();
  const on = deps.desktop() && healthOn(organizationId, workspaceId);
  const { data } = useSyncHealthQuery(deps.client, organizationId, workspaceId, on);
  const links = on ? folderLoopLinks(data?.links) : [];

  const states = useRef(new Map<string, LocalLinkState>()).current;
  const linksRef = useRef(links);
  linksRef.current = links;
  const depsRef = useRef(deps);
  depsRef.current = deps;
  const running = useRef(false);

  // A saved change of the workspace's data may be something to write to the folder.
  useEffect(() => {
    if (!on) return undefined;
    return queryClient.getQueryCache().subscribe((event) => {
      if (event.type !== "updated" || event.action.type !== "success") return;
      if (event.query.queryKey[0] !== "ombrelan") return;
      for (const link of linksRef.current) {
        if (!link.localAutoPush) continue;
        const state = states.get(localLinkStateKey(link));
        if (state) state.dirty = true;
      }
    });
  }, [on, queryClient, states]);

  const count = links.length;
  useEffect(() => {
    if (!on || count === 0) return undefined;
    let stopped = false;
    const pass = () => {
      if (running.current || document.visibilityState === "hidden") return;
      running.current = true;
      const { client, ioFor, autoPush } = depsRef.current;
      void runFolderPass(
        [...linksRef.current],
        states,
        { client, ioFor, autoPush },
        () => stopped,
        (link) => invalidateSyncQueries(queryClient, link.collectionId).catch(() => undefined),
      ).finally(() => {
        running.current = false;
      });
    };
    pass();
    const timer = setInterval(pass, folderLoopIntervalMs);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [on, count, queryClient, states]);
}
