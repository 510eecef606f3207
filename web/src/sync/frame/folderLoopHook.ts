// The folder loop of the main layout: passes over the workspace's folder links while the app runs on
// the desktop.

import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import type { FolderSyncIo } from "../folder/folderIo";
import {
  dropUnlistedStates,
  folderLoopLinks,
  localLinkStateKey,
  runFolderPass,
  type LocalFolderStepDeps,
  type LocalLinkState,
  type LoopSyncClient,
} from "../folder/folderLoop";
import { invalidateSyncQueries } from "../service/queries";
import { type HealthClient, useSyncHealthQuery, healthOn, setFolderMissing } from "../health/healthQuery";

export const folderLoopIntervalMs = 4000;

export interface FolderLoopDeps<C extends LoopSyncClient & HealthClient> {
  client: C;
  desktop: () => boolean;
  ioFor: (root: string) => FolderSyncIo;
  autoPush?: LocalFolderStepDeps<C>["autoPush"];
  deviceName?: LocalFolderStepDeps<C>["deviceName"];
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

  // A link gone from the list takes its state with it, also when no pass runs any more.
  const listed = links.map(localLinkStateKey).join("\n");
  useEffect(() => dropUnlistedStates(states, linksRef.current), [listed, states]);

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
      const { client, ioFor, autoPush, deviceName } = depsRef.current;
      void runFolderPass(
        [...linksRef.current],
        states,
        { client, ioFor, autoPush, deviceName },
        () => stopped,
        (link) => invalidateSyncQueries(queryClient, link.collectionId).catch(() => undefined),
        (link, text) => setFolderMissing(queryClient, link.id, text),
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
