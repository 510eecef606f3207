// The frame's sync, wired to the app's cloud client and the host's folder commands.

import { useEffect, useMemo } from "react";
import type { FrameSyncProps } from "../../ui/frameSyncSlot";
import { collectionApi } from "../../api/apiClient";
import { isDesktopApp } from "../../shell/bridge";
import { pushAppChangesToFolder } from "../folder/folderAutoPush";
import { folderSyncDeviceName, folderSyncIoFor } from "../folder/folderIo";
import { collectionSyncClient } from "../service/syncServiceClient";
import { useLocalFolderAutoSync, type FolderLoopDeps } from "./folderLoopHook";
import { useSyncHealthBanner } from "../health/healthQuery";
import type { CollectionSyncClient } from "../service/syncService";

function loopDeps(): FolderLoopDeps<CollectionSyncClient> {
  // This computer's name does not change while the loop runs: asked once.
  let deviceName: Promise<string> | undefined;
  return {
    client: collectionSyncClient,
    deviceName: () => (deviceName ??= folderSyncDeviceName()),
    desktop: isDesktopApp,
    ioFor: (root) => folderSyncIoFor(root),
    autoPush: (link, { client, io, memo }) => pushAppChangesToFolder(link, { client, io, store: collectionApi, memo }),
  };
}

/** Runs the folder loop of the workspace's linked folders and reports the sync-health badge. */
export default function FrameSync({ organizationId, workspaceId, onBadge }: FrameSyncProps) {
  const deps = useMemo(loopDeps, []);
  useLocalFolderAutoSync(deps, organizationId, workspaceId);
  const badge = useSyncHealthBanner(collectionSyncClient, organizationId, workspaceId);
  useEffect(() => onBadge(badge), [onBadge, badge]);
  return null;
}
